// vorn_datastore.data_store.in_memory.index: the opt-in equality index and
// the field lookups it shares with the query module. The index's state is
// native (core/in_memory/eq_index.hpp); its maps are shown to Python as new
// dictionaries on each read.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"
#include "vorn_datastore/data_store/in_memory/_support/py_values.hpp"
#include "vorn_datastore/data_store/in_memory/classes.hpp"

namespace py = pybind11;
namespace mem = vorn::core::in_memory;
using namespace vorn::datastore::in_memory;

namespace {

// Callers keep the returned pointer in a local declared before their lock, so the state and the
// mutex inside it outlive the lock that is released first.
std::shared_ptr<IndexState> state_of(py::handle self) { return index_state(self); }

// Both None and an empty list leave `fields` empty. Calling this again on the same object gives it
// a new state, and entries recorded in the earlier one are not carried over.
void init(py::object self, py::object indexed_fields) {
  std::vector<std::string> fields;
  if (!indexed_fields.is_none())
    for (py::handle f : indexed_fields) {
      // The check runs before the state is made, so one element that is no str raises TypeError
      // and leaves `_native` as it was.
      if (!PyUnicode_Check(f.ptr())) throw py::type_error("indexed_fields must hold field paths (str).");
      fields.push_back(utf8(f));
    }
  py::setattr(self, "_native", py::cast(std::make_shared<IndexState>(std::move(fields))));
}

py::set indexed_fields(py::object self) {
  auto state = state_of(self);
  Lock lock(state->mu);
  py::set out;
  for (const std::string& f : state->eq.fields()) out.add(py::str(f));
  return out;
}

// Copies the whole map while holding the lock, so the result shows one moment of the index and
// later writes do not reach it. With chunks "a" and "b" both holding "en" at "metadata.lang" it
// gives {"metadata.lang": {"en": {"a", "b"}}}.
py::dict forward(py::object self) {
  auto state = state_of(self);
  Lock lock(state->mu);
  py::dict out;
  for (const auto& [field, buckets] : state->eq.forward()) {
    py::dict values;
    for (const auto& [value, ids] : buckets) {
      py::set members;
      for (const std::string& id : ids) members.add(py::str(id));
      // A Python dict also takes 1, 1.0 and True for one key, which agrees with the index keeping
      // them as one: numbers that are equal do not arrive as two buckets overwriting each other.
      values[from_datum(value)] = members;
    }
    out[py::str(field)] = values;
  }
  return out;
}

// The same entries seen from the chunk's side: {"a": {("metadata.lang", "en")}}. The pairs are
// tuples because members of a set must be hashable.
py::dict reverse(py::object self) {
  auto state = state_of(self);
  Lock lock(state->mu);
  py::dict out;
  for (const auto& [id, entries] : state->eq.reverse()) {
    py::set members;
    for (const auto& [field, value] : entries) members.add(py::make_tuple(py::str(field), from_datum(value)));
    out[py::str(id)] = members;
  }
  return out;
}

// The row is read from the Python chunk before the lock is taken, so a failing conversion leaves
// the index unchanged and the lock covers only the native update.
void index_chunk(py::object self, py::object chunk) {
  auto state = state_of(self);
  mem::Row row = to_row(chunk);
  std::string id = row.id.text();
  Lock lock(state->mu);
  state->eq.index(id, row);
}

void remove_chunk(py::object self, py::object chunk_id) {
  auto state = state_of(self);
  // An id of another type is turned into its text here, so 7 drops the entries filed under "7".
  std::string id = utf8(py::str(chunk_id));
  Lock lock(state->mu);
  state->eq.remove(id);
}

// The result has two different empty cases: None means the index cannot tell and the caller has to
// scan, while an empty set is an answer, namely that no chunk matches.
py::object get_candidate_ids_for_eq(py::object self, py::object key_path, py::object value) {
  auto state = state_of(self);
  const std::string field = utf8(py::str(key_path));
  const mem::Datum key = to_datum(value);
  Lock lock(state->mu);
  const mem::EqIndex::Lookup found = state->eq.lookup(field, key);
  if (!found.answered) return py::none();
  py::set out;
  // An answered lookup may carry no ids, and then `out` stays empty. The ids are copied with the
  // lock still held, so a concurrent write cannot change them halfway.
  if (found.ids)
    for (const std::string& id : *found.ids) out.add(py::str(id));
  return out;
}

// Empties the entries inside the same state object, so whatever shares this state sees them gone
// too.
void clear(py::object self) {
  auto state = state_of(self);
  Lock lock(state->mu);
  state->eq.clear();
}

// Works in two steps: every chunk is first turned into a row, then the index is replaced. If a
// chunk cannot be converted, the exception leaves before `clear` and the old entries stay.
void rebuild(py::object self, py::object store) {
  auto state = state_of(self);
  std::vector<std::pair<std::string, mem::Row>> rows;
  for (py::handle chunk : store.attr("values")()) {
    mem::Row row = to_row(chunk);
    // Entries are filed under the chunk's own id; the key it has in `store` is not looked at.
    std::string id = row.id.text();
    rows.emplace_back(std::move(id), std::move(row));
  }
  // Clearing and refilling happen under one lock, so a lookup sees the old content or the new, not
  // a half-filled index.
  Lock lock(state->mu);
  state->eq.clear();
  for (const auto& [id, row] : rows) state->eq.index(id, row);
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.in_memory.index", "The in-memory store's opt-in equality index.") {
  // `init` casts a shared_ptr of this type to Python, which pybind11 can do only once the type is
  // registered with that holder.
  py::class_<IndexState, std::shared_ptr<IndexState>>(m, "_IndexState", "Native state of an InMemoryIndex.");
  const py::object none = py::none();
  pyrt::ClassBuilder cls(m, "InMemoryIndex",
                         "Equality index over chosen field paths: per field path and value, the ids\n"
                         "of the chunks holding that value.\n\n"
                         "It only narrows a scan: a lookup either cannot answer (``None``; the caller\n"
                         "scans every chunk) or names every chunk whose recorded value equals the\n"
                         "looked-up value. Texts and numbers are recorded (1, 1.0 and True are one\n"
                         "key); lists, mappings and other values are not, and a lookup with one of\n"
                         "them is not answered, so the index never loses a match.\n\n"
                         "Where it pays: equality on a number field of many values. Measured on\n"
                         "100,000 chunks, ``eq`` on a number with 100 or more distinct values (1% of\n"
                         "the chunks or fewer) is 3-5x faster with the index; with 10 values (10%\n"
                         "each) it is no faster than the scan of the field's column. ``eq`` on a text\n"
                         "finds its chunks through the store's own postings, index or not, and\n"
                         "``in_``, ranges and other operators are not narrowed by it; an indexed\n"
                         "field costs memory and time on every write.");
  cls.method("__init__", &init, pyrt::arg("indexed_fields", "list[str] | None") = none,
             "Index the given field paths (``None`` or an empty list: index nothing).", pyrt::result_type{"None"})
      .property("indexed_fields", &indexed_fields, "The indexed field paths (a new set on each read).", pyrt::result_type{"set[str]"})
      .property("_metadata_eq_index", &forward,
                "Field path -> value -> set of chunk ids (a new dictionary on each read).", pyrt::result_type{"dict[str, dict[Any, set[str]]]"})
      .property("_chunk_to_indexed_entries", &reverse,
                "Chunk id -> set of (field path, value) recorded for it (a new dictionary on each read).", pyrt::result_type{"dict[str, set[tuple[str, Any]]]"})
      .method("index_chunk", &index_chunk, pyrt::arg("chunk", "Chunk"),
              "Record the chunk under its current values, replacing what was recorded for its id.", pyrt::result_type{"None"})
      .method("remove_chunk", &remove_chunk, pyrt::arg("chunk_id", "str"), "Drop every entry of the id (none is no error).", pyrt::result_type{"None"})
      .method("get_candidate_ids_for_eq", &get_candidate_ids_for_eq, pyrt::arg("key_path", "str"), pyrt::arg("value", "Any"),
              "The ids of the chunks whose recorded value at ``key_path`` equals ``value`` (a new\n"
              "set), or ``None`` when the index cannot answer (field not indexed, or a value that\n"
              "is not a text or a number).", pyrt::result_type{"set[str] | None"})
      .method("clear", &clear, "Drop every entry; the indexed field paths stay.", pyrt::result_type{"None"})
      .method("rebuild", &rebuild, pyrt::arg("store", "Mapping[str, Chunk]"),
              "Replace the whole content by the entries of the chunks of ``store`` (id -> Chunk).", pyrt::result_type{"None"});
  cls.finish(index_class);

  // "metadata.a.b" walks metadata["a"]["b"], whereas a plain "a.b" names the single top-level
  // entry metadata["a.b"].
  pyrt::def(m, "get_chunk_field_value", &chunk_field_value, pyrt::arg("chunk", "Chunk"), pyrt::arg("field_path", "str"),
            "The chunk's value at a field path: \"id\", \"content\", \"score\", \"metadata.<dotted\n"
            "path>\" (nested mappings), or any other text naming one top-level metadata entry.\n"
            "``None`` when absent.", pyrt::result_type{"Any"});
  pyrt::def(m, "get_nested_value", &nested_value, pyrt::arg("obj", "Mapping[str, Any]"), pyrt::arg("key_path", "str"),
            "The value at a dot-separated path of nested dictionaries, or ``None``.", pyrt::result_type{"Any"});
  // `_IndexState` is left out of the exported names, as it only carries the native state behind
  // `_native`.
  pyrt::set_exports(m, {"InMemoryIndex", "get_chunk_field_value", "get_nested_value"});
}
