// vorn_datastore.graph_data_store.utils.llama_index_em_invoker_adapter: an
// embedding-model invoker presented to LlamaIndex as its embedding model. The
// class is a record of the framework's embedding base, made when the module
// loads, so the module needs the framework.
#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/task.hpp"
#include "vorn_core/utils/imports.hpp"
#include "vorn_datastore/graph_data_store/utils/_support/sync_bridge.hpp"
#include "vorn_datastore/graph_data_store/utils/llama_index_em_invoker_adapter.hpp"
#include "vorn_inference/em_invoker/em_invoker.hpp"

namespace py = pybind11;
namespace t = pyrt::t;
namespace bridge = vorn::datastore::llama_index_bridge;
using vorn::datastore::graph_store::llama_index_em_adapter_class;

namespace {
namespace llama_index_em_invoker_adapter_unit {

// Lets LlamaIndex obtain embeddings from a wrapped embedding-model invoker. The asynchronous hooks
// share one function that passes its input to the invoker's `invoke` and returns the awaited
// answer. The synchronous text hooks run their asynchronous counterparts through the bridge, and
// the synchronous query hook goes through the synchronous text hook. The class is built on the
// framework's base while the module loads, after the package check, and is then stored in the
// shared handle that the constructor needs to find its base.
pyrt::Exported& inference_BaseEMInvoker = vorn::inference::base_em_invoker_class;
// Imported after the optional-package check of the module body.
pyrt::Lazy llama_BaseEmbedding{"llama_index.core.base.embeddings.base", "BaseEmbedding"};
pyrt::Lazy llama_DEFAULT_EMBED_BATCH_SIZE{"llama_index.core.constants", "DEFAULT_EMBED_BATCH_SIZE"};

// Collects all values in one dictionary and passes them to the framework base's `__init__`, which
// sets the fields. Nothing is stored on `self` here.
void init(py::object self, py::object em_invoker, py::object embed_batch_size, py::kwargs kwargs) {
  py::object model_name = em_invoker.attr("model_name");
  // The model name comes from the invoker alone. Without this test, a `model_name` among the
  // keywords would replace it in the loop below.
  if (kwargs.contains("model_name"))
    throw py::type_error("__init__() got multiple values for keyword argument 'model_name'");
  py::dict arguments;
  arguments["em_invoker"] = em_invoker;
  arguments["model_name"] = model_name;
  arguments["embed_batch_size"] = embed_batch_size;
  // `em_invoker` and `embed_batch_size` are named parameters, so Python never leaves them in
  // `kwargs`, and with `model_name` refused above this loop cannot overwrite the three entries
  // already set.
  for (auto item : kwargs) arguments[item.first] = item.second;
  pyrt::super_(llama_index_em_adapter_class(), self).attr("__init__")(**arguments);
}

// Ignores the class it is called on, so a subclass reports this same name unless it overrides the
// method.
py::str class_name(py::object) { return py::str("LlamaIndexEMInvokerAdapter"); }

// One invoke of the wrapped invoker, read at call time.
py::object invoke_call(py::handle self, py::handle input) {
  return pyrt::call_method(self.attr("em_invoker"), pyrt::name<"invoke">(), input);
}

// Registered for three hooks: one query, one text and a list of texts. The input is passed on
// untouched, so a list of 10 texts is one `invoke` with a list of 10, and the shape of the result
// is whatever the invoker returns for that input.
pyrt::Task aget_embedding(py::object self, py::object input) {
  py::object call = invoke_call(self, input);
  co_return co_await pyrt::await_(std::move(call));
}

// Queries take the path `_get_query_embedding`, `_get_text_embedding`, `_aget_text_embedding`,
// `invoke`. An override of either text hook therefore changes query vectors too, while
// `_aget_query_embedding` goes to the invoker directly.
py::object get_query_embedding(py::object self, py::object query) {
  return pyrt::call_method(self, pyrt::name<"_get_text_embedding">(), query);
}

// The bridge receives the bound method and its arguments separately, not a coroutine that has
// already been created.
py::object get_text_embedding(py::object self, py::object text) {
  return bridge::run_to_completion(self.attr("_aget_text_embedding"), py::make_tuple(text), py::dict());
}

// The one-element tuple holds the whole list, so ["a", "b"] reaches the asynchronous hook as its
// single `texts` argument and not as two arguments.
py::object get_text_embeddings(py::object self, py::object texts) {
  return bridge::run_to_completion(self.attr("_aget_text_embeddings"), py::make_tuple(texts), py::dict());
}

PYRT_MODULE("vorn_datastore.graph_data_store.utils.llama_index_em_invoker_adapter",
            "An embedding-model invoker presented to LlamaIndex as its embedding model.") {
  // Imported for the effect of failing early: if either module cannot be imported, loading stops
  // here instead of at the first synchronous embedding.
  py::module_::import("asyncio");
  py::module_::import("nest_asyncio");
  // Has to come before the first use of a lazy framework name, which is the batch size on the next
  // line; otherwise a missing framework would surface as that name's import failure.
  vorn::core_lib::check_optional_packages(py::str("llama_index"), py::str("kg"));
  // Read once at load and used as the default of `embed_batch_size`, so a later change of the
  // framework's constant does not reach this signature.
  py::object default_batch_size = py::reinterpret_borrow<py::object>(llama_DEFAULT_EMBED_BATCH_SIZE());
  pyrt::RecordBuilder cls(m, "LlamaIndexEMInvokerAdapter",
                          "The framework's embedding model over an embedding-model invoker: every\n"
                          "embedding is one ``invoke`` of the invoker, whose answer comes back unconverted.\n"
                          "The synchronous hooks run the asynchronous ones to completion, on the running\n"
                          "loop (made re-entrant) or, with none in the thread, through ``asyncio.run``.");
  // The base is resolved here, which imports the framework. The invoker field is required and
  // marked as excluded, so pydantic leaves the live invoker out of a dumped model.
  // `&aget_embedding` appears three times below on purpose; a change to it affects all three
  // asynchronous hooks.
  cls.base(llama_BaseEmbedding())
      .field("em_invoker", py::reinterpret_borrow<py::object>(inference_BaseEMInvoker()), pyrt::RecordBuilder::required(),
             "The underlying EM invoker instance", {{"exclude", py::bool_(true)}})
      .method("__init__", &init, pyrt::arg("em_invoker", "BaseEMInvoker"),
              pyrt::arg("embed_batch_size", "int") = default_batch_size, pyrt::arg("kwargs", "Any"),
              py::doc("Embed through ``em_invoker``, whose ``model_name`` becomes the model's; further\n"
                      "keyword arguments reach the framework's base.\n\n"
                      "Raises:\n    TypeError: ``model_name`` among the keyword arguments."),
              pyrt::result_type{"None"})
      .classmethod("class_name", &class_name, py::doc("The name the framework knows this model by."),
                   pyrt::result_type{"str"})
      .method("_get_query_embedding", &get_query_embedding, pyrt::arg("query", "str"),
              py::doc("The query's vector, through the synchronous text hook."), pyrt::result_type{"Embedding"})
      .method("_aget_query_embedding", &aget_embedding, pyrt::arg("query", "str"),
              py::doc("The invoker's vector of ``query``, as it answered."), pyrt::result_type{"Embedding"})
      .method("_get_text_embedding", &get_text_embedding, pyrt::arg("text", "str"),
              py::doc("The text's vector, the asynchronous hook run to completion."), pyrt::result_type{"Embedding"})
      .method("_aget_text_embedding", &aget_embedding, pyrt::arg("text", "str"),
              py::doc("The invoker's vector of ``text``, as it answered."), pyrt::result_type{"Embedding"})
      .method("_get_text_embeddings", &get_text_embeddings, pyrt::arg("texts", "list[str]"),
              py::doc("The texts' vectors, the asynchronous hook run to completion."),
              pyrt::result_type{"list[Embedding]"})
      .method("_aget_text_embeddings", &aget_embedding, pyrt::arg("texts", "list[str]"),
              py::doc("The invoker's vectors of all ``texts``, from one call, as it answered."),
              pyrt::result_type{"list[Embedding]"});
  // The constructor looks its base up through this handle, so it must be set before the first
  // adapter is created.
  llama_index_em_adapter_class.set(cls.finish());
  pyrt::set_exports(m, {"LlamaIndexEMInvokerAdapter"});
}

}  // namespace llama_index_em_invoker_adapter_unit
}  // namespace
