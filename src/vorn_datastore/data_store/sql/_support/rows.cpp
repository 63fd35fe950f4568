/*
 * Turns rows of a SQL result into chunk objects. SQLAlchemy rows whose columns can be located are
 * read by position, with the positions kept from one row to the next, and other rows go through
 * row_to_chunk, which reads the row's mapping. Both routes end in chunk_of, which normalises the
 * metadata and calls the chunk class. The defaults for absent columns are written out once per
 * route, so a change to one must be made in the other.
 */
#include "vorn_datastore/data_store/sql/_support/rows.hpp"

#include <array>

#include "pyrt/call.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/stdlib.hpp"
#include "vorn_datastore/_support/handles.hpp"

namespace vorn::datastore::sql {

namespace {

using pyrt::stdlib::json_JSONDecodeError;
using pyrt::stdlib::json_loads;
using vorn::datastore::handles::core_Chunk;
pyrt::Lazy sa_Row{pyrt::optional::sqlalchemy, "engine.Row"};

// The order fixes the slots of Layout::positions: 0 is the id, 1 the content, 2 the metadata.
constexpr std::array<const char*, 3> kColumns{"id", "content", "metadata"};

py::object chunk_of(py::handle id, py::handle content, py::handle stored) {
  // Built on the first call and released, so the tuple lives as long as the process. Its order
  // must match the values passed to call_kw below.
  static py::handle names = py::make_tuple("id", "content", "metadata").release();
  py::object metadata = py::reinterpret_borrow<py::object>(stored);
  if (metadata.is_none()) {
    metadata = py::dict();
  } else if (PyUnicode_Check(metadata.ptr())) {
    try {
      metadata = json_loads()(metadata);
    } catch (py::error_already_set& e) {
      // Text that does not decode counts as empty metadata; an error of another kind goes on to
      // the caller.
      if (!e.matches(json_JSONDecodeError()) && !e.matches(PyExc_TypeError)) throw;
      metadata = py::dict();
    }
  }
  return pyrt::call_kw(core_Chunk(), names, id, content, metadata);
}

// Where "id", "content" and "metadata" stand in the rows of one result: the
// position each name gives (the last column of that name, as the row's
// mapping reads it), -1 for a name the rows lack. `usable` is false when a
// name does not lead to one position; such rows go through their mapping.
struct Layout {
  // Holding a reference keeps the map alive, so the identity test in rows_to_chunks cannot mistake
  // a new map at a reused address for this one.
  py::object key_to_index;  // the result's name-to-position map the layout was read from
  std::array<py::object, 3> positions;
  bool usable = false;
};

// The map is stored even when the layout proves unusable, so that further rows of the same result
// skip straight to their mapping instead of repeating the check.
void read_layout(Layout& layout, py::handle row, py::object key_to_index) {
  layout.key_to_index = key_to_index;
  layout.usable = PyDict_Check(key_to_index.ptr());
  if (!layout.usable) return;
  py::object fields = row.attr("_fields");
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    py::str name(kColumns[i]);
    // Clears what an earlier result left; an empty slot makes value_at return the default.
    layout.positions[i] = py::object();
    if (!PySequence_Contains(fields.ptr(), name.ptr())) continue;
    PyObject* position = PyDict_GetItemWithError(key_to_index.ptr(), name.ptr());
    if (!position) {
      if (PyErr_Occurred()) throw py::error_already_set();
      layout.usable = false;
      return;
    }
    // Only a plain int can serve as a position; another entry for the name sends the rows through
    // their mapping.
    if (!PyLong_CheckExact(position)) {
      layout.usable = false;
      return;
    }
    layout.positions[i] = py::reinterpret_borrow<py::object>(position);
  }
}

py::object value_at(py::handle row, const py::object& position, py::handle absent) {
  if (!position) return py::reinterpret_borrow<py::object>(absent);
  PyObject* value = PyObject_GetItem(row.ptr(), position.ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace

py::object row_to_chunk(py::handle row) {
  py::dict data(row.attr("_mapping"));
  py::object metadata = data.contains("metadata") ? py::object(data["metadata"]) : py::none();
  py::object id = data.contains("id") ? py::object(data["id"]) : py::str("");
  py::object content = data.contains("content") ? py::object(data["content"]) : py::str("");
  return chunk_of(id, content, metadata);
}

py::list rows_to_chunks(py::handle rows) {
  py::list chunks;
  py::handle row_class = sa_Row();
  py::str empty("");
  py::none none;
  Layout layout;
  for (py::handle row : rows) {
    int is_row = PyObject_IsInstance(row.ptr(), row_class.ptr());
    if (is_row < 0) throw py::error_already_set();
    if (is_row) {
      py::object key_to_index = row.attr("_key_to_index");
      // Compared by identity, which costs little per row: 1000 rows sharing one map read the
      // layout once.
      if (!layout.key_to_index || !key_to_index.is(layout.key_to_index)) read_layout(layout, row, key_to_index);
    }
    if (!is_row || !layout.usable) {
      chunks.append(row_to_chunk(row));
      continue;
    }
    chunks.append(chunk_of(value_at(row, layout.positions[0], empty), value_at(row, layout.positions[1], empty),
                           value_at(row, layout.positions[2], none)));
  }
  return chunks;
}

}  // namespace vorn::datastore::sql
