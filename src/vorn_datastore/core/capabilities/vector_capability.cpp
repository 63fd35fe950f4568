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
#include "pyrt/text.hpp"
#include "vorn_datastore/core/capabilities/_support/batch_size_cell.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"

namespace py = pybind11;
using vorn::datastore::capabilities::not_implemented;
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
pyrt::Lazy core_Chunk{"vorn_core.schema", "Chunk"};

constexpr int kMaxRetries = 3;
constexpr double kBaseDelay = 0.5;
constexpr double kMaxDelay = 5.0;

struct Bodies {
  py::handle run_retrieve;
  py::handle run_retrieve_by_vector;
  py::handle embed_query;
  py::handle run_batches;
};
Bodies bodies;

// --- construction ----------------------------------------------------------------------

pyrt::ClassRef vector_class;

void init(py::object self, py::object em_invoker, py::object encryption, py::object default_batch_size) {
  // the next __init__ in the instance's order (a mixin's, when one sits between)
  static py::handle names = py::make_tuple("encryption", "default_batch_size").release();
  pyrt::call_kw(pyrt::super_(vector_class, self).attr(pyrt::name<"__init__">()), names, encryption,
                default_batch_size);
  self.attr("_em_invoker") = em_invoker;
}

py::object em_invoker(py::object self) { return self.attr("_em_invoker"); }

// --- query embedding with retry ----------------------------------------------------------

pyrt::Task invoke_with_retry(py::object, py::object invoke_func) {
  py::module_ builtins = py::module_::import("builtins");
  pyrt::Held<> retried =
      py::make_tuple(builtins.attr("TimeoutError"), builtins.attr("ConnectionError"), builtins.attr("RuntimeError"));
  pyrt::Held<> config = core_RetryConfig()(py::arg("max_retries") = kMaxRetries, py::arg("base_delay") = kBaseDelay,
                                         py::arg("max_delay") = kMaxDelay, py::arg("retry_on_exceptions") = retried);
  pyrt::Held<> result;
  pyrt::Held<> caught;
  try {
    py::object pending_72 = core_retry()(invoke_func, py::arg("retry_config") = config);
    result = co_await pyrt::await_(std::move(pending_72));
  } catch (py::error_already_set& error) {
    // Cancellation and exit requests pass unchanged; ordinary errors are
    // wrapped below (no await inside a catch block).
    if (!error.matches(PyExc_Exception)) throw;
    caught = error.value();
  }
  if (!caught) co_return result;
  std::string text = pyrt::shown(caught);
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
  pyrt::Held<> call = functools_partial()(bodies.embed_query, self, query);
  py::object pending_101 = pyrt::call_method(self, pyrt::name<"_invoke_with_retry">(), call);
  pyrt::Held<> output = co_await pyrt::await_(std::move(pending_101));
  // One text gives one vector: a bare vector or a one-element list of one,
  // as for chunk creation and update re-embedding.
  pyrt::Held<> normalized =
      pyrt::call_method(self, pyrt::name<"_normalize_invoker_vectors">(), output, py::int_(1));
  pyrt::Held<> vector = normalized[py::int_(0)];
  py::object pending_108 = self.attr("_retrieve_by_vector")( vector, py::arg("filters") = filters, py::arg("options") = options, **kwargs);
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(pending_108));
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
  pyrt::Held<py::dict> extra = py::reinterpret_borrow<py::dict>(kwargs);
  py::object pending_123 = self.attr("_retrieve")(query, py::arg("filters") = filters, py::arg("options") = options, **extra);
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(pending_123));
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

pyrt::Task run_retrieve_by_vector(py::object self, py::object vector, py::object filters, py::object options,
                                  py::object kwargs) {
  validate(self, filters, options, "retrieve_by_vector");
  pyrt::Held<py::dict> extra = py::reinterpret_borrow<py::dict>(kwargs);
  py::object pending_132 = self.attr("_retrieve_by_vector")(vector, filters, options, **extra);
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(pending_132));
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

