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
#include "vorn_datastore/core/capabilities/vector_capability.hpp"
#include "vorn_datastore/core/capabilities/_support/operation.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/exceptions.hpp"
#include "vorn_core/utils/retry.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace caps = vorn::datastore::capabilities;
using caps::not_implemented;
using caps::Operation;
using caps::SpanFacts;
using pyrt::arg;
using O = py::object;

namespace {

// Stores chunks with embedding vectors and finds them again by query text or query vector, leaving
// storage and search to back-end hooks. A public call opens an observed operation around a run_
// function, which resolves the batch size or checks the query and then reaches the steps by their
// Python names on self, so that a subclass can replace them. Embedder output is normalized to one
// vector per chunk before it reaches a hook. Embedding reads plaintext, so encryption follows it
// on the way in, and decryption follows the hook on the way out.
pyrt::Exported& core_RetryConfig = vorn::core_lib::retry_config_class;
using vorn::datastore::handles::core_DebugInfo;
pyrt::Exported& errors_EmbeddingInvocationError = vorn::datastore::errors::embedding_invocation_error_class;

// These three values feed both the retry policy in invoke_with_retry and the module's
// DEFAULT_RETRY_ attributes. The policy reads the C++ constants, so rebinding the Python
// attributes does not change it.
constexpr int kMaxRetries = 3;
constexpr double kBaseDelay = 0.5;
constexpr double kMaxDelay = 5.0;

// Declared types, as the stub writes them.
using namespace vorn::datastore::capabilities::declared;
constexpr const char* kPairs = "list[tuple[Chunk, Vector]]";

// Both handles are empty until the module body fills them from the finished class. run_create and
// run_create_from_vector pass them to run_batches together with the step's name and its C++
// function.
py::handle own_create_step;              // BaseVectorCapability._create_with_vectors
py::handle own_create_from_vector_step;  // BaseVectorCapability._create_from_vector_with_encryption

// --- construction ----------------------------------------------------------------------

pyrt::Exported& vector_class = vorn::datastore::capabilities::vector_capability_base;

void init(py::object self, py::object em_invoker, py::object encryption, py::object default_batch_size) {
  // the next __init__ in the instance's order (a mixin's, when one sits between)
  static py::handle names = py::make_tuple("encryption", "default_batch_size").release();
  // The names label the trailing arguments by position, so encryption and default_batch_size must
  // keep the order of the names tuple. That tuple is built once and its reference is released, so
  // it stays alive for later constructions.
  pyrt::call_kw(pyrt::super_(vector_class, self).attr(pyrt::name<"__init__">()), names, encryption,
                default_batch_size);
  // The invoker is not passed up the chain; it is kept here, and the embedding code reads it back
  // through the em_invoker property.
  self.attr("_em_invoker") = em_invoker;
}

py::object em_invoker(py::object self) { return self.attr("_em_invoker"); }

// --- query embedding with retry ----------------------------------------------------------

pyrt::Task invoke_with_retry(py::object, py::object invoke_func) {
  pyrt::Held<py::module_> builtins = py::module_::import("builtins");
  // Only these three types are named to the policy as worth another attempt. The same tuple is
  // published as DEFAULT_RETRY_EXCEPTIONS, so a change belongs in both places.
  pyrt::Held<> retried =
      py::make_tuple(builtins.attr("TimeoutError"), builtins.attr("ConnectionError"), builtins.attr("RuntimeError"));
  pyrt::Held<> config = core_RetryConfig()(py::arg("max_retries") = kMaxRetries, py::arg("base_delay") = kBaseDelay,
                                         py::arg("max_delay") = kMaxDelay, py::arg("retry_on_exceptions") = retried);
  pyrt::Held<> result;
  // Stays null unless the call fails with an ordinary error, which is how the code after the try
  // block tells the two outcomes apart.
  pyrt::Held<> caught;
  try {
    // The policy gets the callable and not an awaitable, because a coroutine can be awaited only
    // once and each new attempt needs its own.
    result = co_await vorn::core_lib::retry(invoke_func, config);
  } catch (py::error_already_set& error) {
    // Cancellation and exit requests pass unchanged; ordinary errors are
    // wrapped below (no await inside a catch block).
    if (!error.matches(PyExc_Exception)) throw;
    caught = error.value();
  }
  // A null caught means success. The test is on the handle and not on the result, since None is a
  // valid result of invoke_func.
  if (!caught) co_return result;
  std::string text = pyrt::shown(caught);
  // Carries the type name and message of the original error. Wrapping covers every Exception that
  // gets here, not just the retried types: a ValueError from the embedder also ends as
  // EmbeddingInvocationError.
  pyrt::Held<> info = core_DebugInfo()(py::arg("class_name") = "EmbeddingInvocationError",
                                     py::arg("error_type") = pyrt::type_name(caught),
                                     py::arg("original_message") = text);
  pyrt::Held<> wrapped = errors_EmbeddingInvocationError()("Embedding invocation failed after retries: " + text,
                                                         py::arg("debug_info") = info);
  // Raises the wrapper with the original error as its cause, so the traceback shows both.
  pyrt::raise_from(wrapped, caught);
  co_return py::none();
}

// One embedding request for the query, reading the invoker at call time.
py::object invoke_embedder(py::handle self, py::handle input) {
  // Goes through the em_invoker property and not the _em_invoker field, so a subclass that
  // overrides the property supplies the embedder. The result is still to be awaited by the caller.
  return pyrt::call_method(self.attr(pyrt::name<"em_invoker">()), pyrt::name<"invoke">(), input);
}
// Makes a single attempt. default_retrieve binds it to self and the query, giving the
// argument-free callable that _invoke_with_retry expects, so each attempt starts a new request.
pyrt::Task embed_query(Operation, py::object self, py::object query) {
  py::object pending = invoke_embedder(self, query);
  pyrt::Held<> output = co_await pyrt::await_(std::move(pending));
  co_return output;
}

// {"filters": ..., "options": ..., **kwargs}: the hooks take filters and options by keyword.
py::dict with_query(py::handle filters, py::handle options, py::handle kwargs) {
  // A new dict is filled, so the caller's kwargs stay unchanged. They are merged last and may be
  // null, in which case just the filters and options are passed.
  py::dict all;
  all[pyrt::name<"filters">()] = filters;
  all[pyrt::name<"options">()] = options;
  // PyDict_Update signals failure with -1 and a pending Python error, which has to be turned into
  // a C++ exception here.
  if (kwargs && PyDict_Update(all.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
  return all;
}

// --- retrieval ---------------------------------------------------------------------------

pyrt::Task default_retrieve(py::object self, py::object query, py::object filters, py::object options,
                            py::kwargs kwargs) {
  pyrt::Held<> call = caps::bind<&embed_query, 0>(self, query);
  // The retry step is looked up on self, so a subclass can put its own policy in place. Of the
  // embedding paths here, this is the one that retries; creation and update re-embedding await the
  // invoker directly.
  pyrt::Held<> output = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_invoke_with_retry">(), call));
  // One text gives one vector: a bare vector or a one-element list of one,
  // as for chunk creation and update re-embedding.
  pyrt::Held<> normalized =
      pyrt::call_method(self, pyrt::name<"_normalize_invoker_vectors">(), output, py::int_(1));
  // Output [0.1, 0.2] and output [[0.1, 0.2]] both normalize to [[0.1, 0.2]], so item 0 is [0.1,
  // 0.2] either way.
  pyrt::Held<> vector = normalized[py::int_(0)];
  // The vector goes by position, filters and options by keyword. A back end's _retrieve_by_vector
  // must therefore name those parameters filters and options.
  py::object pending = pyrt::call_method_star(self, pyrt::name<"_retrieve_by_vector">(), py::handle(),
                                              with_query(filters, options, kwargs), {vector});
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(pending));
  co_return chunks;
}

// Runs inside the operation opened by retrieve. The type check and the query check both precede
// the hook, so a query they reject costs no embedding request.
pyrt::Task run_retrieve(Operation, py::object self, py::object query, py::object filters, py::object options,
                        py::object kwargs) {
  // No retry of the embedding mends a query that is not text.
  if (!PyUnicode_Check(query.ptr()))
    throw py::type_error(std::string("Expected the query text as a str, got ") + Py_TYPE(query.ptr())->tp_name + ".");
  caps::validate_query(self, filters, options, "retrieve");
  py::object pending = pyrt::call_method_star(self, pyrt::name<"_retrieve">(), py::handle(),
                                              with_query(filters, options, kwargs), {query});
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(pending));
  // Decryption is applied to whatever _retrieve returned, so a back end that overrides the hook
  // returns chunks as stored and does not decrypt them itself.
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

// Needs no embedding: the caller's vector goes to the hook as given, after the filters and options
// are checked.
pyrt::Task run_retrieve_by_vector(Operation, py::object self, py::object vector, py::object filters,
                                  py::object options, py::object kwargs) {
  caps::validate_query(self, filters, options, "retrieve_by_vector");
  // Here filters and options follow the vector by position, while default_retrieve passes them by
  // keyword. An implementation of the hook has to accept both forms, with the parameters in this
  // order.
  py::object pending = pyrt::call_method_star(self, pyrt::name<"_retrieve_by_vector">(), py::handle(), kwargs,
                                              {vector, filters, options});
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(pending));
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

pyrt::Task retrieve(py::object self, py::object query, py::object filters, py::object options, py::kwargs kwargs) {
  // Filters and options appear twice: first for the operation's own record of the query, then
  // among the arguments forwarded to run_retrieve.
  return caps::observed_query<&run_retrieve>(self, "RETRIEVE", filters, options, self, query, filters, options, kwargs);
}

pyrt::Task retrieve_by_vector(py::object self, py::object vector, py::object filters, py::object options,
                              py::kwargs kwargs) {
  return caps::observed_query<&run_retrieve_by_vector>(self, "RETRIEVE_BY_VECTOR", filters, options,
          self, vector, filters, options, kwargs);
}

// --- embedder-output checks ----------------------------------------------------------------

bool is_numeric_vector(py::object values) {
  // Only a real list counts. A tuple or a NumPy array gives false, so an embedder has to convert
  // such output to a list first.
  if (!PyList_Check(values.ptr())) return false;
  const Py_ssize_t size = PyList_GET_SIZE(values.ptr());
  // An empty list is no vector, which lets normalize_single_chunk_vectors report it with a message
  // of its own.
  if (size == 0) return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PyList_GET_ITEM(values.ptr(), i);
    // Subclasses pass too: a bool counts as an int and a NumPy float64 as a float, whereas a NumPy
    // float32 is neither and makes the whole list fail.
    if (!PyLong_Check(item) && !PyFloat_Check(item)) return false;
  }
  return true;
}

// Accepts two shapes for one chunk and returns the same form for both, a list holding one vector.
// The rest of the function picks the error that best describes any other shape.
py::list normalize_single_chunk_vectors(py::object vectors) {
  py::list result;
  // A list of numbers is one bare vector whatever its length, so [0.5] is a vector of one
  // dimension and becomes [[0.5]].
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
  // The empty case must be settled before item 0 is read below, since indexing an empty list would
  // raise IndexError in place of this message.
  if (count == 0)
    throw py::value_error(std::string("Expected 1 vector for a single chunk, but got empty list.") + hint);
  py::object first = vectors[py::int_(0)];
  // A first item that is a list suggests a list of vectors, so the error gives the count: [[0.1],
  // [0.2]] reports 2 vectors. Any other first item, as in ["a"], is reported by its type.
  if (PyList_Check(first.ptr()))
    throw py::value_error("Expected 1 vector for a single chunk, but got " + std::to_string(count) + " vectors." +
                          hint);
  throw py::value_error(
      "Expected a numeric vector [0.1, 0.2, ...] or list of vectors for 1 chunk, but got invalid structure: " +
      pyrt::type_name(first) + ".");
}

py::list normalize_multi_chunk_vectors(py::object vectors, py::object chunk_count) {
  const std::string expected = pyrt::shown(chunk_count);
  // Checked before the elements because the length alone can mislead: for 3 chunks, [0.1, 0.2,
  // 0.3] has three entries but is a single vector.
  if (is_numeric_vector(vectors))
    throw py::value_error("Expected " + expected +
                          " vectors, got one numeric vector. Ensure batched embeddings return one vector per chunk.");
  py::list normalized;
  for (py::handle element : vectors) {
    py::object item = py::reinterpret_borrow<py::object>(element);
    // The first bad element fails the whole batch. Skipping it would shift the later vectors onto
    // the wrong chunks.
    if (!is_numeric_vector(item))
      throw py::value_error("Expected " + expected + " numeric vectors, got invalid vector element " +
                            pyrt::type_name(item) +
                            ". Ensure batched embeddings return one numeric vector per chunk.");
    normalized.append(item);
  }
  // Compares the number of vectors with the requested count as Python integers. An empty list for
  // 2 chunks passes the loop untouched and is refused here, 0 against 2.
  if (!py::int_(py::len(normalized)).equal(chunk_count))
    throw py::value_error("Expected " + expected + " vectors, got " + std::to_string(py::len(vectors)) + ".");
  return normalized;
}

// The common gate for embedder output in creation, retrieval and updates. It either returns
// exactly chunk_count vectors in their given order or raises ValueError.
py::list normalize_invoker_vectors(py::object vectors, py::object chunk_count) {
  // With no chunks the output is not looked at, so even None gives an empty list.
  if (chunk_count.equal(py::int_(0))) return py::list();
  if (!PyList_Check(vectors.ptr()))
    throw py::value_error("Expected list of " + pyrt::shown(chunk_count) + " vectors, got " +
                          pyrt::type_name(vectors) + ".");
  // A single chunk has its own path because an embedder may return a bare vector for one text; for
  // larger counts that shape is an error.
  if (chunk_count.equal(py::int_(1))) return normalize_single_chunk_vectors(vectors);
  return normalize_multi_chunk_vectors(vectors, chunk_count);
}

// --- creation ---------------------------------------------------------------------------------

// Pairs of (chunks[i], vectors[i]); both lists have one entry per chunk.
py::list pair_up(py::handle chunks, py::handle vectors) {
  const size_t count = py::len(chunks);
  // Pairing is by position, so unequal lengths would leave items without a partner. Vectors are
  // checked earlier, but the chunks may come back from encryption, and this guards their count
  // too.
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
  // The texts keep the order of the chunks. The embedder's vectors are matched to chunks by that
  // order alone.
  for (py::handle chunk : chunks) texts.append(pyrt::str_of(chunk.attr("content")));
  pyrt::Held<> output = co_await pyrt::await_(invoke_embedder(self, texts));
  // Checking the output before encryption and storage means a malformed batch is refused before
  // anything of it is written.
  pyrt::Held<> vectors =
      pyrt::call_method(self, pyrt::name<"_normalize_invoker_vectors">(), output, py::int_(py::len(chunks)));
  pyrt::Held<> encryption = caps::active_encryption(self);
  // Without active encryption the original chunks are paired as they are. With it, only the stored
  // chunks change; the vectors still describe the plaintext.
  pyrt::Held<> stored = chunks;
  if (!encryption.is_none()) stored = co_await caps::transform_in_slices(encryption, pyrt::name<"encrypt_chunks">(), chunks);
  pyrt::Held<py::list> chunk_vectors = pair_up(stored, vectors);
  // The hook receives the batch as one positional argument, a list of (chunk, vector) pairs, plus
  // the caller's extra keywords. Its result is ignored.
  py::object pending = pyrt::call_method_star(self, pyrt::name<"_create_from_vector">(), py::handle(), kwargs,
                                              {chunk_vectors});
  co_await pyrt::await_(std::move(pending));
  co_return py::none();
}

// The batch step for vectors supplied by the caller. Only chunks are encrypted, so the pairs are
// split, the chunks transformed, and the two lists joined again.
pyrt::Task create_from_vector_with_encryption(py::object self, py::object chunk_vectors, py::kwargs kwargs) {
  pyrt::Held<> encryption = caps::active_encryption(self);
  // When encryption is off this stays the caller's batch, and the pairs reach the hook without
  // being unpacked or checked.
  pyrt::Held<> batch = chunk_vectors;
  if (!encryption.is_none()) {
    pyrt::Held<py::list> chunks;
    pyrt::Held<py::list> vectors;
    for (py::handle pair : chunk_vectors) {
      // Any iterable of two members will do as a pair, a list as well as a tuple. PySequence_Tuple
      // returns a new reference, taken over here, or null with a Python error set.
      pyrt::Held<> items = py::reinterpret_steal<py::object>(PySequence_Tuple(pair.ptr()));
      if (!items) throw py::error_already_set();
      if (py::len(items) != 2)
        throw py::value_error("Expected a (chunk, vector) pair, got " + std::to_string(py::len(items)) +
                              " members.");
      chunks.append(items[py::int_(0)]);
      vectors.append(items[py::int_(1)]);
    }
    pyrt::Held<> sealed = co_await caps::transform_in_slices(encryption, pyrt::name<"encrypt_chunks">(), chunks);
    // Rejoins by position: pairs (a, v1) and (b, v2) split into [a, b] and [v1, v2], and come back
    // as (sealed a, v1) and (sealed b, v2).
    batch = pair_up(sealed, vectors);
  }
  py::object pending =
      pyrt::call_method_star(self, pyrt::name<"_create_from_vector">(), py::handle(), kwargs, {batch});
  co_await pyrt::await_(std::move(pending));
  co_return py::none();
}


// Resolves the batch size, then runs the batches through the step.
pyrt::Task run_create(Operation op, py::object self, py::object items, py::object batch_size, py::object kwargs) {
  // The size is resolved once for the whole call, through self so that an override applies, and
  // recorded on the operation before the first batch runs.
  pyrt::Held<> resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  op.set_batch_size(resolved);
  // One call of _create_with_vectors handles one batch, so an error in a later batch does not undo
  // what the hook has already stored for earlier ones.
  co_await caps::run_batches(self, items, resolved, kwargs, pyrt::name<"_create_with_vectors">(), own_create_step,
                             &create_with_vectors);
  co_return py::none();
}

// Follows run_create, but its batch step takes ready pairs and makes no embedding request.
pyrt::Task run_create_from_vector(Operation op, py::object self, py::object items, py::object batch_size,
                                  py::object kwargs) {
  pyrt::Held<> resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  op.set_batch_size(resolved);
  co_await caps::run_batches(self, items, resolved, kwargs, pyrt::name<"_create_from_vector_with_encryption">(),
                             own_create_from_vector_step, &create_from_vector_with_encryption);
  co_return py::none();
}

pyrt::Task create(py::object self, py::object data, py::object batch_size, py::kwargs kwargs) {
  // Turns a single chunk or an iterable into a list up front, because the items are counted here
  // and then split into batches.
  pyrt::Held<py::list> chunks = caps::chunk_list(data);
  // Returns before observed is called, so an empty input opens no operation and never reaches the
  // batch size check.
  if (py::len(chunks) == 0) co_return py::none();
  SpanFacts facts;
  // This is the total over all batches; the size of a batch is added later, by run_create.
  facts.input_count = py::int_(py::len(chunks));
  facts.batched = true;
  co_await caps::observed<&run_create>(self, "CREATE", std::move(facts), self, chunks, batch_size, kwargs);
  co_return py::none();
}

pyrt::Task create_from_vector(py::object self, py::object chunk_vectors, py::object batch_size, py::kwargs kwargs) {
  // Takes the length directly, so the input must be a sized collection: a generator of pairs
  // raises TypeError here, while create accepts any iterable of chunks.
  if (chunk_vectors.is_none() || py::len(chunk_vectors) == 0) co_return py::none();
  SpanFacts facts;
  facts.input_count = py::int_(py::len(chunk_vectors));
  facts.batched = true;
  co_await caps::observed<&run_create_from_vector>(self, "CREATE_FROM_VECTOR", std::move(facts), self, chunk_vectors,
                                                   batch_size, kwargs);
  co_return py::none();
}

// --- update re-embedding ------------------------------------------------------------------------

py::object decrypted_content_for_embedding(py::object self, py::object content) {
  // The encrypted form would give a meaningless vector, so update content is brought back to
  // plaintext before it is embedded.
  py::object encryption = caps::active_encryption(self);
  py::object text = pyrt::str_of(content);
  if (!encryption.is_none()) {
    py::object fields = encryption.attr("encryption_config");
    // Active encryption does not mean this field is covered. Content is decrypted only when
    // encryption_config lists it; otherwise the text is already plain and is returned as it is.
    if (fields.contains("content")) return encryption.attr("decrypt_field")(text);
  }
  return text;
}

pyrt::Task generate_refreshed_vector(py::object self, py::object update_values) {
  // A vector given by the caller wins, and without new content there is nothing to embed. Both
  // cases return None without a request.
  if (update_values.contains("vector") || !update_values.contains("content")) co_return py::none();
  pyrt::Held<> content = update_values[py::str("content")];
  if (content.is_none()) co_return py::none();
  pyrt::Held<> text = pyrt::call_method(self, pyrt::name<"_get_decrypted_content_for_embedding">(), content);
  // Blank content is judged after decryption, since ciphertext of a blank text would not look
  // blank. For example, "  " strips to an empty string and yields None.
  if (!pyrt::truth(text.attr("strip")())) co_return py::none();
  // Awaits the invoker once, with no retry, so an embedder error reaches the caller in its
  // original type.
  pyrt::Held<> raw = co_await pyrt::await_(invoke_embedder(self, text));
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_invoker_vectors">(), raw, py::int_(1));
  pyrt::Held<> vector = normalized[py::int_(0)];
  co_return vector;
}

pyrt::Task prepare_update_values(py::object self, py::object update_values) {
  pyrt::Held<py::dict> prepared;
  // Copies key by key, which works for any mapping and leaves the caller's values untouched when
  // the vector is added.
  for (py::handle key : update_values) prepared[key] = update_values[key];
  pyrt::Held<> refreshed =
      co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_generate_refreshed_vector">(), prepared));
  // None means no refresh, and then no "vector" key is added at all. The second test repeats the
  // rule of the default step because an override of _generate_refreshed_vector might return a
  // vector even when one was given.
  if (!refreshed.is_none() && !prepared.contains("vector")) prepared["vector"] = refreshed;
  co_return prepared;
}

}  // namespace

