// vorn_datastore.data_store._elastic_core.index_manager: idempotent creation
// and deletion of one index, on either engine's asynchronous client.
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"

namespace py = pybind11;

namespace {

// Checks for the index first and returns without touching it when it is there, so a mapping or
// settings that differ from those of an existing index are not applied. The check runs outside the
// try block, so its errors reach the caller unwrapped.
pyrt::Task create_index_if_not_exists(py::object client, py::object index_name, py::object mapping,
                                      py::object settings) {
  pyrt::Held<> indices = client.attr("indices");
  py::object exists_call = indices.attr("exists")(py::arg("index") = index_name);
  pyrt::Held<> exists = co_await pyrt::await_(std::move(exists_call));
  if (pyrt::truth(exists)) co_return py::none();
  // None and empty values both leave their key out. With neither a mapping nor settings, the
  // create call still gets a body, just without entries.
  pyrt::Held<py::dict> body;
  if (!mapping.is_none() && pyrt::truth(mapping)) body["mappings"] = mapping;
  if (!settings.is_none() && pyrt::truth(settings)) body["settings"] = settings;
  // Carries the error out of the catch block, so that the handling below runs after the handler
  // has ended.
  std::optional<py::error_already_set> failed;
  try {
    py::object create = indices.attr("create")(py::arg("index") = index_name, py::arg("body") = body);
    co_await pyrt::await_(std::move(create));
  } catch (py::error_already_set& e) {
    failed.emplace(std::move(e));
  }
  if (failed) {
    // Exceptions outside Exception, such as KeyboardInterrupt or asyncio.CancelledError, go on
    // unchanged, so cancelling the task is not reported as a failed creation.
    if (!failed->matches(PyExc_Exception)) throw std::move(*failed);
    pyrt::raise_from(PyExc_RuntimeError,
                     "Failed to create index '" + pyrt::shown(index_name) + "': " + pyrt::shown(failed->value()),
                     *failed);
  }
  co_return py::none();
}

// Does nothing when the index is absent. Errors of the check and of the deletion are not wrapped
// here, unlike a failed creation.
pyrt::Task delete_index_if_exists(py::object client, py::object index_name) {
  pyrt::Held<> indices = client.attr("indices");
  py::object exists_call = indices.attr("exists")(py::arg("index") = index_name);
  pyrt::Held<> exists = co_await pyrt::await_(std::move(exists_call));
  if (pyrt::truth(exists)) {
    py::object delete_call = indices.attr("delete")(py::arg("index") = index_name);
    co_await pyrt::await_(std::move(delete_call));
  }
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store._elastic_core.index_manager",
            "Index creation and deletion helpers for the Elasticsearch-like engines.") {
  const py::object none = py::none();
  using pyrt::arg;
  pyrt::def(m, "create_index_if_not_exists", &create_index_if_not_exists, arg("client", "Any"),
            arg("index_name", "str"), arg("mapping", "dict[str, Any] | None") = none,
            arg("settings", "dict[str, Any] | None") = none, pyrt::result_type{"None"},
            "Create ``index_name`` with the given mapping and settings unless it exists.\n\n"
            "Raises:\n"
            "    RuntimeError: \"Failed to create index '<name>': ...\" when the engine refuses it.");
  pyrt::def(m, "delete_index_if_exists", &delete_index_if_exists, arg("client", "Any"), arg("index_name", "str"),
            pyrt::result_type{"None"},
            "Delete ``index_name`` if it exists.");
  pyrt::set_exports(m, {"create_index_if_not_exists", "delete_index_if_exists"});
}