pyrt::Task retrieve(py::object self, py::object query, py::object filters, py::object options, py::kwargs kwargs) {
  pyrt::Held<> body = functools_partial()(bodies.run_retrieve, self, query, filters, options, kwargs);
  py::object pending_139 = self.attr("_run_observed_operation")( tracing_SpanOperation().attr("RETRIEVE"), body, py::arg("filters") = filters, py::arg("options") = options);
  pyrt::Held<> result = co_await pyrt::await_(std::move(pending_139));
  co_return result;
}

pyrt::Task retrieve_by_vector(py::object self, py::object vector, py::object filters, py::object options,
                              py::kwargs kwargs) {
  pyrt::Held<> body = functools_partial()(bodies.run_retrieve_by_vector, self, vector, filters, options, kwargs);
  py::object pending_147 = self.attr("_run_observed_operation")(tracing_SpanOperation().attr("RETRIEVE_BY_VECTOR"), body, py::arg("filters") = filters, py::arg("options") = options);
  pyrt::Held<> result = co_await pyrt::await_(std::move(pending_147));
  co_return result;
}


// --- embedder-output checks ----------------------------------------------------------------

bool is_numeric_vector(py::object values) {
  if (!PyList_Check(values.ptr())) return false;
  const Py_ssize_t size = PyList_GET_SIZE(values.ptr());
  if (size == 0) return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GET_ITEM(values.ptr(), i);
    if (!PyLong_Check(item) && !PyFloat_Check(item)) return false;
  }
  return true;
}

py::list normalize_single_chunk_vectors(py::object vectors) {
  py::list result;
  if (is_numeric_vector(vectors)) {
    result.append(vectors);
    return result;
  }
  const Py_ssize_t count = py::len(vectors);
  if (count == 1) {
    py::object first = vectors[py::int_(0)];
    if (is_numeric_vector(first)) {
      result.append(first);
      return result;
    }
  }
  constexpr const char* hint =
      " Ensure the embedder returns either a single vector [0.1, 0.2, ...] or a single-element list "
      "[[0.1, 0.2, ...]].";
  if (count == 0)
    throw py::value_error(std::string("Expected 1 vector for a single chunk, but got empty list.") + hint);
  py::object first = vectors[py::int_(0)];
  if (PyList_Check(first.ptr()))
    throw py::value_error("Expected 1 vector for a single chunk, but got " + std::to_string(count) + " vectors." +
                          hint);
  throw py::value_error(
      "Expected a numeric vector [0.1, 0.2, ...] or list of vectors for 1 chunk, but got invalid structure: " +
      pyrt::type_name(first) + ".");
}

py::list normalize_multi_chunk_vectors(py::object vectors, py::object chunk_count) {
  const std::string expected = pyrt::shown(chunk_count);
  if (is_numeric_vector(vectors))
    throw py::value_error("Expected " + expected +
                          " vectors, got one numeric vector. Ensure batched embeddings return one vector per chunk.");
  py::list normalized;
  for (py::handle element : vectors) {
    py::object item = py::reinterpret_borrow<py::object>(element);
    if (!is_numeric_vector(item))
      throw py::value_error("Expected " + expected + " numeric vectors, got invalid vector element " +
                            pyrt::type_name(item) +
                            ". Ensure batched embeddings return one numeric vector per chunk.");
    normalized.append(item);
  }
  if (!py::int_(py::len(normalized)).equal(chunk_count))
    throw py::value_error("Expected " + expected + " vectors, got " + std::to_string(py::len(vectors)) + ".");
  return normalized;
}

py::list normalize_invoker_vectors(py::object vectors, py::object chunk_count) {
  if (chunk_count.equal(py::int_(0))) return py::list();
  if (!PyList_Check(vectors.ptr()))
    throw py::value_error("Expected list of " + pyrt::shown(chunk_count) + " vectors, got " +
                          pyrt::type_name(vectors) + ".");
  if (chunk_count.equal(py::int_(1))) return normalize_single_chunk_vectors(vectors);
  return normalize_multi_chunk_vectors(vectors, chunk_count);
}

