// vorn_datastore.data_store.milvus.query: the query, update, delete and clear
// helpers the Milvus capabilities share, and the in-process ordering and
// paging of their results. The requests themselves are _support/queries.
#include <pybind11/pybind11.h>

#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/data_store/milvus/_support/queries.hpp"
#include "vorn_datastore/data_store/milvus/_support/records.hpp"

namespace py = pybind11;
namespace mv = vorn::datastore::milvus;

namespace {

// Exposes the shared Milvus collection helpers to Python. Each function here is a thin adapter: it
// settles Python arguments such as the limit, the iteration cap and the keyword arguments, then
// hands over to the native function in mv. Those that talk to the server take the client first and
// are coroutines; the row, entity and paging helpers are plain calls on data already in memory. An
// update runs query_update_records and then prepare_update_entities, while a read runs
// execute_query, then convert_query_results_to_chunks, then apply_query_options. The module block
// at the end binds names, defaults and annotations to these functions.
pyrt::Task execute_query(py::object client, py::object collection_name, py::object query_field, py::object filters,
                         py::object options, py::object query_translator, py::kwargs kwargs) {
  // Translated before the first await, so a filter that cannot be expressed fails before any row
  // is requested. The string is a local of the coroutine and therefore lives across the
  // suspension.
  const std::string expression = mv::translate_with(query_translator, filters);
  // Only the limit is read from the options here. The explicit py::object gives both branches of
  // the conditional a common type, since attr() yields an accessor rather than an object. None
  // stands for no limit.
  pyrt::Held<> limit = options.is_none() ? py::none() : py::object(options.attr("limit"));
  co_return co_await mv::fetch_rows(client, collection_name, expression, mv::output_fields(query_field), limit,
                                    mv::kwargs_or_none(kwargs));
}

// Expects rows in the shape execute_query returns, and the same query_field that was used to fetch
// them, because the chunk's content is looked up under that name.
py::list convert_query_results_to_chunks(py::object results, py::object query_field) {
  return mv::rows_to_chunks(results, query_field);
}

// The first half of an update. The result may be None, so a caller has to test for that before
// passing it to prepare_update_entities. Arguments are taken by value, as in the other coroutines
// here: the coroutine frame then holds its own references while the request is pending.
pyrt::Task query_update_records(py::object client, py::object collection_name, py::object filters,
                                py::object query_translator, py::object fields, py::object logger) {
  co_return co_await mv::query_update_records(client, collection_name, filters, query_translator, fields, logger);
}

// The second half of an update. It takes no client and sends nothing; writing the returned
// entities back is left to the caller.
py::list prepare_update_entities(py::object results, py::object update_values, py::object query_field) {
  return mv::update_entities(results, update_values, query_field);
}

// Works in rounds rather than with one request, so the cap bounds the work: with max_iterations of
// 3, at most three batches of CLEAR_BATCH_SIZE ids are removed, and a larger collection keeps its
// remaining records.
pyrt::Task clear_collection(py::object client, py::object collection_name, py::object max_iterations,
                            py::kwargs kwargs) {
  // Converted before the first await, so an unusable cap is reported before anything has been
  // deleted.
  const long long cap = pyrt::to_integer(max_iterations, "max_iterations");
  co_return co_await mv::clear_collection(client, collection_name, cap, mv::kwargs_or_none(kwargs));
}

// The direct route: the server picks the rows by expression and none are read first. A missing
// filter deletes nothing, so emptying a collection has to go through clear_collection.
pyrt::Task delete_by_filter(py::object client, py::object collection_name, py::object filters,
                            py::object query_translator, py::kwargs kwargs) {
  co_return co_await mv::delete_by_filter(client, collection_name, filters, query_translator, mv::kwargs_or_none(kwargs));
}

// Looks at the ids of the chunks, not at their content, so the chunks must carry the ids stored in
// the collection.
pyrt::Task delete_by_ids(py::object client, py::object collection_name, py::object chunks, py::object logger,
                         py::kwargs kwargs) {
  co_return co_await mv::delete_by_ids(client, collection_name, chunks, logger, mv::kwargs_or_none(kwargs));
}

// Needed because a delete by expression cannot honour order, offset or limit. With five matches,
// offset 1 and limit 2, the rows in second and third place after ordering are deleted and the
// other three stay. Reading and deleting are separate requests, so a row inserted between them is
// not part of the selection. Every match is read, even when the limit is small.
pyrt::Task delete_with_options(py::object client, py::object collection_name, py::object query_field,
                               py::object filters, py::object options, py::object query_translator, py::object logger,
                               py::kwargs kwargs) {
  co_return co_await mv::delete_with_options(client, collection_name, query_field, filters, options, query_translator,
                                             logger, mv::kwargs_or_none(kwargs));
}

// Ordering has to come before the cut, or the page would depend on the order in which rows
// arrived: for values 3, 1, 2 ascending with offset 1 and limit 1, the result is 2. Because the
// input list itself may be returned, a caller must not treat the result as a private copy.
py::object apply_query_options(py::object chunks, py::object options) { return mv::apply_query_options(chunks, options); }

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.milvus.query", "Query, update, delete and clear helpers for Milvus collections.") {
  using pyrt::arg;
  const py::object none = py::none();
  // Both constants come from the native values. The default of clear_collection below is bound
  // from the same native constant, so rebinding the Python attribute later does not change that
  // default.
  m.attr("CLEAR_BATCH_SIZE") = py::int_(mv::kClearBatchSize);
  m.attr("DEFAULT_MAX_CLEAR_ITERATIONS") = py::int_(mv::kDefaultMaxClearIterations);
  // getLogger returns the same object for the same name, so handlers and levels set under this
  // name elsewhere in the process apply here too.
  m.attr("logger") = py::module_::import("logging").attr("getLogger")("vorn_datastore.data_store.milvus.query");
  // Annotations are given as text, so no type has to be imported just to describe these
  // attributes.
  py::dict annotations;
  annotations["CLEAR_BATCH_SIZE"] = "int";
  annotations["DEFAULT_MAX_CLEAR_ITERATIONS"] = "int";
  annotations["logger"] = "Logger";
  m.attr("__annotations__") = annotations;
  // The arg entries follow the order of the C++ parameters, here and in each registration below;
  // reordering one side without the other would attach names and defaults to the wrong values.
  pyrt::def(m, "execute_query", &execute_query, arg("client", "AsyncMilvusClient"), arg("collection_name", "str"),
            arg("query_field", "str"), arg("filters", "QueryFilter | None") = none,
            arg("options", "QueryOptions | None") = none, arg("query_translator", "MilvusQueryTranslator | None") = none,
            arg("kwargs", "Any"), pyrt::result_type{"list[dict[str, Any]]"},
            "The rows matching the filter, with \"id\", the query field and \"metadata\". With\n"
            "options, their limit is the server's; without a limit every match is read, in\n"
            "pages, so the empty expression never goes out without a limit. Order and offset\n"
            "are not sent (``apply_query_options`` applies them).");
  pyrt::def(m, "convert_query_results_to_chunks", &convert_query_results_to_chunks,
            arg("results", "list[dict[str, Any]]"), arg("query_field", "str"), pyrt::result_type{"list[Chunk]"},
            "One Chunk per row: id and content as text, metadata (an empty dict for none).");
  // The keyword Python callers use is output_fields, although the C++ parameter is called fields;
  // renaming the entry here would break calls by keyword.
  pyrt::def(m, "query_update_records", &query_update_records, arg("client", "AsyncMilvusClient"),
            arg("collection_name", "str"), arg("filters", "QueryFilter | None"),
            arg("query_translator", "MilvusQueryTranslator"), arg("output_fields", "list[str]"),
            arg("logger", "Logger"), pyrt::result_type{"list[dict[str, Any]] | None"},
            "The rows an update rewrites, or None (logged) for no filter, no expression or no match.");
  pyrt::def(m, "prepare_update_entities", &prepare_update_entities, arg("results", "list[dict[str, Any]]"),
            arg("update_values", "dict[str, Any]"), arg("query_field", "str"),
            pyrt::result_type{"list[dict[str, Any]]"},
            "Per row: \"id\", the query field (the new \"content\" when given) and the merged metadata.");
  // The cap has a default, so a plain call is bounded too.
  pyrt::def(m, "clear_collection", &clear_collection, arg("client", "AsyncMilvusClient"), arg("collection_name", "str"),
            arg("max_iterations", "int") = py::int_(mv::kDefaultMaxClearIterations), arg("kwargs", "Any"),
            pyrt::result_type{"None"},
            "Delete every record in rounds of at most CLEAR_BATCH_SIZE ids; a warning when the\n"
            "rounds run out first. ``kwargs`` reach the deletes.");
  pyrt::def(m, "delete_by_filter", &delete_by_filter, arg("client", "AsyncMilvusClient"), arg("collection_name", "str"),
            arg("filters", "QueryFilter | None"), arg("query_translator", "MilvusQueryTranslator"), arg("kwargs", "Any"),
            pyrt::result_type{"None"}, "One delete by the filter's expression; nothing without one.");
  pyrt::def(m, "delete_by_ids", &delete_by_ids, arg("client", "AsyncMilvusClient"), arg("collection_name", "str"),
            arg("chunks", "list[Chunk]"), arg("logger", "Logger"), arg("kwargs", "Any"),
            pyrt::result_type{"None"}, "One delete of the chunks' ids; a log record when there are none.");
  // Unlike in execute_query, options has no default: a caller with nothing to order or page can
  // use delete_by_filter instead.
  pyrt::def(m, "delete_with_options", &delete_with_options, arg("client", "AsyncMilvusClient"),
            arg("collection_name", "str"), arg("query_field", "str"), arg("filters", "QueryFilter | None"),
            arg("options", "QueryOptions"), arg("query_translator", "MilvusQueryTranslator"),
            arg("logger", "Logger"), arg("kwargs", "Any"), pyrt::result_type{"None"},
            "Read every match, select by the options' order, offset and limit, delete the\n"
            "selection by id.");
  pyrt::def(m, "apply_query_options", &apply_query_options, arg("chunks", "list[Chunk]"),
            arg("options", "QueryOptions"), pyrt::result_type{"list[Chunk]"},
            "Order (stable, the first spec primary; nulls last unless ``nulls=\"first\"``), then\n"
            "skip the offset and cut at the limit. The list itself when nothing applies.");
  // The logger is set on the module but is not listed among the exports.
  pyrt::set_exports(m, {"CLEAR_BATCH_SIZE", "DEFAULT_MAX_CLEAR_ITERATIONS", "apply_query_options", "execute_query",
                        "convert_query_results_to_chunks", "query_update_records", "prepare_update_entities",
                        "clear_collection", "delete_by_filter", "delete_by_ids", "delete_with_options"});
}
