/*
 * Puts the Python-side state of an in-memory capability in place and carries out its deletes and
 * logging. The state lives as attributes on the Python instance, so init_state has to run before
 * the other helpers that take the instance read `index` or `_logger`. A delete normalizes its
 * filters, stops early if the request is empty, then hands the work to the engine and logs the
 * count it gets back.
 */
#include "vorn_datastore/core/capabilities/data_store_capability.hpp"
#include "vorn_datastore/data_store/in_memory/_support/hooks.hpp"

#include "pyrt/call.hpp"
#include "pyrt/imports.hpp"
#include "vorn_datastore/_support/handles.hpp"

namespace vorn::datastore::in_memory {

namespace {
using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::schema_QueryFeatureSupport;
using vorn::datastore::handles::schema_FilterOperator;
using vorn::datastore::handles::schema_QueryOptionFeature;
}  // namespace

py::object in_memory_query_features(bool ordering) {
  py::handle ops = schema_FilterOperator();
  py::handle features = schema_QueryOptionFeature();
  py::set operators;
  // Each name is looked up as an attribute, so one the enum lacks raises here.
  for (const char* name : {"EQ", "NE", "GT", "LT", "GTE", "LTE", "IN", "NIN", "ARRAY_CONTAINS", "ANY", "ALL",
                           "TEXT_CONTAINS", "EXISTS", "FUZZY"})
    operators.add(ops.attr(name));
  py::set options;
  options.add(features.attr("LIMIT"));
  options.add(features.attr("OFFSET"));
  if (ordering)
    for (const char* name : {"ORDER_BY", "ORDER", "ORDER_DESC"}) options.add(features.attr(name));
  return schema_QueryFeatureSupport()(py::arg("filter_operators") = operators, py::arg("query_options") = options);
}



void init_state(py::object self, py::object store, py::object index) {
  // Only None gets a new dict: an empty dict from the caller is kept, so rows written later land
  // in the caller's own object.
  self.attr("store") = store.is_none() ? py::dict() : store;
  self.attr("index") = index;
  py::object name = py::type::of(self).attr("__name__");
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(name);
}

std::shared_ptr<IndexState> index_of(py::handle self) { return index_state(self.attr(pyrt::name<"index">())); }

void log(py::handle self, const char* level, const std::string& message) {
  py::object logger = self.attr(pyrt::name<"_logger">());
  logger.attr(level)(message);
}

py::object normalize_filters(py::handle self, py::handle filters) {
  return pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
}

void delete_chunks(py::handle self, py::handle filters, py::handle options, const char* what) {
  py::object normalized = normalize_filters(self, filters);
  const bool empty =
      vorn::datastore::capabilities::is_empty_delete_request(normalized, py::reinterpret_borrow<py::object>(options));
  if (empty) {
    log(self, "warning", "No filters or pagination options provided for delete operation. Skipping delete (no-op).");
    return;
  }
  auto index = index_of(self);
  // The shared pointer keeps this engine alive until the delete ends, even if the instance's store
  // is replaced meanwhile.
  std::shared_ptr<Engine> engine = engine_of(self);
  std::size_t deleted;
  if (options.is_none()) {
    deleted = delete_by_filters(engine->store(), normalized, self.attr(pyrt::name<"index">()));
  } else {
    // Options decide which matches go, so the ids are listed first: with five matches, offset 1
    // and limit 2, only the second and third are removed.
    std::vector<std::string> ids = engine->list_ids(make_query(normalized, options), index.get());
    if (ids.empty()) {
      log(self, "info", "No chunks matched for deletion.");
      return;
    }
    // The count logged is the one remove returns, not the number of ids listed.
    deleted = engine->remove(ids, index.get());
  }
  log(self, "info", "Deleted " + std::to_string(deleted) + " chunks from " + what + ".");
}

void log_update_failure(py::handle self, const py::error_already_set& error, const char* what) {
  log(self, "error", std::string("Failed to update batch in ") + what + ": " + std::string(py::str(error.value())));
}

}  // namespace vorn::datastore::in_memory
