// vorn_inference.em_invoker.em_invoker: the embedding-model invoker interface.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_inference/em_invoker/_support/invoke.hpp"
#include "vorn_inference/em_invoker/em_invoker.hpp"

namespace py = pybind11;
namespace declared = vorn::inference::invoke;

namespace {

// The abstract coroutine hook: awaiting the base version raises.
pyrt::Task invoke_hook(py::object, py::object) {
  throw py::type_error("BaseEMInvoker.invoke is abstract and must be implemented by a subclass.");
  // Never reached; its presence makes the function a coroutine, so the throw above belongs to a
  // coroutine body.
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_inference.em_invoker.em_invoker", "The embedding-model invoker interface.") {
  // The class keeps one piece of state, _model_id, which the constructor writes and both
  // properties read. A subclass with its own constructor calls this one to set it, as the hashing
  // embedder does.
  pyrt::ClassBuilder invoker(m, "BaseEMInvoker",
                             "Turns texts into embeddings.\n\n"
                             "Subclasses implement the coroutine ``invoke``: given one text it returns one\n"
                             "vector; given a list of texts, one vector per text in the same order.");
  invoker.abc()
      .annotate("_model_id", "ModelId | None")
      .method(
          "__init__", [](py::object self, py::object model_id) { self.attr("_model_id") = model_id; },
          pyrt::arg("model_id", "ModelId | None") = py::none(), py::doc("Keep the identifier of the model (a ModelId, or None)."), pyrt::result_type{"None"})
      .property(
          "model_id", [](py::object self) { return py::getattr(self, "_model_id", py::none()); },
          "The identifier of the model, or None.", pyrt::result_type{"ModelId | None"})
      .property(
          "model_name",
          [](py::object self) -> py::object {
            // The default lets a subclass that never ran the base constructor answer None instead
            // of raising AttributeError.
            py::object id = py::getattr(self, "_model_id", py::none());
            // A missing id is returned as the None it already is; otherwise the name part alone is
            // given, for example "hashing-384" without the provider.
            return id.is_none() ? id : id.attr("name");
          },
          "The name of the model, or None when no identifier is known.", pyrt::result_type{"str | None"})
      .abstract_method_body("invoke", &invoke_hook, declared::text_or_texts(), declared::kResult, declared::kOneText,
                            declared::kTexts, py::doc(declared::kDoc));
  // Fills the handle through which other C++ modules reach the class, among them the hashing
  // embedder, which derives from it.
  invoker.finish(vorn::inference::base_em_invoker_class);
  pyrt::set_exports(m, {"BaseEMInvoker"});
}
