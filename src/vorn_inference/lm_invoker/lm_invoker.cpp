// vorn_inference.lm_invoker.lm_invoker: the language-model invoker interface.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_inference/lm_invoker/lm_invoker.hpp"

namespace py = pybind11;

namespace {

// Builds the abstract Python class that language-model invokers derive from. The constructor puts
// the model id, an empty response schema and an empty tool list on the instance, and
// set_response_schema replaces the schema for later calls. Nothing here acts on the schema or the
// tools: using them is left to the subclass's invoke. The base version of invoke only raises
// TypeError.
pyrt::Task invoke_hook(py::object, py::object) {
  throw py::type_error("BaseLMInvoker.invoke is abstract and must be implemented by a subclass.");
  // Never reached, but needed to make the function a coroutine.
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_inference.lm_invoker.lm_invoker", "The language-model invoker interface.") {
  pyrt::ClassBuilder invoker(m, "BaseLMInvoker",
                             "Sends chat messages to a language model.\n\n"
                             "Subclasses implement the coroutine ``invoke``: given a list of messages it\n"
                             "returns an LMOutput; with a response schema set, its ``structured_output`` is\n"
                             "a record of that schema (or None when the model gave none).");
  invoker.abc()
      .annotate("_model_id", "ModelId | None")
      .annotate("response_schema", "type[BaseModel] | None")
      .annotate("tools", "list[Any]", "The tools the model may call (none by default).")
      .method(
          "__init__",
          [](py::object self, py::object model_id) {
            self.attr("_model_id") = model_id;
            self.attr("response_schema") = py::none();
            // A new list for each instance, so a tool appended to one invoker does not appear on
            // another.
            self.attr("tools") = py::list();
          },
          pyrt::arg("model_id", "ModelId | None") = py::none(), py::doc("Keep the identifier of the model (a ModelId, or None)."),
          pyrt::result_type{"None"})
      .property(
          "model_name",
          [](py::object self) -> py::object {
            // Reads None when a subclass skipped this constructor. The schema and the tools have
            // no such fallback here, so a subclass that needs them should call the constructor.
            py::object id = py::getattr(self, "_model_id", py::none());
            return id.is_none() ? id : id.attr("name");
          },
          "The name of the model, or None when no identifier is known.", pyrt::result_type{"str | None"})
      .method(
          "set_response_schema", [](py::object self, py::object schema) { self.attr("response_schema") = schema; },
          pyrt::arg("response_schema", "type[BaseModel] | None"),
          py::doc("Answer later calls with records of ``response_schema`` (None: plain text)."), pyrt::result_type{"None"})
      .abstract_method_body("invoke", &invoke_hook, pyrt::arg("messages", "list[Message]"),
                            py::doc("The model's answer to ``messages``."), pyrt::result_type{"LMOutput"});
  invoker.finish(vorn::inference::base_lm_invoker_class);
  pyrt::set_exports(m, {"BaseLMInvoker"});
}