// --- creation ---------------------------------------------------------------------------------

// The encryption capability when it is present and enabled, else None.
py::object active_encryption(py::handle self) {
  py::object encryption = self.attr(pyrt::name<"_encryption">());
  if (encryption.is_none() || !pyrt::truth(encryption.attr(pyrt::name<"is_enabled">()))) return py::none();
  return encryption;
}

// Pairs of (chunks[i], vectors[i]); both lists have one entry per chunk.
py::list pair_up(py::handle chunks, py::handle vectors) {
  const size_t count = py::len(chunks);
  if (py::len(vectors) != count) throw py::value_error("Chunks and vectors differ in number.");
  py::list pairs;
  for (size_t i = 0; i < count; ++i)
    pairs.append(py::make_tuple(chunks[py::int_(i)], vectors[py::int_(i)]));
  return pairs;
}

// Embeds one batch (one request, plaintext content), checks the output into
// one vector per chunk, then encrypts the chunks when encryption is on; both
// paths accept the same embedder output.
pyrt::Task create_with_vectors(py::object self, py::object chunks, py::kwargs kwargs) {
  pyrt::Held<py::list> texts;
  for (py::handle chunk : chunks) texts.append(pyrt::str_of(chunk.attr("content")));
  py::object pending_247 = self.attr("em_invoker").attr("invoke")(texts);
  pyrt::Held<> output = co_await pyrt::await_(std::move(pending_247));
  pyrt::Held<> vectors =
      pyrt::call_method(self, pyrt::name<"_normalize_invoker_vectors">(), output, py::int_(py::len(chunks)));
  pyrt::Held<> encryption = active_encryption(self);
  pyrt::Held<> stored = encryption.is_none() ? chunks : encryption.attr("encrypt_chunks")(chunks);
  pyrt::Held<py::list> chunk_vectors = pair_up(stored, vectors);
  py::object pending_254 = self.attr("_create_from_vector")(chunk_vectors, **kwargs);
  co_await pyrt::await_(std::move(pending_254));
  co_return py::none();
}

pyrt::Task create_from_vector_with_encryption(py::object self, py::object chunk_vectors, py::kwargs kwargs) {
  pyrt::Held<> encryption = active_encryption(self);
  pyrt::Held<> batch = chunk_vectors;
  if (!encryption.is_none()) {
    pyrt::Held<py::list> chunks;
    pyrt::Held<py::list> vectors;
    for (py::handle pair : chunk_vectors) {
      pyrt::Held<> items = py::reinterpret_steal<py::object>(PySequence_Tuple(pair.ptr()));
      if (!items) throw py::error_already_set();
      if (py::len(items) != 2)
        throw py::value_error("Expected a (chunk, vector) pair, got " + std::to_string(py::len(items)) +
                              " members.");
      chunks.append(items[py::int_(0)]);
      vectors.append(items[py::int_(1)]);
    }
    batch = pair_up(encryption.attr("encrypt_chunks")(chunks), vectors);
  }
  py::object pending_276 = self.attr("_create_from_vector")(batch, **kwargs);
  co_await pyrt::await_(std::move(pending_276));
  co_return py::none();
}


// Resolves the batch size into `cell`, then runs the batches through `step`.
pyrt::Task run_batches(py::object self, py::object items, py::object batch_size, py::object step_name,
                       py::object kwargs, py::object cell) {
  pyrt::Held<> resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  cell[py::int_(0)] = resolved;
  pyrt::Held<py::dict> extra = py::reinterpret_borrow<py::dict>(kwargs);
  pyrt::Held<> step = functools_partial()(self.attr(step_name), **extra);
  py::object pending_289 = pyrt::call_method(self, pyrt::name<"_run_batched">(), items, resolved, step);
  co_await pyrt::await_(std::move(pending_289));
  co_return py::none();
}

