// vorn_datastore.graph_data_store.utils.light_rag_em_invoker_adapter: an
// embedding-model invoker presented to the LightRAG framework as its
// embedding-function record. The class derives from the framework's record,
// so the module needs the framework.
#include <cstdint>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/graph_data_store/utils/constants.hpp"
#include "vorn_datastore/graph_data_store/utils/light_rag_adapters.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;

namespace {
namespace light_rag_em_invoker_adapter_unit {

pyrt::Lazy numpy_array{"numpy", "array"};
using vorn::datastore::graph_constants::light_rag_constants_class;

// Shared by both ways the probe can fail: it raises, or it returns an answer that leaves the
// length at zero.
constexpr const char* kDimensionUnknown =
    "Failed to initialize embedding dimension. The embedding invoker returned empty or invalid embeddings during "
    "initialization.";

using vorn::datastore::light_rag_adapters::em_invoker_adapter_class;

// Python's truth test can itself raise; a numpy array with several elements does. The error is
// passed on, and during a probe initialize_embedding_dimension turns it into its RuntimeError.
bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// Zero stands for a length not yet known. A caller who passes any other length, say 768, therefore
// prevents the probe.
bool dimension_pending(py::handle self) { return py::object(self.attr("embedding_dim")).equal(py::int_(0)); }

void init(py::object self, py::object em_invoker, py::object embedding_dim, py::object func, py::object max_token_size,
          py::object send_dimensions, py::object model_name, py::object em_invoker_field, py::kwargs) {
  // The second name matches the declared field, and dataclasses.replace passes fields by their
  // names. It wins over em_invoker when both are given.
  py::object invoker = em_invoker_field.is_none() ? em_invoker : em_invoker_field;
  // With no invoker there is no id to read, so an adapter can still be constructed without one,
  // and the name stays None. An explicit name is kept as given.
  if (model_name.is_none() && !invoker.is_none()) model_name = invoker.attr("_model_id").attr("to_string")();
  // The framework's record calls func to embed. Binding it to this instance's __call__ sends those
  // calls through the adapter.
  if (func.is_none()) func = self.attr("__call__");
  pyrt::call_super(em_invoker_adapter_class, self, pyrt::name<"__init__">(), py::arg("embedding_dim") = embedding_dim,
                   py::arg("func") = func, py::arg("max_token_size") = max_token_size,
                   py::arg("send_dimensions") = send_dimensions, py::arg("model_name") = model_name);
  // Set on the instance, where it hides the class-level default of None.
  self.attr("_em_invoker") = invoker;
}

py::object probe_call(py::handle self) {
  py::list texts;
  texts.append(light_rag_constants_class().attr("EMBEDDING_PAYLOAD_TEST"));
  return pyrt::call_method(self.attr("_em_invoker"), pyrt::name<"invoke">(), texts);
}

// The vector length of a probe's answer (a list of vectors or one vector);
// nothing for an empty answer.
void settle_dimension(py::handle self, py::handle answer) {
  // Returning quietly leaves embedding_dim at zero. The second check in ensure_initialized turns
  // that into an error.
  if (!truthy(answer) || py::len(answer) == 0) return;
  py::object first = answer[py::int_(0)];
  // A list of vectors such as [[0.1, 0.2, 0.3]] has a list first, whose length 3 is taken. A bare
  // vector [0.1, 0.2, 0.3] has a number first, so the length of the answer itself, also 3, is
  // taken.
  self.attr("embedding_dim") = py::int_(PyList_Check(first.ptr()) ? py::len(first) : py::len(answer));
}

// Covers the call, the wait and the reading of the answer in one try block, so a failure in any of
// them surfaces as the same RuntimeError, raised from the original error.
pyrt::Task initialize_embedding_dimension(py::object self) {
  try {
    py::object probe = probe_call(self);
    pyrt::Held<py::object> answer = co_await pyrt::await_(std::move(probe));
    settle_dimension(self, answer);
  } catch (py::error_already_set& error) {
    // Task cancellation and interpreter exit are not subclasses of Exception and must not be
    // disguised as a failed probe.
    if (!error.matches(PyExc_Exception)) throw;
    pyrt::raise_from(PyExc_RuntimeError, kDimensionUnknown, error);
  }
  co_return py::none();
}

pyrt::Task ensure_initialized(py::object self) {
  if (dimension_pending(self)) {
    // Called by name on the Python object, so a subclass that overrides the method is respected.
    py::object probe = pyrt::call_method(self, pyrt::name<"_initialize_embedding_dimension">());
    co_await pyrt::await_(std::move(probe));
  }
  // Checked again because a probe with an empty answer finishes without raising. Past this point
  // the length is no longer zero.
  if (dimension_pending(self)) throw std::runtime_error(kDimensionUnknown);
  co_return py::none();
}

py::object embed_call(py::handle self, py::handle input) {
  py::object texts = py::reinterpret_borrow<py::object>(input);
  // The invoker takes a list, so "a" is sent as ["a"]. Other input goes through unchanged and
  // unchecked.
  if (PyUnicode_Check(input.ptr())) {
    py::list one;
    one.append(input);
    texts = one;
  }
  return pyrt::call_method(self.attr("_em_invoker"), pyrt::name<"invoke">(), texts);
}

// The length is settled before the caller's texts are sent. With an unknown length the first call
// therefore invokes twice, once for the probe and once for the texts; later calls invoke once. If
// the probe fails, the texts are never sent.
pyrt::Task call(py::object self, py::object input, py::kwargs) {
  py::object ready = pyrt::call_method(self, pyrt::name<"ensure_initialized">());
  co_await pyrt::await_(std::move(ready));
  py::object embedding = embed_call(self, input);
  py::object vectors = co_await pyrt::await_(std::move(embedding));
  // Two vectors of length 3 become an array of shape (2, 3).
  co_return numpy_array()(vectors);
}

// A bare instance of the adapter's own class: the invoker is shared (it may
// hold parts that cannot be copied), the dimension carried over, and the
// function bound to the copy.
py::object deep_copy(py::object self, py::object memo) {
  py::object cls = py::type::of(self);
  // Using object.__new__ skips __init__, so neither the adapter's nor the record's constructor
  // runs for the copy.
  py::object copy = py::module_::import("builtins").attr("object").attr("__new__")(cls);
  // The key is the object's address, which is what id() returns in CPython and what copy.deepcopy
  // looks up. Registering the copy makes other references to this adapter within the same deep
  // copy resolve to it.
  memo[py::int_(reinterpret_cast<std::uintptr_t>(self.ptr()))] = copy;
  copy.attr("_em_invoker") = self.attr("_em_invoker");
  // A zero is carried over as well, in which case the copy runs its own probe on first use.
  copy.attr("embedding_dim") = self.attr("embedding_dim");
  // Taking over the original's function would send the copy's calls through the original adapter.
  copy.attr("func") = copy.attr("__call__");
  return copy;
}

PYRT_MODULE("vorn_datastore.graph_data_store.utils.light_rag_em_invoker_adapter",
            "An embedding-model invoker presented to LightRAG as its embedding function.") {
  // Imported now so that a missing numpy shows when the module loads and not at the first
  // embedding call.
  py::module_::import("numpy");
  // Must come before the import of lightrag.utils on the next line, so that a missing package is
  // reported by this check.
  vorn::core_lib::check_optional_packages(py::str("lightrag"), py::str("kg"));
  py::object embedding_func = py::module_::import("lightrag.utils").attr("EmbeddingFunc");
  py::object dataclasses = py::module_::import("dataclasses");
  pyrt::ClassBuilder cls(m, "LightRAGEMInvokerAdapter",
                         "LightRAG's embedding-function record over an embedding-model invoker: every\n"
                         "call is one ``invoke`` with all its texts, answered as a numpy array. The\n"
                         "vector length is given, or found once by embedding a probe text.");
  cls.base(embedding_func)
      .attr("_em_invoker", py::none(), "InitVar[BaseEMInvoker | None]",
            "The wrapped invoker (referred to, not owned, never copied).")
      .method("__init__", &init, pyrt::arg("em_invoker", "BaseEMInvoker | None") = py::none(),
              pyrt::arg("embedding_dim", "int") = 0, pyrt::arg("func", "Callable[..., Any] | None") = py::none(),
              pyrt::arg("max_token_size", "int | None") = py::none(), pyrt::arg("send_dimensions", "bool") = false,
              pyrt::arg("model_name", "str | None") = py::none(),
              pyrt::arg("_em_invoker", "BaseEMInvoker | None") = py::none(), pyrt::arg("kwargs", "Any"),
              py::doc("Embed through ``em_invoker`` (``_em_invoker``, when given, takes its place).\n\n"
                      "A zero ``embedding_dim`` is found by a probe on first use; ``model_name``\n"
                      "defaults to the invoker's model id. Further keyword arguments are ignored."),
              pyrt::result_type{"None"})
      .method("ensure_initialized", &ensure_initialized,
              py::doc("Settle the vector length, probing the invoker once when it is unknown.\n\n"
                      "Raises:\n    RuntimeError: the probe failed or gave no vector."),
              pyrt::result_type{"None"})
      .method("_initialize_embedding_dimension", &initialize_embedding_dimension,
              py::doc("Embed the probe text and take the length of its vector.\n\n"
                      "Raises:\n    RuntimeError: the probe failed."),
              pyrt::result_type{"None"})
      .method("__deepcopy__", &deep_copy, pyrt::arg("memo", "dict[int, Any]"),
              py::doc("A new adapter that shares this adapter's invoker and dimension."),
              pyrt::result_type{"LightRAGEMInvokerAdapter"})
      .method("__call__", &call, pyrt::arg("input", "str | list[str]"), pyrt::arg("kwargs", "Any"),
              py::doc("The vectors of ``input`` (one text or a list), one row per vector.\n\n"
                      "Further keyword arguments are accepted and not passed on."),
              pyrt::result_type{"ndarray"});
  py::object adapter = cls.finish(em_invoker_adapter_class);
  // The invoker is an initializer-only field: a field-wise replacement still
  // passes it on, but the record walk of the framework's configuration
  // (dataclasses.asdict, which deep-copies every field value) never meets it,
  // so an invoker holding a lock, a socket or a client is never copied.
  py::dict annotations = adapter.attr("__dict__")["__annotations__"];
  // The declared annotation is set aside because the next step replaces it only for the time the
  // decorator runs.
  py::object declared = annotations["_em_invoker"];
  annotations["_em_invoker"] = dataclasses.attr("InitVar")[py::module_::import("typing").attr("Any")];
  // The decorator reads the annotations at this moment and sees the InitVar, so it leaves the
  // invoker out of the record's fields. It keeps the __init__ the class already defines.
  dataclasses.attr("dataclass")(adapter);
  // Puts the declared text back for readers of the annotations; the decorator has already recorded
  // its fields, so this no longer affects them.
  annotations["_em_invoker"] = declared;
  pyrt::set_exports(m, {"LightRAGEMInvokerAdapter"});
}

}  // namespace light_rag_em_invoker_adapter_unit
}  // namespace
