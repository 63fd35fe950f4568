// vorn_datastore.graph_data_store.utils.graphiti_em_invoker_adapter: an
// embedding-model invoker presented to the knowledge-graph engine as its
// embedder. The class derives from the engine's base, so the module needs the
// engine.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;

namespace {
namespace graphiti_em_invoker_adapter_unit {

// Imported after the optional-package check of the module body.
pyrt::Lazy graphiti_EmbedderClient{"graphiti_core.embedder", "EmbedderClient"};

// Filled by cls.finish at the end of the module body. The constructor needs it to find the base
// class's __init__.
pyrt::ClassRef adapter_class;

// The message names the type of the value it is given. For a list with a wrong item that is the
// list itself, so ["a", 1] is reported as list.
[[noreturn]] void unsupported(py::handle value) {
  throw py::value_error("Unsupported input type: " + py::str(py::type::of(value).attr("__name__")).cast<std::string>() +
                        ". Only str and list[str] are supported.");
}

// A text as it is; a list of texts joined with single blanks.
py::str normalize(py::handle input) {
  if (PyUnicode_Check(input.ptr())) return py::reinterpret_borrow<py::str>(input);
  // Only real lists pass. A tuple or another iterable of texts raises ValueError, as does a
  // sequence of token numbers.
  if (!PyList_Check(input.ptr())) unsupported(input);
  py::list items = py::reinterpret_borrow<py::list>(input);
  // All items are checked before the join, so a wrong item raises the adapter's ValueError and not
  // the TypeError of str.join.
  for (py::handle item : items)
    if (!PyUnicode_Check(item.ptr())) unsupported(input);
  // ["red", "car"] becomes "red car", and an empty list becomes an empty text.
  return py::str(" ").attr("join")(items);
}

// The base constructor runs first, then the invoker is stored on the instance, where invoke_call
// looks it up anew for each request.
void init(py::object self, py::object em_invoker) {
  pyrt::call_super(adapter_class, self, pyrt::name<"__init__">());
  self.attr("_em_invoker") = em_invoker;
}

py::object set_tracer(py::object, py::object) { return py::none(); }

py::str normalize_input(py::object, py::object input_data) { return normalize(input_data); }

// One invoke of the wrapped invoker.
py::object invoke_call(py::handle self, py::handle texts) {
  // Gives back what invoke returns without awaiting it; the coroutines below do the awaiting.
  return pyrt::call_method(self.attr("_em_invoker"), pyrt::name<"invoke">(), texts);
}

// The invoker takes a list of texts, so the one normalized text is wrapped: "a" is sent as ["a"],
// and ["a", "b"] as ["a b"]. An unsupported input raises before the invoker is called.
py::object create_call(py::handle self, py::handle input_data) {
  py::list batch;
  batch.append(normalize(input_data));
  return invoke_call(self, batch);
}

// Each input yields exactly one text in the same position: ["x", ["a", "b"]] is sent as ["x", "a
// b"]. That keeps vectors and inputs aligned. One unsupported input raises before anything is
// sent.
py::object create_batch_call(py::handle self, py::handle input_data_list) {
  py::list batch;
  for (py::handle item : py::reinterpret_borrow<py::iterable>(input_data_list)) batch.append(normalize(item));
  return invoke_call(self, batch);
}

pyrt::Task create(py::object self, py::object input_data) {
  py::object call = create_call(self, input_data);
  py::object vectors = co_await pyrt::await_(std::move(call));
  if (!PyObject_IsTrue(vectors.ptr())) {
    if (PyErr_Occurred()) throw py::error_already_set();
    // An answer of None or an empty list ends here with a clear message, where the indexing below
    // would raise a less telling error. Callers in Python see a RuntimeError.
    throw std::runtime_error("EM invoker returned empty embeddings list for input.");
  }
  // The batch held a single text, so its vector is the first one.
  co_return py::object(vectors[py::int_(0)]);
}

// The whole answer is handed back without looking at it. Unlike create, an empty answer is no
// error here, and its length is not compared with the number of inputs.
pyrt::Task create_batch(py::object self, py::object input_data_list) {
  py::object call = create_batch_call(self, input_data_list);
  co_return co_await pyrt::await_(std::move(call));
}

// The texts skip normalize, so no type check or joining happens and the invoker gets the caller's
// own object.
pyrt::Task create_embeddings(py::object self, py::object texts) {
  py::object call = invoke_call(self, texts);
  co_return co_await pyrt::await_(std::move(call));
}

PYRT_MODULE("vorn_datastore.graph_data_store.utils.graphiti_em_invoker_adapter",
            "An embedding-model invoker presented to the Graphiti engine as its embedder.") {
  // This has to come before the base class is resolved below: graphiti_EmbedderClient imports the
  // engine at that point, and a missing package should be reported by this check first.
  vorn::core_lib::check_optional_packages(py::str("graphiti_core"), py::str("kg"));
  pyrt::ClassBuilder cls(m, "GraphitiEMInvokerAdapter",
                         "The engine's embedder over an embedding-model invoker: every request is one\n"
                         "``invoke`` of the invoker, whose vectors come back unconverted.");
  cls.base(graphiti_EmbedderClient())
      .annotate("_em_invoker", "BaseEMInvoker", "The wrapped invoker (referred to, not owned).")
      .method("__init__", &init, pyrt::arg("em_invoker", "BaseEMInvoker"), py::doc("Embed through ``em_invoker``."),
              pyrt::result_type{"None"})
      .method("set_tracer", &set_tracer, pyrt::arg("tracer", "Any"), py::doc("Accepted and ignored: no spans are opened."),
              pyrt::result_type{"None"})
      .method("_normalize_input", &normalize_input, pyrt::arg("input_data", "str | list[str]"),
              py::doc("One text: a list of texts is joined with single blanks.\n\n"
                      "Raises:\n    ValueError: neither a text nor a list of texts."),
              pyrt::result_type{"str"})
      .method("create", &create,
              pyrt::arg("input_data", "str | list[str] | Iterable[int] | Iterable[Iterable[int]]"),
              py::doc("The vector of one input (a list of texts is embedded as one text).\n\n"
                      "Raises:\n    ValueError: neither a text nor a list of texts.\n"
                      "    RuntimeError: the invoker returned no vector."),
              pyrt::result_type{"list[float]"})
      .method("create_batch", &create_batch, pyrt::arg("input_data_list", "Sequence[str | list[str]]"),
              py::doc("One vector per input, in one ``invoke`` call.\n\n"
                      "Raises:\n    ValueError: an input is neither a text nor a list of texts."),
              pyrt::result_type{"list[list[float]]"})
      .method("create_embeddings", &create_embeddings, pyrt::arg("texts", "list[str]"),
              py::doc("The invoker's vectors of ``texts``, passed on untouched."), pyrt::result_type{"list[list[float]]"});
  // Completes the class and fills adapter_class, which init relies on; an instance can therefore
  // be made only after this step.
  cls.finish(adapter_class);
  pyrt::set_exports(m, {"GraphitiEMInvokerAdapter"});
}

}  // namespace graphiti_em_invoker_adapter_unit
}  // namespace