pyrt::Task observed_batches(py::object self, py::object operation, py::object items, py::object batch_size,
                            const char* step_name, py::object kwargs) {
  auto batch = vorn::datastore::capabilities::batch_size_cell();
  pyrt::Held<py::list> cell = batch.cell;
  pyrt::Held<> getter = batch.getter;
  py::handle partial = functools_partial();
  pyrt::Held<> body = partial(bodies.run_batches, self, items, batch_size, py::str(step_name), kwargs, cell);
  py::object pending_301 = self.attr("_run_observed_operation")(operation, body, py::arg("input_count") = py::len(items), py::arg("batch_size") = getter);
  co_await pyrt::await_(std::move(pending_301));
  co_return py::none();
}

py::list chunk_list(py::handle data) {
  const int single = PyObject_IsInstance(data.ptr(), core_Chunk().ptr());
  if (single < 0) throw py::error_already_set();
  if (single) {
    py::list one;
    one.append(data);
    return one;
  }
  py::object items = py::reinterpret_steal<py::object>(PySequence_List(data.ptr()));
  if (!items) throw py::error_already_set();
  return py::reinterpret_borrow<py::list>(items);
}

pyrt::Task create(py::object self, py::object data, py::object batch_size, py::kwargs kwargs) {
  pyrt::Held<py::list> chunks = chunk_list(data);
  if (py::len(chunks) == 0) co_return py::none();
  co_await observed_batches(self, tracing_SpanOperation().attr("CREATE"), chunks, batch_size,
                            "_create_with_vectors", kwargs);
  co_return py::none();
}

pyrt::Task create_from_vector(py::object self, py::object chunk_vectors, py::object batch_size, py::kwargs kwargs) {
  if (chunk_vectors.is_none() || py::len(chunk_vectors) == 0) co_return py::none();
  co_await observed_batches(self, tracing_SpanOperation().attr("CREATE_FROM_VECTOR"), chunk_vectors, batch_size,
                            "_create_from_vector_with_encryption", kwargs);
  co_return py::none();
}

// --- update re-embedding ------------------------------------------------------------------------

py::object decrypted_content_for_embedding(py::object self, py::object content) {
  py::object encryption = active_encryption(self);
  py::object text = pyrt::str_of(content);
  if (!encryption.is_none()) {
    py::object fields = encryption.attr("encryption_config");
    if (fields.contains("content")) return encryption.attr("decrypt_field")(text);
  }
  return text;
}

pyrt::Task generate_refreshed_vector(py::object self, py::object update_values) {
  if (update_values.contains("vector") || !update_values.contains("content")) co_return py::none();
  pyrt::Held<> content = update_values[py::str("content")];
  if (content.is_none()) co_return py::none();
  pyrt::Held<> text = pyrt::call_method(self, pyrt::name<"_get_decrypted_content_for_embedding">(), content);
  if (!pyrt::truth(text.attr("strip")())) co_return py::none();
  py::object pending_352 = self.attr("em_invoker").attr("invoke")(text);
  pyrt::Held<> raw = co_await pyrt::await_(std::move(pending_352));
  py::object normalized = pyrt::call_method(self, pyrt::name<"_normalize_invoker_vectors">(), raw, py::int_(1));
  py::object vector = normalized[py::int_(0)];
  co_return vector;
}