// Builds the Python class and publishes the retry defaults. The steps are registered under their
// underscore names because the code above calls them by those names on self; renaming one here
// requires the same change at its call sites.
PYRT_MODULE("vorn_datastore.core.capabilities.vector_capability", "The vector capability base.") {
  const py::object none = py::none();
  py::module_ builtins = py::module_::import("builtins");
  pyrt::module_attr(m, "DEFAULT_RETRY_MAX_RETRIES", py::int_(kMaxRetries), "int");
  pyrt::module_attr(m, "DEFAULT_RETRY_BASE_DELAY", py::float_(kBaseDelay), "float");
  pyrt::module_attr(m, "DEFAULT_RETRY_MAX_DELAY", py::float_(kMaxDelay), "float");
  pyrt::module_attr(m, "DEFAULT_RETRY_EXCEPTIONS",
                    py::make_tuple(builtins.attr("TimeoutError"), builtins.attr("ConnectionError"),
                                   builtins.attr("RuntimeError")),
                    "tuple[type[Exception], ...]");

  pyrt::ClassBuilder cls(m, "BaseVectorCapability",
                         "Base of every vector capability: chunks stored with embedding vectors and\n"
                         "found by similarity to a query text or a query vector.\n\n"
                         "Back ends implement ``_create_from_vector``, ``_retrieve_by_vector`` and\n"
                         "``ensure_index`` (and ``_update``, ``_delete``, ``_clear``); the default\n"
                         "``_retrieve`` embeds the query text with the capability's invoker (retrying\n"
                         "transient faults) and searches by vector.");
  // The abstract hooks are bound to not_implemented and must come from the back end. _retrieve
  // alone has a working default, so a store with its own text search can override it and skip the
  // embedding.
  caps::capability_base(cls, "VECTOR")
      .annotate("_em_invoker", "BaseEMInvoker")
      .method("__init__", &init, arg("em_invoker", "BaseEMInvoker"), arg("encryption", "EncryptionCapability | None") = none,
              arg("default_batch_size", "int | None") = none, pyrt::result_type{"None"},
              "Keep the embedding-model invoker (unchanged), the optional field-encryption\n"
              "capability and the optional default batch size (above 0).")
      .property("em_invoker", &em_invoker, "The embedding-model invoker given at construction.",
                pyrt::result_type{"BaseEMInvoker"})
      .abstract_hook(hooks::vector::create_from_vector, &not_implemented<O, py::kwargs>)
      .hook_default(hooks::vector::retrieve, &default_retrieve)
      .abstract_hook(hooks::vector::retrieve_by_vector, &not_implemented<O, O, O, py::kwargs>)
      .abstract_hook(hooks::vector::ensure_index, &not_implemented<py::kwargs>)
      .method("create", &create, arg("data", "Chunk | Iterable[Chunk]"), arg("batch_size", "int | None") = none,
              arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Embed and store one chunk or an iterable of chunks, in batches (one embedding\n"
              "request per batch, from the plaintext content), each encrypted and handed to\n"
              "``_create_from_vector`` inside one span. Nothing to store returns at once.")
      .method("retrieve", &retrieve, arg("query", "str"), arg("filters", kFilters) = none,
              arg("options", kOptions) = none, arg("kwargs", "Any"), pyrt::result_type{kChunks},
              "Check filters and options against the query features, await ``_retrieve`` with\n"
              "the query text and return its chunks decrypted, inside one span.")
      .method("retrieve_by_vector", &retrieve_by_vector, arg("vector", "Vector"), arg("filters", kFilters) = none,
              arg("options", kOptions) = none, arg("kwargs", "Any"), pyrt::result_type{kChunks},
              "Check filters and options, await ``_retrieve_by_vector`` with the vector and\n"
              "return its chunks decrypted, inside one span.")
      .method("create_from_vector", &create_from_vector, arg("chunk_vectors", "list[tuple[Chunk, Vector]] | None"),
              arg("batch_size", "int | None") = none, arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Store (chunk, vector) pairs with the caller's vectors, in batches, each\n"
              "encrypted and handed to ``_create_from_vector`` inside one span.")
      .method("_prepare_update_values", &prepare_update_values, arg("update_values", "Mapping[str, Any]"),
              pyrt::result_type{"Mapping[str, Any]"},
              "A copy of the update values with the vector of new content added under\n"
              "\"vector\" (unless the values carry a vector of their own).")
      .method("_generate_refreshed_vector", &generate_refreshed_vector, arg("update_values", "Mapping[str, Any]"),
              pyrt::result_type{"Vector | None"},
              "The vector of the plaintext of new, non-blank content, or None when there is\n"
              "no content or a vector is given.")
      .method("_create_with_vectors", &create_with_vectors, arg("chunks", kChunks), arg("kwargs", "Any"),
              pyrt::result_type{"None"},
              "Embed one batch (one request), check the output into one vector per chunk and\n"
              "hand the pairs, chunks encrypted when encryption is on, to ``_create_from_vector``.")
      .staticmethod("_normalize_invoker_vectors", &normalize_invoker_vectors, arg("vectors", "Any"),
                    arg("chunk_count", "int"), pyrt::result_type{"list[Vector]"},
                    "Exactly one vector per chunk from the embedder's output, or ValueError.")
      .staticmethod("_normalize_single_chunk_vectors", &normalize_single_chunk_vectors, arg("vectors", "list[Any]"),
                    pyrt::result_type{"list[Vector]"},
                    "A bare numeric vector or a one-element list of one, as a one-element list.")
      .staticmethod("_normalize_multi_chunk_vectors", &normalize_multi_chunk_vectors, arg("vectors", "list[Any]"),
                    arg("chunk_count", "int"), pyrt::result_type{"list[Vector]"},
                    "A list of exactly ``chunk_count`` numeric vectors.")
      .staticmethod("_is_numeric_vector", &is_numeric_vector, arg("values", "Any"), pyrt::result_type{"bool"},
                    "Whether ``values`` is a non-empty list of ints and floats.")
      .method("_create_from_vector_with_encryption", &create_from_vector_with_encryption,
              arg("chunk_vectors", kPairs), arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Encrypt the chunks of one batch of pairs (when encryption is on) and hand the\n"
              "pairs to ``_create_from_vector``.")
      .method("_get_decrypted_content_for_embedding", &decrypted_content_for_embedding, arg("content", "Any"),
              pyrt::result_type{"str"},
              "The text to embed for update content: decrypted when content is an encrypted field.")
      .method("_invoke_with_retry", &invoke_with_retry, arg("invoke_func", "Callable[[], Awaitable[Any]]"),
              pyrt::result_type{"Any"},
              "Await ``invoke_func()`` under the embedding retry policy; an ordinary error\n"
              "that remains becomes EmbeddingInvocationError, chained to it.");
  // Finishing the class comes before the lines below, which look up members on it. It is given
  // vector_class, the same object that init uses to find the next __init__.
  py::object made = cls.finish(vector_class);
  py::object members = made.attr("__dict__");
  // Reads the class's own dictionary, so the handle refers to the function exactly as registered
  // on this class. Releasing the reference keeps it alive for as long as the handle may be used.
  own_create_step = py::object(members["_create_with_vectors"]).release();
  own_create_from_vector_step = py::object(members["_create_from_vector_with_encryption"]).release();
}
