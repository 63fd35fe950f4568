// vorn_inference.em_invoker.langchain: an embedding invoker presented as
// LangChain embeddings. The class derives from LangChain's `Embeddings`, so it
// is made on first access of the module attribute (module __getattr__):
// importing the module loads no LangChain.
#include <pybind11/pybind11.h>

#include "pyrt/classes.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/task.hpp"
#include "vorn_core/utils/concurrency.hpp"
#include "vorn_inference/em_invoker/langchain.hpp"

namespace py = pybind11;

namespace {

// Adapts an embedding invoker to the interface LangChain expects. The two coroutines forward texts
// to the invoker's invoke and turn the answers into plain lists of floats; the synchronous methods
// run those coroutines through syncify. The class is made late: the first lookup of its name
// reaches the module's __getattr__, which calls make_class and so fills embeddings_class. C++
// callers go through em_invoker_embeddings_class, which sets off the same lookup when the handle
// is still empty.
pyrt::Lazy langchain_Embeddings{pyrt::optional::langchain_core, "embeddings.Embeddings"};
pyrt::Exported& core_syncify = vorn::core_lib::syncify_function;

constexpr const char* kClassName = "EMInvokerEmbeddings";
// Empty until make_class has run; em_invoker_embeddings_class tests it to see whether a lookup is
// needed.
pyrt::ClassRef embeddings_class;  // the class once made

py::list as_float_list(py::handle vector) {
  py::list out;
  // Converting through Python's float accepts integers and other number types, and raises for an
  // item that is not a number.
  for (py::handle x : py::reinterpret_borrow<py::iterable>(vector)) out.append(py::float_(py::reinterpret_borrow<py::object>(x)));
  return out;
}

void init(py::object self, py::object em_invoker) { self.attr("em_invoker") = em_invoker; }

pyrt::Task aembed_documents(py::object self, py::object texts) {
  pyrt::Held<py::list> batch(texts);
  // With nothing to embed, the invoker is not called at all.
  if (py::len(batch) == 0) co_return py::list();
  py::object call = self.attr("em_invoker").attr("invoke")(batch);
  py::object vectors = co_await pyrt::await_(std::move(call));
  py::list out;
  for (py::handle vector : vectors) out.append(as_float_list(vector));
  // Callers match vectors to texts by position, so two vectors for three texts must raise: a
  // shorter list would leave the pairing in doubt.
  if (py::len(out) != py::len(batch))
    throw py::value_error("The embedding invoker returned " + std::to_string(py::len(out)) + " vectors for " +
                          std::to_string(py::len(batch)) + " texts.");
  co_return out;
}

// The text is passed on bare, not inside a list, because an invoker answers a single text with a
// single vector, which is what as_float_list can convert.
pyrt::Task aembed_query(py::object self, py::object text) {
  py::object call = self.attr("em_invoker").attr("invoke")(text);
  py::object vector = co_await pyrt::await_(std::move(call));
  co_return as_float_list(vector);
}

// The coroutine is looked up on self, so a subclass that overrides aembed_documents changes this
// method too.
py::object embed_documents(py::object self, py::object texts) {
  return core_syncify()(self.attr("aembed_documents"))(texts);
}

py::object embed_query(py::object self, py::object text) { return core_syncify()(self.attr("aembed_query"))(text); }

py::object make_class(py::module_ m) {
  pyrt::ClassBuilder cls(m, kClassName,
                         "LangChain embeddings over an embedding-model invoker.\n\n"
                         "Documents are embedded with one ``invoke`` of the whole list, a query with one\n"
                         "``invoke`` of the text; vectors come back as lists of floats. The synchronous\n"
                         "methods run the coroutines to completion (also from inside a running loop).");
  // Asking for the base class is the step that needs LangChain, which is why it happens here and
  // not during module initialization.
  cls.base(langchain_Embeddings())
      .annotate("em_invoker", "BaseEMInvoker", "The invoker that embeds the texts.")
      .method("__init__", &init, py::kw_only(), pyrt::arg("em_invoker", "BaseEMInvoker"),
              py::doc("Embed through ``em_invoker`` (a BaseEMInvoker)."), pyrt::result_type{"None"})
      .method("aembed_documents", &aembed_documents, pyrt::arg("texts", "list[str]"),
              py::doc("One vector per text, in order (no call for an empty list).\n\n"
                      "Raises:\n"
                      "    ValueError: the invoker answered with another number of vectors."),
              pyrt::result_type{"list[list[float]]"})
      .method("aembed_query", &aembed_query, pyrt::arg("text", "str"), py::doc("The vector of one text."),
              pyrt::result_type{"list[float]"})
      .method("embed_documents", &embed_documents, pyrt::arg("texts", "list[str]"),
              py::doc("Synchronous ``aembed_documents``."), pyrt::result_type{"list[list[float]]"})
      .method("embed_query", &embed_query, pyrt::arg("text", "str"), py::doc("Synchronous ``aembed_query``."),
              pyrt::result_type{"list[float]"});
  return cls.finish(embeddings_class);
}

}  // namespace

py::handle vorn::inference::em_invoker_embeddings_class() {
  // Once the class exists, this is the whole call: no import and no attribute lookup.
  if (py::handle made = embeddings_class.get()) return made;
  // The module attribute makes the class (once) and binds it in the module.
  py::object made = pyrt::import("vorn_inference.em_invoker.langchain").attr(kClassName);
  // The lookup above normally ran make_class, whose finish filled the handle, so it is read a
  // second time.
  if (py::handle filled = embeddings_class.get()) return filled;
  // Bound without filling the handle: the bound class itself, kept once for
  // the life of the process.
  static py::handle bound = made.release();
  return bound;
}

PYRT_MODULE("vorn_inference.em_invoker.langchain", "Embedding invokers presented as LangChain embeddings.") {
  // The function below outlives this initializer, so it captures its own copy of the module object
  // instead of a reference to m.
  py::module_ module = m;
  pyrt::def(
      m, "__getattr__",
      [module](py::str name) -> py::object {
        // Python calls a module's __getattr__ only when the normal lookup fails, so once the class
        // is bound in the module this branch is no longer reached by attribute access.
        if (name.equal(py::str(kClassName))) return make_class(module);
        // Other names must end in AttributeError, since hasattr and getattr with a default rely on
        // that type.
        PyErr_Format(PyExc_AttributeError, "module 'vorn_inference.em_invoker.langchain' has no attribute %R",
                     name.ptr());
        throw py::error_already_set();
      },
      py::arg("name"), "The LangChain classes of the module, made on first access.");
  // set_exports would look the name up, making the class at import
  py::list all;
  // The name is listed before the class exists; a star import looks it up and thereby makes the
  // class.
  all.append(kClassName);
  m.attr("__all__") = all;
}
