// vorn_datastore.core.capabilities.vector_capability: the vector capability
// base. It holds the embedding-model invoker; a text retrieval embeds the
// query (with retries) and searches by vector through the back end's hook.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "vorn_datastore/core/capabilities/not_implemented.hpp"

namespace py = pybind11;
using vorn_capabilities::not_implemented;
using O = py::object;

namespace {

pyrt::Lazy base_DataStoreCapability{"vorn_datastore.core.capabilities.data_store_capability",
                                    "DataStoreCapability"};
pyrt::Lazy tracing_SpanOperation{"vorn_datastore.observability.tracing", "SpanOperation"};
pyrt::Lazy core_retry{"vorn_core.utils.retry", "retry"};
pyrt::Lazy core_RetryConfig{"vorn_core.utils", "RetryConfig"};
pyrt::Lazy core_DebugInfo{"vorn_core.exceptions", "DebugInfo"};
pyrt::Lazy errors_EmbeddingInvocationError{"vorn_datastore.exceptions", "EmbeddingInvocationError"};
pyrt::Lazy functools_partial{"functools", "partial"};

constexpr int kMaxRetries = 3;
constexpr double kBaseDelay = 0.5;
constexpr double kMaxDelay = 5.0;

struct Bodies {
  py::handle run_retrieve;
  py::handle run_retrieve_by_vector;
  py::handle embed_query;
};
Bodies bodies;

// --- construction ----------------------------------------------------------------------

void init(py::object self, py::object em_invoker, py::object encryption, py::object default_batch_size) {
  base_DataStoreCapability().attr("__init__")(self, py::arg("encryption") = encryption,
                                              py::arg("default_batch_size") = default_batch_size);
  self.attr("_em_invoker") = em_invoker;
}

py::object em_invoker(py::object self) { return self.attr("_em_invoker"); }

// --- query embedding with retry ----------------------------------------------------------

pyrt::Task invoke_with_retry(py::object, py::object invoke_func) {
  py::module_ builtins = py::module_::import("builtins");
  py::object retried =
      py::make_tuple(builtins.attr("TimeoutError"), builtins.attr("ConnectionError"), builtins.attr("RuntimeError"));
  py::object config = core_RetryConfig()(py::arg("max_retries") = kMaxRetries, py::arg("base_delay") = kBaseDelay,
                                         py::arg("max_delay") = kMaxDelay, py::arg("retry_on_exceptions") = retried);
  py::object result;
  py::object caught;
  try {
    result = co_await pyrt::await_(core_retry()(invoke_func, py::arg("retry_config") = config));
  } catch (py::error_already_set& error) {
    // Cancellation and exit requests pass unchanged; ordinary errors are
    // wrapped below (no await inside a catch block).
    if (!error.matches(PyExc_Exception)) throw;
    caught = error.value();
  }
  if (!caught) co_return result;
  std::string text = py::str(caught).cast<std::string>();
  py::object info = core_DebugInfo()(py::arg("class_name") = "EmbeddingInvocationError",
                                     py::arg("error_type") = pyrt::type_name(caught),
                                     py::arg("original_message") = text);
  py::object wrapped = errors_EmbeddingInvocationError()("Embedding invocation failed after retries: " + text,
                                                         py::arg("debug_info") = info);
  pyrt::raise_from(wrapped, caught);
  co_return py::none();
}

// One embedding request for the query, reading the invoker at call time.
py::object embed_query(py::object self, py::object query) {
  return self.attr("em_invoker").attr("invoke")(query);
}

// --- retrieval ---------------------------------------------------------------------------

pyrt::Task default_retrieve(py::object self, py::object query, py::object filters, py::object options,
                            py::kwargs kwargs) {
  py::object call = functools_partial()(bodies.embed_query, self, query);
  py::object vector = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_invoke_with_retry">(), call));
  py::object chunks = co_await pyrt::await_(self.attr("_retrieve_by_vector")(
      vector, py::arg("filters") = filters, py::arg("options") = options, **kwargs));
  co_return chunks;
}

void validate(py::handle self, py::handle filters, py::handle options, const char* operation) {
  py::object features = self.attr(pyrt::name<"query_features">());
  static py::handle operation_kw = py::make_tuple("operation").release();
  pyrt::call_kw(features.attr("validate_query_inputs"), operation_kw, filters, options, py::str(operation));
}

pyrt::Task run_retrieve(py::object self, py::object query, py::object filters, py::object options,
                        py::object kwargs) {
  validate(self, filters, options, "retrieve");
  py::dict extra = py::reinterpret_borrow<py::dict>(kwargs);
  py::object chunks = co_await pyrt::await_(
      self.attr("_retrieve")(query, py::arg("filters") = filters, py::arg("options") = options, **extra));
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

pyrt::Task run_retrieve_by_vector(py::object self, py::object vector, py::object filters, py::object options,
                                  py::object kwargs) {
  validate(self, filters, options, "retrieve_by_vector");
  py::dict extra = py::reinterpret_borrow<py::dict>(kwargs);
  py::object chunks = co_await pyrt::await_(self.attr("_retrieve_by_vector")(vector, filters, options, **extra));
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

pyrt::Task retrieve(py::object self, py::object query, py::object filters, py::object options, py::kwargs kwargs) {
  py::object body = functools_partial()(bodies.run_retrieve, self, query, filters, options, kwargs);
  py::object result = co_await pyrt::await_(self.attr("_run_observed_operation")(
      tracing_SpanOperation().attr("RETRIEVE"), body, py::arg("filters") = filters, py::arg("options") = options));
  co_return result;
}

pyrt::Task retrieve_by_vector(py::object self, py::object vector, py::object filters, py::object options,
                              py::kwargs kwargs) {
  py::object body = functools_partial()(bodies.run_retrieve_by_vector, self, vector, filters, options, kwargs);
  py::object result = co_await pyrt::await_(
      self.attr("_run_observed_operation")(tracing_SpanOperation().attr("RETRIEVE_BY_VECTOR"), body,
                                           py::arg("filters") = filters, py::arg("options") = options));
  co_return result;
}

}  // namespace

PYRT_MODULE("vorn_datastore.core.capabilities.vector_capability", "The vector capability base.") {
  const py::object none = py::none();
  py::module_ builtins = py::module_::import("builtins");
  m.attr("DEFAULT_RETRY_MAX_RETRIES") = kMaxRetries;
  m.attr("DEFAULT_RETRY_BASE_DELAY") = kBaseDelay;
  m.attr("DEFAULT_RETRY_MAX_DELAY") = kMaxDelay;
  m.attr("DEFAULT_RETRY_EXCEPTIONS") =
      py::make_tuple(builtins.attr("TimeoutError"), builtins.attr("ConnectionError"), builtins.attr("RuntimeError"));

  bodies.run_retrieve = pyrt::native_function("run_retrieve", &run_retrieve, py::arg("self"), py::arg("query"),
                                              py::arg("filters"), py::arg("options"), py::arg("kwargs"))
                            .release();
  bodies.run_retrieve_by_vector =
      pyrt::native_function("run_retrieve_by_vector", &run_retrieve_by_vector, py::arg("self"), py::arg("vector"),
                            py::arg("filters"), py::arg("options"), py::arg("kwargs"))
          .release();
  bodies.embed_query =
      pyrt::native_function("embed_query", &embed_query, py::arg("self"), py::arg("query")).release();

  py::module_ tracing = py::module_::import("vorn_datastore.observability.tracing");
  pyrt::ClassBuilder cls(m, "BaseVectorCapability",
                         "Base of every vector capability: chunks stored with embedding vectors and\n"
                         "found by similarity to a query text or a query vector.\n\n"
                         "Back ends implement ``_create_from_vector``, ``_retrieve_by_vector`` and\n"
                         "``ensure_index`` (and ``_update``, ``_delete``, ``_clear``); the default\n"
                         "``_retrieve`` embeds the query text with the capability's invoker (retrying\n"
                         "transient faults) and searches by vector.");
  cls.base(base_DataStoreCapability())
      .abc()
      .attr("_observability_capability", tracing.attr("SpanCapability").attr("VECTOR"))
      .method("__init__", &init, py::arg("em_invoker"), py::arg("encryption") = none,
              py::arg("default_batch_size") = none,
              "Keep the embedding-model invoker (unchanged), the optional field-encryption\n"
              "capability and the optional default batch size (above 0).")
      .property("em_invoker", &em_invoker, "The embedding-model invoker given at construction.")
      .abstract_method_body("_create_from_vector", &not_implemented<O, py::kwargs>, py::arg("chunk_vectors"),
                            py::doc("Back-end storage of one batch of (chunk, vector) pairs; chunks already in\n"
                                    "stored form, vectors never encrypted."))
      .method("_retrieve", &default_retrieve, py::arg("query"), py::arg("filters") = none,
              py::arg("options") = none,
              "Default text search: embed ``query`` (with retries) and await\n"
              "``_retrieve_by_vector``; the chunks come back as stored.")
      .abstract_method_body("_retrieve_by_vector", &not_implemented<O, O, O, py::kwargs>, py::arg("vector"),
                            py::arg("filters") = none, py::arg("options") = none,
                            py::doc("Back-end similarity search: the stored chunks nearest ``vector`` that match\n"
                                    "the filters, in the engine's order."))
      .abstract_method_body("ensure_index", &not_implemented<py::kwargs>,
                            py::doc("Make sure the engine structure holding the vectors exists; an existing one\n"
                                    "is left unchanged."))
      .method("retrieve", &retrieve, py::arg("query"), py::arg("filters") = none, py::arg("options") = none,
              "Check filters and options against the query features, await ``_retrieve`` with\n"
              "the query text and return its chunks decrypted, inside one span.")
      .method("retrieve_by_vector", &retrieve_by_vector, py::arg("vector"), py::arg("filters") = none,
              py::arg("options") = none,
              "Check filters and options, await ``_retrieve_by_vector`` with the vector and\n"
              "return its chunks decrypted, inside one span.")
      .method("_invoke_with_retry", &invoke_with_retry, py::arg("invoke_func"),
              "Await ``invoke_func()`` under the embedding retry policy; an ordinary error\n"
              "that remains becomes EmbeddingInvocationError, chained to it.");
  cls.finish();
}
