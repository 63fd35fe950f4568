// vorn_datastore.data_store.in_memory.query: filter evaluation, listing,
// ordering, paging, deleting by filter and similarity search over a chunk
// dictionary. Listings of a store dict run on its native mirror (see
// engine.hpp); the functions over plain chunk lists convert each chunk once
// and evaluate natively.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pyrt/call.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "vorn_datastore/core/filters/_support/native.hpp"
#include "vorn_datastore/data_store/in_memory/_support/engine.hpp"
#include "vorn_datastore/data_store/in_memory/_support/py_values.hpp"
#include "vorn_datastore/_support/handles.hpp"

namespace py = pybind11;
namespace mem = vorn::core::in_memory;
using namespace vorn::datastore::in_memory;
using vorn::core::FilterOperator;

namespace {

// Binds the filtering, listing, deleting and similarity functions that Python calls. Functions
// over a chunk list turn it into native rows with rows_of, compute a selection of indices over
// those rows, and map the indices back to the caller's own objects with pick. Functions over a
// store dict hand a native query, and the index state where one is given, to the engine found for
// that dict, or to delete_by_filters. The candidate helpers at the end work on the Python filter
// and index objects instead, through their attributes.
pyrt::Lazy abc_Iterable{"collections.abc", "Iterable"};
using vorn::datastore::handles::schema_FilterClause;
using vorn::datastore::handles::schema_FilterOperator;
using vorn::datastore::handles::schema_FilterCondition;

// Three parallel vectors: position i of each stands for the same chunk. The pointers in ptrs point
// into rows, so rows must not grow or shrink once ptrs is filled, and a copied RowList would still
// point at the rows of the original; moving one keeps the pointers good.
struct RowList {
  std::vector<py::object> chunks;
  std::vector<mem::Row> rows;
  std::vector<const mem::Row*> ptrs;
};

RowList rows_of(py::handle chunks) {
  RowList out;
  for (py::handle chunk : chunks) {
    // Takes a reference of its own, so a chunk yielded by a generator stays alive until pick hands
    // it back.
    out.chunks.push_back(py::reinterpret_borrow<py::object>(chunk));
    out.rows.push_back(to_row(chunk));
  }
  // Needs a second pass: push_back on rows may reallocate, which would leave pointers taken in the
  // first loop dangling.
  for (const mem::Row& r : out.rows) out.ptrs.push_back(&r);
  return out;
}

// The order of the selection is the order of the result, so {2, 0} gives the third chunk and then
// the first. Each index must be below the number of chunks, as nothing checks it here.
py::list pick(const RowList& list, const std::vector<std::size_t>& selection) {
  py::list out(selection.size());
  for (std::size_t i = 0; i < selection.size(); ++i) out[i] = list.chunks[selection[i]];
  return out;
}

// The selection that keeps everything in its order: 3 gives {0, 1, 2}, and 0 gives an empty one.
// It is the starting point where no filter has narrowed the rows.
std::vector<std::size_t> all_of(std::size_t n) {
  std::vector<std::size_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = i;
  return s;
}

// --- evaluation -------------------------------------------------------------------------

// The filter of a call that needs one: None is refused as to_native_filter
// refuses it (TypeError), not evaluated.
Query filter_query(py::handle filters) {
  // make_query takes None as well and then leaves query.filter unset, which the callers of this
  // function dereference without a test.
  if (filters.is_none()) throw py::type_error("filters must be a FilterClause or a QueryFilter, got NoneType.");
  return make_query(filters, py::none());
}

py::list apply_filters(py::object chunks, py::object filters) {
  // Built before the chunks are read, so a refused filter raises before the iterable is consumed.
  Query query = filter_query(filters);
  RowList list = rows_of(chunks);
  return pick(list, translating([&] { return mem::filter_rows(list.ptrs, *query.filter, nullptr); }));
}

bool evaluate_filter(py::object chunk, py::object filters) {
  Query query = filter_query(filters);
  mem::Row row = to_row(chunk);
  return translating([&] { return query.filter->matches(row); });
}

// A single clause needs no path of its own: filter_query accepts a clause as well as a whole tree.
bool evaluate_metadata_filter(py::object chunk, py::object filter) {
  return evaluate_filter(std::move(chunk), filter);
}

bool compare_values(py::object field_value, py::object filter_value, py::object comparison_func) {
  try {
    // The truth test sits inside the try too, so a comparison whose result refuses to become a
    // bool is handled like one that fails outright.
    return pyrt::truth(comparison_func(field_value, filter_value));
  } catch (py::error_already_set& e) {
    // Comparing 3 with "a" by less-than raises TypeError and so counts as no match. Subclasses
    // such as UnicodeError match as well; any other exception goes on to the caller.
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return false;
    throw;
  }
}

bool is_multi_valued(py::object value) {
  // Text and bytes are iterable in Python, so they have to be ruled out before the general test.
  // Their subclasses are ruled out too, while a bytearray or a dict still counts as multi-valued.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) return false;
  const int r = PyObject_IsInstance(value.ptr(), abc_Iterable().ptr());
  // A negative result means the instance check itself raised; the pending Python error must be
  // thrown, not read as a plain no.
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The operator is a template argument so that each instantiation is a plain two-argument function
// whose address can be bound in the module table below.
template <FilterOperator Op>
bool predicate(py::object field_value, py::object filter_value) {
  const mem::Datum f = to_datum(field_value), v = to_datum(filter_value);
  return translating([&] { return mem::evaluate_clause(Op, &f, &v); });
}

// --- listing ----------------------------------------------------------------------------

py::list get_chunks_from_store(py::object store, py::object filters, py::object options, py::object index) {
  // Held in a local for the whole call, because the engine is given only the raw pointer.
  auto state = index_state(index);
  Query query = make_query(filters, options);
  return Engine::of(store)->list(query, state.get());
}

py::object apply_query_options(py::object chunks, py::object options) {
  mem::ListOptions opts = to_list_options(options);
  // Returns the caller's own object, not a copy. The limit is tested for presence, so a limit of 0
  // is still a limit and does not take this way out.
  if (opts.order.empty() && !opts.limit) return chunks;
  RowList list = rows_of(chunks);
  std::vector<std::size_t> selection = all_of(list.rows.size());
  // Only the indices are reordered and cut; the rows and chunks stay where they are, which keeps
  // the indices valid for pick.
  mem::apply_options(list.ptrs, selection, opts);
  return pick(list, selection);
}

py::object apply_filters_and_options(py::object chunks, py::object filters, py::object options) {
  // With nothing to do the argument comes back as it is, without being iterated or converted.
  if (filters.is_none() && options.is_none()) return chunks;
  Query query = make_query(filters, options);
  RowList list = rows_of(chunks);
  std::vector<std::size_t> selection = translating([&] {
    return query.filter ? mem::filter_rows(list.ptrs, *query.filter, nullptr) : all_of(list.rows.size());
  });
  // Runs after the filter, so a limit counts matching chunks only: if the filter keeps {1, 4, 5},
  // a limit of 2 with no ordering or offset leaves {1, 4}.
  if (query.options) mem::apply_options(list.ptrs, selection, *query.options);
  return pick(list, selection);
}

py::object get_sort_value(py::object chunk, py::object order_by) {
  const std::string path = utf8(py::str(order_by));
  if (path == "id") return chunk.attr(pyrt::name<"id">());
  if (path == "content") return chunk.attr(pyrt::name<"content">());
  if (path == "score") {
    py::object score = chunk.attr(pyrt::name<"score">());
    // A missing score gives the integer 0, so such a chunk sorts among the zero scores and not as
    // an absent value. A score of 0.0 also comes back as the integer 0.
    if (score.is_none() || !pyrt::truth(score)) return py::int_(0);
    return score;
  }
  constexpr std::string_view prefix = "metadata.";
  // The bare prefix names no key, so it is answered with None like an unknown path.
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return py::none();
  py::object metadata = chunk.attr(pyrt::name<"metadata">());
  if (!PyDict_Check(metadata.ptr())) return py::none();
  // Drops the nine characters of the prefix: "metadata.a.b" looks up "a.b", that is key b inside
  // the dictionary under a.
  return nested_value(metadata, py::str(path.substr(prefix.size())));
}

// --- matching and deleting ------------------------------------------------------------------

py::list find_matching_chunk_ids(py::object store, py::object filters) {
  // Goes to make_query directly, so None is not refused here as it is in apply_filters.
  Query query = make_query(filters, py::none());
  py::list out;
  for (const std::string& id : Engine::of(store)->list_ids(query, nullptr)) out.append(py::str(id));
  return out;
}

std::size_t delete_chunks_by_filters(py::object store, py::object filters, py::object index) {
  return delete_by_filters(store, filters, index);
}

// --- similarity -------------------------------------------------------------------------------

py::list similarity_search(py::object query_vector, py::object store, py::object filters, py::object options,
                           py::object index) {
  auto state = index_state(index);
  Query query = make_query(filters, py::none());
  // Without options the limit stays unset, which is not the same as a limit of 0, and the offset
  // is 0.
  std::optional<std::size_t> limit;
  std::size_t offset = 0;
  if (!options.is_none()) {
    mem::ListOptions opts = to_list_options(options);
    // Limit and offset must be copied out before opts is moved into the query below, since a
    // moved-from value should not be read.
    limit = opts.limit;
    offset = opts.offset;
    query.options = std::move(opts);  // read only for the refusal of ordering
  }
  return Engine::of(store)->similar(query, state.get(), query_vector_values(query_vector), limit, offset);
}

// --- candidate selection ---------------------------------------------------------------------

bool is_eq_clause(py::handle item) {
  const int clause = PyObject_IsInstance(item.ptr(), schema_FilterClause().ptr());
  // Must come before the return: -1 is true in C++, so a failed check would otherwise pass for a
  // clause.
  if (clause < 0) throw py::error_already_set();
  // The instance check comes first, so the operator is read from clauses only and a nested group
  // simply gives false.
  return clause && item.attr("operator").equal(schema_FilterOperator().attr("EQ"));
}

// Picks clauses that every match must satisfy. In an AND group that holds for each member, so the
// EQ ones can be used and the others left to the full filter; an OR group of one member is that
// member. An OR of two EQ clauses gives an empty list, because a match may satisfy just one of
// them, and so does any other condition.
py::list collect_eq_clauses(py::object filters) {
  py::list members = py::list(filters.attr("filters"));
  py::object condition = filters.attr("condition");
  py::list out;
  if (condition.equal(schema_FilterCondition().attr("AND"))) {
    for (py::handle item : members)
      if (is_eq_clause(item)) out.append(item);
  } else if (py::len(members) == 1 && condition.equal(schema_FilterCondition().attr("OR")) &&
             is_eq_clause(members[0])) {
    out.append(members[0]);
  }
  return out;
}

// Keeps the ids common to the lookups that gave an answer: {a, b}, None and {b, c} leave {b}. A
// result of None means that no lookup narrowed anything, whereas an empty set means that no id is
// left, so a caller must tell the two apart.
py::object intersect_candidate_ids(py::object index, py::object eq_clauses) {
  py::object result = py::none();
  for (py::handle clause : eq_clauses) {
    py::object ids = index.attr("get_candidate_ids_for_eq")(clause.attr("key"), clause.attr("value"));
    // None is no answer, not an empty one. Skipping the clause leaves the candidates too wide at
    // worst; treating it as empty would lose matching chunks.
    if (ids.is_none()) continue;
    if (result.is_none())
      result = py::set(ids);
    else
      result.attr("intersection_update")(ids);
  }
  return result;
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.in_memory.query",
            "Filter evaluation, listing, ordering, paging, deleting by filter and similarity\n"
            "search of the in-memory store.") {
  // The result is dropped: the import is there to have the index module loaded before these
  // functions, which accept its objects, can be called.
  pyrt::import("vorn_datastore.data_store.in_memory.index");
  const py::object none = py::none();
  pyrt::def(m, "apply_filters", &apply_filters, pyrt::arg("chunks", "list[Chunk]"), pyrt::arg("filters", "QueryFilter"),
            "A new list of the chunks (the same objects) that satisfy the filter tree, in order.", pyrt::result_type{"list[Chunk]"});
  pyrt::def(m, "evaluate_filter", &evaluate_filter, pyrt::arg("chunk", "Chunk"), pyrt::arg("filters", "QueryFilter"),
            "Whether the chunk satisfies the filter tree.\n\n"
            "An empty group matches every chunk; a NOT group must hold one entry (ValueError\n"
            "\"NOT condition must have exactly one filter, got N\" otherwise).", pyrt::result_type{"bool"});
  pyrt::def(m, "_evaluate_metadata_filter", &evaluate_metadata_filter, pyrt::arg("chunk", "Chunk"), pyrt::arg("filter", "FilterClause"),
            "Whether the chunk satisfies one clause (null rules, then the operator's predicate).", pyrt::result_type{"bool"});
  pyrt::def(m, "_get_field_value", &chunk_field_value, pyrt::arg("chunk", "Chunk"), pyrt::arg("key", "str"),
            "The chunk's value at a field path, or None.", pyrt::result_type{"Any"});
  pyrt::def(m, "get_nested_value", &nested_value, pyrt::arg("obj", "Mapping[str, Any]"), pyrt::arg("key_path", "str"),
            "The value at a dot-separated path of nested dictionaries, or None.", pyrt::result_type{"Any"});
  pyrt::def(m, "_compare_values", &compare_values, pyrt::arg("field_value", "Any"), pyrt::arg("filter_value", "Any"),
            pyrt::arg("comparison_func", "Callable[[Any, Any], Any]"),
            "``comparison_func(field_value, filter_value)``; a TypeError or ValueError gives False.", pyrt::result_type{"bool"});
  pyrt::def(m, "_is_multi_valued", &is_multi_valued, pyrt::arg("value", "Any"),
            "Whether the value is an iterable collection other than text or bytes.", pyrt::result_type{"bool"});
  // This and the next five bindings are instantiations of predicate, so they share its conversion
  // of both values and differ only in the operator.
  pyrt::def(m, "_is_in_array", &predicate<FilterOperator::In>, pyrt::arg("field_value", "Any"), pyrt::arg("filter_value", "Any"),
            "IN: the filter value is multi-valued and holds the field value.", pyrt::result_type{"bool"});
  pyrt::def(m, "_any_included_in_array", &predicate<FilterOperator::Any>, pyrt::arg("field_value", "Any"),
            pyrt::arg("filter_value", "Any"), "ANY: some element of the field value is in the filter value.", pyrt::result_type{"bool"});
  pyrt::def(m, "_all_included_in_array", &predicate<FilterOperator::All>, pyrt::arg("field_value", "Any"),
            pyrt::arg("filter_value", "Any"), "ALL: every element of the filter value is in the field value.", pyrt::result_type{"bool"});
  pyrt::def(m, "_array_contains_value", &predicate<FilterOperator::ArrayContains>, pyrt::arg("field_value", "Any"),
            pyrt::arg("filter_value", "Any"),
            "ARRAY_CONTAINS: the multi-valued field value holds the filter value (TypeError for\n"
            "a field value that is not multi-valued).", pyrt::result_type{"bool"});
  pyrt::def(m, "_text_contains_value", &predicate<FilterOperator::TextContains>, pyrt::arg("field_value", "Any"),
            pyrt::arg("filter_value", "Any"),
            "TEXT_CONTAINS: the filter text occurs in the field text (TypeError for other kinds).", pyrt::result_type{"bool"});
  pyrt::def(m, "_fuzzy_match_value", &predicate<FilterOperator::Fuzzy>, pyrt::arg("field_value", "Any"),
            pyrt::arg("filter_value", "Any"),
            "FUZZY: both texts, lower-cased, within max(1, len(filter) // 4) edits.", pyrt::result_type{"bool"});
  pyrt::def(m, "get_chunks_from_store", &get_chunks_from_store, pyrt::arg("store", "dict[str, Chunk]"), pyrt::arg("filters", "QueryFilter | None") = none,
            pyrt::arg("options", "QueryOptions | None") = none, pyrt::arg("index", "InMemoryIndex | None") = none,
            "The stored chunks that satisfy the filter, in insertion order (narrowed by the\n"
            "equality index when given), then ordered and paged by the options.", pyrt::result_type{"list[Chunk]"});
  pyrt::def(m, "apply_filters_and_options", &apply_filters_and_options, pyrt::arg("chunks", "list[Chunk]"),
            pyrt::arg("filters", "QueryFilter | None") = none, pyrt::arg("options", "QueryOptions | None") = none,
            "Filter, then order and page, a list of chunks (the list itself when neither is given).", pyrt::result_type{"list[Chunk]"});
  pyrt::def(m, "apply_query_options", &apply_query_options, pyrt::arg("chunks", "list[Chunk]"), pyrt::arg("options", "QueryOptions"),
            "Order and page a list of chunks (the list itself when the options ask for neither).\n\n"
            "Ordering is stable, one key after the other. Values absent at a key go last (first\n"
            "with ``nulls=\"first\"``) in either direction; values of different kinds order by\n"
            "kind (numbers, texts, bytes, lists, tuples, the rest) instead of failing.", pyrt::result_type{"list[Chunk]"});
  pyrt::def(m, "get_sort_value", &get_sort_value, pyrt::arg("chunk", "Chunk"), pyrt::arg("order_by", "str"),
            "The chunk's sort key at a field path: id, content, score (0 when absent), or a\n"
            "\"metadata.\" path (None when absent); None for any other path.", pyrt::result_type{"Any"});
  pyrt::def(m, "find_matching_chunk_ids", &find_matching_chunk_ids, pyrt::arg("store", "dict[str, Chunk]"), pyrt::arg("filters", "QueryFilter | FilterClause"),
            "The ids of the stored chunks that satisfy the filter, in insertion order.", pyrt::result_type{"list[str]"});
  pyrt::def(m, "delete_chunks_by_filters", &delete_chunks_by_filters, pyrt::arg("store", "dict[str, Chunk]"), pyrt::arg("filters", "QueryFilter | FilterClause | None") = none,
            pyrt::arg("index", "InMemoryIndex | None") = none,
            "Remove the chunks that satisfy the filter from the store and the index; return how\n"
            "many were removed. No filter removes nothing.", pyrt::result_type{"int"});
  // Here filters has no default, unlike in get_chunks_from_store, so a caller that wants no filter
  // must pass None.
  pyrt::def(m, "similarity_search", &similarity_search, pyrt::arg("query_vector", "Sequence[float]"), pyrt::arg("store", "dict[str, Chunk]"),
            pyrt::arg("filters", "QueryFilter | None"), pyrt::arg("options", "QueryOptions | None") = none, pyrt::arg("index", "InMemoryIndex | None") = none,
            "Copies of the stored chunks most similar (cosine) to the query vector, best first,\n"
            "each carrying its score; ties keep insertion order. Only a list under metadata\n"
            "\"vector\" counts. ``limit`` and ``offset`` page the ranking; ordering options are\n"
            "refused (ValueError).", pyrt::result_type{"list[Chunk]"});
  pyrt::def(m, "_collect_eq_clauses", &collect_eq_clauses, pyrt::arg("filters", "QueryFilter"),
            "The equality clauses of a group that may narrow a scan.", pyrt::result_type{"list[FilterClause]"});
  pyrt::def(m, "_intersect_candidate_ids", &intersect_candidate_ids, pyrt::arg("index", "InMemoryIndex"), pyrt::arg("eq_clauses", "list[FilterClause]"),
            "A new set of the ids in every answered lookup of the clauses, or None.", pyrt::result_type{"set[str] | None"});
}