pyrt::Task prepare_update_values(py::object self, py::object update_values) {
  pyrt::Held<py::dict> prepared;
  for (py::handle key : update_values) prepared[key] = update_values[key];
  py::object pending_363 = pyrt::call_method(self, pyrt::name<"_generate_refreshed_vector">(), prepared);
  pyrt::Held<> refreshed =
      co_await pyrt::await_(std::move(pending_363));
  if (!refreshed.is_none() && !prepared.contains("vector")) prepared["vector"] = refreshed;
  co_return prepared;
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

  bodies.run_batches = pyrt::native_function("run_batches", &run_batches, py::arg("self"), py::arg("items"),
                                             py::arg("batch_size"), py::arg("step_name"), py::arg("kwargs"),
                                             py::arg("cell"))
                           .release();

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
              "Default text search: embed ``query`` (with retries), take the one vector of\n"
              "the output (a bare vector or a one-element list of one, else ValueError) and\n"
              "await ``_retrieve_by_vector``; the chunks come back as stored.")
      .abstract_method_body("_retrieve_by_vector", &not_implemented<O, O, O, py::kwargs>, py::arg("vector"),
                            py::arg("filters") = none, py::arg("options") = none,
                            py::doc("Back-end similarity search: the stored chunks nearest ``vector`` that match\n"
                                    "the filters, in the engine's order."))
      .abstract_method_body("ensure_index", &not_implemented<py::kwargs>,
                            py::doc("Make sure the engine structure holding the vectors exists; an existing one\n"
                                    "is left unchanged."))
      .method("create", &create, py::arg("data"), py::arg("batch_size") = none,
              "Embed and store one chunk or an iterable of chunks, in batches (one embedding\n"
              "request per batch, from the plaintext content), each encrypted and handed to\n"
              "``_create_from_vector`` inside one span. Nothing to store returns at once.")
      .method("retrieve", &retrieve, py::arg("query"), py::arg("filters") = none, py::arg("options") = none,
              "Check filters and options against the query features, await ``_retrieve`` with\n"
              "the query text and return its chunks decrypted, inside one span.")
      .method("retrieve_by_vector", &retrieve_by_vector, py::arg("vector"), py::arg("filters") = none,
              py::arg("options") = none,
              "Check filters and options, await ``_retrieve_by_vector`` with the vector and\n"
              "return its chunks decrypted, inside one span.")
      .method("create_from_vector", &create_from_vector, py::arg("chunk_vectors"), py::arg("batch_size") = none,
              "Store (chunk, vector) pairs with the caller's vectors, in batches, each\n"
              "encrypted and handed to ``_create_from_vector`` inside one span.")
      .method("_prepare_update_values", &prepare_update_values, py::arg("update_values"),
              "A copy of the update values with the vector of new content added under\n"
              "\"vector\" (unless the values carry a vector of their own).")
      .method("_generate_refreshed_vector", &generate_refreshed_vector, py::arg("update_values"),
              "The vector of the plaintext of new, non-blank content, or None when there is\n"
              "no content or a vector is given.")
      .method("_create_with_vectors", &create_with_vectors, py::arg("chunks"),
              "Embed one batch (one request), check the output into one vector per chunk and\n"
              "hand the pairs, chunks encrypted when encryption is on, to ``_create_from_vector``.")
      .staticmethod("_normalize_invoker_vectors", &normalize_invoker_vectors, py::arg("vectors"),
                    py::arg("chunk_count"),
                    "Exactly one vector per chunk from the embedder's output, or ValueError.")
      .staticmethod("_normalize_single_chunk_vectors", &normalize_single_chunk_vectors, py::arg("vectors"),
                    "A bare numeric vector or a one-element list of one, as a one-element list.")
      .staticmethod("_normalize_multi_chunk_vectors", &normalize_multi_chunk_vectors, py::arg("vectors"),
                    py::arg("chunk_count"), "A list of exactly ``chunk_count`` numeric vectors.")
      .staticmethod("_is_numeric_vector", &is_numeric_vector, py::arg("values"),
                    "Whether ``values`` is a non-empty list of ints and floats.")
      .method("_create_from_vector_with_encryption", &create_from_vector_with_encryption, py::arg("chunk_vectors"),
              "Encrypt the chunks of one batch of pairs (when encryption is on) and hand the\n"
              "pairs to ``_create_from_vector``.")
      .method("_get_decrypted_content_for_embedding", &decrypted_content_for_embedding, py::arg("content"),
              "The text to embed for update content: decrypted when content is an encrypted field.")
      .method("_invoke_with_retry", &invoke_with_retry, py::arg("invoke_func"),
              "Await ``invoke_func()`` under the embedding retry policy; an ordinary error\n"
              "that remains becomes EmbeddingInvocationError, chained to it.");
  cls.finish(vector_class);
}
