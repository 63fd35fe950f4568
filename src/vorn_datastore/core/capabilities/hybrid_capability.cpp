// vorn_datastore.core.capabilities.hybrid_capability: the hybrid capability
// base (several search components over one index, combined by the back end)
// and the configuration record of one component.
#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/records.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/core/capabilities/hybrid_capability.hpp"
#include "vorn_datastore/core/capabilities/_support/operation.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_datastore/core/capabilities/_support/not_implemented.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace caps = vorn::datastore::capabilities;
using caps::not_implemented;
using caps::Operation;
using caps::SpanFacts;
using pyrt::arg;
using O = py::object;

namespace {

// Wraps a hybrid back end in traced, batched and encrypting operations, and defines the validated
// record that describes one search component. Plain creates go batch by batch through an
// encrypting step to `_create`. Creates with vectors are first checked and laid out in chunk
// order, so that each batch can pick its pairs by position before they are encrypted and handed
// on. Retrievals check filters and options, await their hook and decrypt the result. The enum
// member and the step handle kept here are set while the module is built, before any validator or
// create can use them.
py::object hybrid_vector_member;  // HybridSearchType.VECTOR, set when the module is built

// A bare handle, so its destruction at exit changes no reference count. The module body gives it a
// reference that is never dropped.
py::handle own_create_step;  // BaseHybridCapability._create_with_encryption

// Declared types, as the stub writes them.
using namespace vorn::datastore::capabilities::declared;
constexpr const char* kDense = "dict[str, list[tuple[Chunk, Vector]]] | None";

// --- SearchConfig checks ------------------------------------------------------------------

py::object validate_field_not_empty(py::object, py::object value) {
  // Trimming comes before the test, so "  text " is kept as "text" while "   " becomes empty and
  // is refused.
  py::object trimmed = value.attr("strip")();
  if (!pyrt::truth(trimmed)) throw py::value_error("Field name cannot be empty.");
  return trimmed;
}

py::object validate_top_k(py::object, py::object value) {
  // None is tested first, because comparing None with 0 would raise a TypeError. 0 is refused and
  // 1 is the smallest limit accepted.
  if (!value.is_none() && value <= py::int_(0)) throw py::value_error("If provided, top_k must be greater than 0.");
  return value;
}

py::object validate_search_requirements(py::object self) {
  py::object kind = self.attr("search_type");
  // The rule ties two fields together, so it runs on the whole record and not as a field
  // validator. A FULLTEXT component passes with or without an invoker.
  if (kind.equal(hybrid_vector_member) && self.attr("em_invoker").is_none())
    throw py::value_error("Embedding model invoker is required for VECTOR search type.");
  return self;
}

// --- batches ----------------------------------------------------------------------------


// Resolves the batch size, then hands the batches to `_run_batched` with `step`.
pyrt::Task run_batches_with(Operation op, py::object self, py::object items, py::object batch_size,
                            py::object step) {
  // Resolved inside the span, where the operation that records the size exists.
  pyrt::Held<> resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  op.set_batch_size(resolved);
  // The batches go through the Python method, looked up on the instance, so an override of
  // `_run_batched` takes part. The step already carries everything except the batch itself.
  co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"_run_batched">(), items, resolved, step));
  co_return py::none();
}

// None has no length, so it is tested first. Works for the chunk list as well as for the dict of
// vector fields, where it counts fields, not pairs.
bool empty_or_none(py::handle value) { return value.is_none() || py::len(value) == 0; }

// --- create ----------------------------------------------------------------------------------

pyrt::Task create_with_encryption(py::object self, py::object chunks, py::kwargs kwargs) {
  // Many chunks are sealed in slices, the loop running between them.
  pyrt::Held<> stored;
  // `_encrypt_chunks` is called by name in both cases, so overrides count even when encryption is
  // off; only the sliced form gives other tasks a turn.
  if (vorn::datastore::capabilities::active_encryption(self).is_none())
    stored = pyrt::call_method(self, pyrt::name<"_encrypt_chunks">(), chunks);
  else
    stored = co_await vorn::datastore::capabilities::transform_in_slices(self, pyrt::name<"_encrypt_chunks">(), chunks);
  // The caller's keyword arguments follow the stored chunks unchanged, once for every batch.
  py::object pending = pyrt::call_method_star(self, pyrt::name<"_create">(), py::handle(), kwargs, {stored});
  co_await pyrt::await_(std::move(pending));
  co_return py::none();
}

pyrt::Task run_create(Operation op, py::object self, py::object chunks, py::object batch_size, py::object kwargs) {
  pyrt::Held<> resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  op.set_batch_size(resolved);
  // Name, registered function and C++ body all stand for the same step and must stay in agreement.
  co_await caps::run_batches(self, chunks, resolved, kwargs, pyrt::name<"_create_with_encryption">(),
                             own_create_step, &create_with_encryption);
  co_return py::none();
}

pyrt::Task create(py::object self, py::object chunks, py::object batch_size, py::kwargs kwargs) {
  // None and an empty list end here, before a span is opened or the batch size is looked at.
  if (empty_or_none(chunks)) co_return py::none();
  // Comes after the test for emptiness, so None counts as nothing to store and is not put to this
  // check.
  caps::require_chunks(chunks);
  SpanFacts facts;
  facts.input_count = py::int_(py::len(chunks));
  facts.batched = true;
  co_await caps::observed<&run_create>(self, "CREATE", std::move(facts), self, chunks, batch_size, kwargs);
  co_return py::none();
}

// Each pair as a (chunk, vector) tuple; anything but two members is refused.
py::tuple two_members(py::handle pair) {
  // Takes any iterable, so a list [chunk, vector] is as good as a tuple. The call returns a new
  // reference, hence the steal, or null with a Python error set, which the next line passes on.
  py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(pair.ptr()));
  if (!items) throw py::error_already_set();
  if (py::len(items) != 2)
    throw py::value_error("Expected a (chunk, vector) pair, got " + std::to_string(py::len(items)) + " members.");
  return py::reinterpret_borrow<py::tuple>(items);
}

// Works by position alone, so every field must already be in chunk order, as create_from_vector
// arranges. For ids at positions 3 and 1 the indices become [1, 3], and each field contributes
// pairs[1] and pairs[3].
py::dict slice_dense_vectors_for_batch(py::object, py::object dense_vectors, py::object batch_chunk_ids,
                                       py::object chunk_id_to_idx) {
  py::list indices;
  for (py::handle id : batch_chunk_ids) indices.append(chunk_id_to_idx[id]);  // KeyError for an unknown id
  // The ids arrive as a set, which has no order. Sorting the positions puts the pairs back in
  // chunk order, in step with the chunks of the batch.
  indices.attr("sort")();
  py::dict sliced;
  for (py::handle field : dense_vectors) {
    py::object pairs = dense_vectors[field];
    py::list picked;
    for (py::handle index : indices) picked.append(pairs[index]);
    // Each field keeps its key even when nothing was picked, so the back end sees the same fields
    // in every batch.
    sliced[field] = picked;
  }
  return sliced;
}

pyrt::Task create_from_vector_with_encryption(py::object self, py::object chunks, py::object dense_vectors,
                                              py::kwargs kwargs) {
  // Looked up once, so the chunks and the pairs of one batch are handled by the same encryption.
  // When it is None, both arguments pass through untouched.
  pyrt::Held<> encryption = caps::active_encryption(self);
  if (!encryption.is_none()) {
    // An empty batch skips the encryption call and becomes a fresh empty list.
    chunks = py::len(chunks) > 0 ? pyrt::call_method(encryption, pyrt::name<"encrypt_chunks">(), chunks)
                                 : py::object(py::list());
    // With encryption on, None and an empty dict both reach the hook as None.
    if (dense_vectors.is_none() || py::len(dense_vectors) == 0) {
      dense_vectors = py::none();
    } else {
      // The pairs hold chunks of their own, so encrypting only the chunk list would still send
      // readable content to the back end. The result goes into a new dict, leaving the caller's
      // dict and lists unchanged.
      pyrt::Held<py::dict> encrypted_dense;
      for (py::handle field : dense_vectors) {
        pyrt::Held<py::list> field_chunks;
        pyrt::Held<py::list> vectors;
        // Each field is split into two parallel lists, so its chunks can be encrypted in one call
        // and joined with their vectors again by index.
        for (py::handle pair : dense_vectors[field]) {
          py::tuple members = two_members(pair);
          field_chunks.append(members[0]);
          vectors.append(members[1]);
        }
        pyrt::Held<> sealed = pyrt::call_method(encryption, pyrt::name<"encrypt_chunks">(), field_chunks);
        // The join relies on encrypt_chunks returning one chunk for each input, in the same order.
        // A surplus would otherwise be dropped silently by the loop below, which counts vectors.
        if (py::len(sealed) != py::len(vectors))
          throw py::value_error("Encrypted chunks and vectors differ in number.");
        pyrt::Held<py::list> pairs;
        // Only the chunk is replaced; the vector object is the one the caller supplied.
        for (size_t i = 0; i < py::len(vectors); ++i)
          pairs.append(py::make_tuple(sealed[py::int_(i)], vectors[py::int_(i)]));
        encrypted_dense[field] = pairs;
      }
      dense_vectors = encrypted_dense;
    }
  }
  py::object pending = pyrt::call_method_star(self, pyrt::name<"_create_from_vector">(), py::handle(), kwargs,
                                              {chunks, dense_vectors});
  co_await pyrt::await_(std::move(pending));
  co_return py::none();
}

// Step for one batch. Apart from the operation, batch_chunks is the only parameter that
// create_from_vector does not bind in advance, and it stands last for that reason. The bound
// vectors and positions cover the whole call, not just this batch.
pyrt::Task per_batch(Operation, py::object self, py::object dense_vectors, py::object chunk_id_to_idx,
                     py::object kwargs, py::object batch_chunks) {
  // Stays None when the call has no vectors, so the hook sees None and not an empty dict.
  pyrt::Held<> batch_dense = py::none();
  if (!dense_vectors.is_none() && py::len(dense_vectors) > 0) {
    py::set ids;
    // Each id must have been numbered by the same create_from_vector call, because slicing looks
    // it up in chunk_id_to_idx and raises KeyError otherwise.
    for (py::handle chunk : batch_chunks) ids.add(chunk.attr("id"));
    pyrt::Held<> sliced = pyrt::call_method(self, pyrt::name<"_slice_dense_vectors_for_batch">(), dense_vectors, ids,
                                          chunk_id_to_idx);
    // An override of the slicing method may return an empty dict; that too is passed on as None.
    if (pyrt::truth(sliced)) batch_dense = sliced;
  }
  // Called by name, so a subclass can replace the encrypting step for vectors.
  py::object pending = pyrt::call_method_star(self, pyrt::name<"_create_from_vector_with_encryption">(),
                                              py::handle(), kwargs, {batch_chunks, batch_dense});
  co_await pyrt::await_(std::move(pending));
  co_return py::none();
}

pyrt::Task create_from_vector(py::object self, py::object chunks, py::object dense_vectors, py::object batch_size,
                              py::kwargs kwargs) {
  // Missing chunks alone do not mean there is nothing to store, since the pairs can supply them.
  // With no chunks, {"emb": []} returns here, while {"emb": [(c, v)]} goes on.
  if (empty_or_none(chunks)) {
    if (empty_or_none(dense_vectors)) co_return py::none();
    bool any = false;
    for (py::handle field : dense_vectors)
      if (py::len(dense_vectors[field]) > 0) {
        any = true;
        break;
      }
    if (!any) co_return py::none();
  }
  pyrt::Held<py::list> all_chunks;
  if (!empty_or_none(chunks)) {
    // A copy, used for numbering and alignment. PySequence_List returns a new reference, or null
    // with a Python error set.
    all_chunks = py::reinterpret_steal<py::list>(PySequence_List(chunks.ptr()));
    if (!all_chunks) throw py::error_already_set();
  } else {
    // Without a chunk list, the first field that has pairs defines the chunks and their order; the
    // other fields are measured against it below. For {"a": [], "b": [(c1, v1)]} the chunks come
    // from b, and a is then refused because it has no pair for c1.
    for (py::handle field : dense_vectors) {
      pyrt::Held<> pairs = dense_vectors[field];
      if (py::len(pairs) == 0) continue;
      for (py::handle pair : pairs) all_chunks.append(two_members(pair)[0]);
      break;
    }
  }
  // Tests for fields, not pairs: chunks given together with {"emb": []} count as having vectors,
  // and the call is refused below for the missing pairs.
  const bool has_dense = !empty_or_none(dense_vectors);
  pyrt::Held<py::dict> chunk_id_to_idx;
  Py_ssize_t index = 0;
  // Positions pick each batch's pairs, so two chunks with one id would
  // receive each other's vectors: such a call is refused.
  for (py::handle chunk : all_chunks) {
    // Repeated ids are refused only when there are vectors. Without them the position map is never
    // read, so the later entry overwriting the earlier one does no harm.
    pyrt::Held<> id = chunk.attr("id");
    if (has_dense && chunk_id_to_idx.contains(id))
      throw py::value_error("Chunk ids must be distinct within one create_from_vector call; " +
                            pyrt::shown_repr(id) + " appears more than once.");
    // Positions start at 0 and follow all_chunks, the same order used to lay out each field.
    chunk_id_to_idx[id] = py::int_(index++);
  }
  // Pairs go with the chunk they name, whatever their order: each field is
  // laid out in chunk order, and a field that misses a chunk, names one
  // twice or names an unknown one is refused before anything is written.
  pyrt::Held<> by_position = dense_vectors;
  // Without vectors by_position keeps the None or empty dict that was passed in, and per_batch
  // then skips slicing.
  if (has_dense) {
    const Py_ssize_t count = py::len(all_chunks);
    pyrt::Held<py::dict> aligned_fields;
    for (py::handle field : dense_vectors) {
      const std::string name = pyrt::shown_repr(field);
      // Always throws, and the checks below depend on that: the code after a call to it runs only
      // when the check has passed.
      auto refuse = [&](const std::string& problem, py::handle id) {
        throw py::value_error("Dense vectors of field " + name + " hold " + problem + " chunk " +
                              pyrt::shown_repr(id) +
                              ". Every vector field must hold exactly one pair per chunk.");
      };
      pyrt::Held<py::list> aligned;
      // None marks a position that is still free. A pair has two members and so can never be None,
      // which makes the marker unambiguous.
      for (Py_ssize_t i = 0; i < count; ++i) aligned.append(py::none());
      // With chunks x and y and pairs given for y, then x, the field ends up as [pair of x, pair
      // of y]. An unknown id has no position, so it is refused before the lookup, and a taken
      // position reveals a second pair for the same chunk.
      for (py::handle pair : dense_vectors[field]) {
        pyrt::Held<> id = two_members(pair)[0].attr("id");
        if (!chunk_id_to_idx.contains(id)) refuse("a pair for the unknown", id);
        pyrt::Held<> position = chunk_id_to_idx[id];
        if (!aligned[position].is_none()) refuse("more than one pair for", id);
        // The caller's own pair object is kept, not the tuple made for the check.
        aligned[position] = pair;
      }
      // Unknown and repeated ids are already excluded, so a gap left here can only be a chunk
      // without a pair, and its position identifies the chunk for the message.
      for (Py_ssize_t i = 0; i < count; ++i)
        if (aligned[py::int_(i)].is_none()) refuse("no pair for", all_chunks[py::int_(i)].attr("id"));
      aligned_fields[field] = aligned;
    }
    by_position = aligned_fields;
  }
  // Binds the aligned fields and not the caller's: slicing by position would attach vectors to the
  // wrong chunks if the pairs came in another order.
  pyrt::Held<> step = caps::bind<&per_batch, 1>(self, by_position, chunk_id_to_idx, kwargs);
  // The caller's list itself goes to the batches when it was given.
  pyrt::Held<> items = empty_or_none(chunks) ? py::object(all_chunks) : chunks;
  SpanFacts facts;
  // Chunks are counted once, however many vector fields accompany them.
  facts.input_count = py::int_(py::len(items));
  facts.batched = true;
  // Every check above has run by now, so a refused call opens no span and leaves no earlier batch
  // behind in the store.
  co_await caps::observed<&run_batches_with>(self, "CREATE_FROM_VECTOR", std::move(facts), self, items, batch_size, step);
  co_return py::none();
}

// --- retrieval -------------------------------------------------------------------------------

pyrt::Task run_retrieve(Operation, py::object self, py::object query, py::object filters, py::object options,
                        py::object kwargs) {
  // Raises before the hook is called, so an unsupported filter or option does not reach the back
  // end.
  caps::validate_query(self, filters, options, "retrieve");
  // The order query, filters, options is what each `_retrieve` has to accept; the three are passed
  // by position even when they are None.
  py::object pending =
      pyrt::call_method_star(self, pyrt::name<"_retrieve">(), py::handle(), kwargs, {query, filters, options});
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(pending));
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

pyrt::Task run_retrieve_by_vector(Operation, py::object self, py::object query, py::object dense_vectors,
                                  py::object filters, py::object options, py::object kwargs) {
  caps::validate_query(self, filters, options, "retrieve_by_vector");
  // Both query and dense_vectors default to None and neither is checked here, so the hook has to
  // cope with either one missing, or both.
  py::object pending = pyrt::call_method_star(self, pyrt::name<"_retrieve_by_vector">(), py::handle(), kwargs,
                                              {query, dense_vectors, filters, options});
  pyrt::Held<> chunks = co_await pyrt::await_(std::move(pending));
  // Decryption goes through the method on the instance, so its override applies to vector
  // retrieval as well.
  co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
}

pyrt::Task retrieve(py::object self, py::object query, py::object filters, py::object options, py::kwargs kwargs) {
  // The filters and options before self are for the tracing wrapper; everything from self on is
  // passed to run_retrieve.
  return caps::observed_query<&run_retrieve>(self, "RETRIEVE", filters, options, self, query, filters, options, kwargs);
}

pyrt::Task retrieve_by_vector(py::object self, py::object query, py::object dense_vectors, py::object filters,
                              py::object options, py::kwargs kwargs) {
  return caps::observed_query<&run_retrieve_by_vector>(self, "RETRIEVE_BY_VECTOR", filters, options,
          self, query, dense_vectors, filters, options, kwargs);
}

}  // namespace

PYRT_MODULE("vorn_datastore.core.capabilities.hybrid_capability",
            "The hybrid capability base and the configuration of its search components.") {
  const py::object none = py::none();
  // Built first, because the record below uses it as a field type and its validator compares
  // against the VECTOR member.
  py::object search_type = pyrt::make_str_enum(m, "HybridSearchType", {{"FULLTEXT", "fulltext"}, {"VECTOR", "vector"}},
                                               "Kind of one search component of a hybrid search.");
  // Shared through a handle so that other C++ code uses this very enum and not a second one with
  // equal values.
  vorn::datastore::capabilities::hybrid_search_type_enum.set(search_type);
  hybrid_vector_member = search_type.attr("VECTOR");

  // Imported while the module is built, so importing this module fails if the invoker module
  // cannot be imported.
  py::object invoker = py::module_::import("vorn_inference.em_invoker.em_invoker").attr("BaseEMInvoker");
  pyrt::RecordBuilder config(m, "SearchConfig", "Configuration of one search component of a hybrid search.");
  // A weight of 0 is accepted and a negative one refused. The dict for extra_kwargs comes from a
  // factory, so records do not share one. Arbitrary types are allowed because the invoker is an
  // ordinary class that the record library cannot validate field by field.
  config.field("search_type", search_type, pyrt::RecordBuilder::required(), "Type of search (FULLTEXT or VECTOR).")
      .field("field", pyrt::t::builtin("str"), pyrt::RecordBuilder::required(),
             "Field name in the index (e.g., 'text', 'embedding').")
      .field("weight", pyrt::t::builtin("float"), py::float_(1.0), "Weight for this search in hybrid search.",
             {{"ge", py::float_(0.0)}})
      .field("em_invoker", pyrt::t::optional(invoker), none, "Embedding model invoker required for VECTOR type.")
      .field("top_k", pyrt::t::optional(pyrt::t::builtin("int")), none,
             "Per-search top_k limit (must be > 0 if provided).")
      .field_factory("extra_kwargs", pyrt::t::dict_of(pyrt::t::builtin("str"), pyrt::t::typing("Any")),
                     pyrt::t::builtin("dict"), "Additional search-specific parameters.")
      .field_validator("validate_field_not_empty", {"field"}, "after", &validate_field_not_empty,
                       "The field name trimmed; ValueError when it is empty or blank.")
      .field_validator("validate_top_k", {"top_k"}, "after", &validate_top_k,
                       "``top_k`` unchanged; ValueError when it is given and not above 0.")
      .model_validator_after("validate_search_requirements", &validate_search_requirements,
                             "The record unchanged; ValueError for a VECTOR component without invoker.")
      .config("arbitrary_types_allowed", py::bool_(true));
  config.finish();

  pyrt::ClassBuilder cls(m, "BaseHybridCapability",
                         "Base of every hybrid capability: one query answered by several full-text and\n"
                         "vector search components over one index, combined by the back end.\n\n"
                         "Back ends implement ``_create``, ``_create_from_vector``, ``_retrieve`` and\n"
                         "``_retrieve_by_vector`` (and ``_update``, ``_delete``, ``_clear``), which only\n"
                         "see chunks as stored; vectors are never encrypted.");
  // As the calls above show, the hooks' template arguments leave out self: `_retrieve_by_vector`
  // gets query, dense_vectors, filters and options, hence four O before the keywords. A change to
  // one of those calls needs the same change here.
  caps::capability_base(cls, "HYBRID")
      .abstract_hook(hooks::hybrid::create, &not_implemented<O, py::kwargs>)
      .abstract_hook(hooks::hybrid::create_from_vector, &not_implemented<O, O, py::kwargs>)
      .abstract_hook(hooks::hybrid::retrieve, &not_implemented<O, O, O, py::kwargs>)
      .abstract_hook(hooks::hybrid::retrieve_by_vector, &not_implemented<O, O, O, O, py::kwargs>)
      .method("create", &create, arg("chunks", "list[Chunk] | None"), arg("batch_size", "int | None") = none,
              arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Store a list of chunks in batches, each encrypted and handed to ``_create``\n"
              "inside one span. Nothing to store returns at once.")
      .method("create_from_vector", &create_from_vector, arg("chunks", "list[Chunk] | None"),
              arg("dense_vectors", kDense) = none, arg("batch_size", "int | None") = none, arg("kwargs", "Any"),
              pyrt::result_type{"None"},
              "Store chunks with the caller's vectors (per vector field, (chunk, vector) pairs\n"
              "matched to the chunks by id; every field must pair each chunk exactly once, else\n"
              "ValueError before anything is stored), in batches, each encrypted and handed to\n"
              "``_create_from_vector`` inside one span.")
      .method("retrieve", &retrieve, arg("query", "str"), arg("filters", kFilters) = none,
              arg("options", kOptions) = none, arg("kwargs", "Any"), pyrt::result_type{kChunks},
              "Check filters and options, await ``_retrieve`` and return its chunks decrypted,\n"
              "inside one span.")
      .method("retrieve_by_vector", &retrieve_by_vector, arg("query", "str | None") = none,
              arg("dense_vectors", "dict[str, Vector] | None") = none, arg("filters", kFilters) = none,
              arg("options", kOptions) = none, arg("kwargs", "Any"), pyrt::result_type{kChunks},
              "Check filters and options, await ``_retrieve_by_vector`` and return its chunks\n"
              "decrypted, inside one span.")
      .method("_slice_dense_vectors_for_batch", &slice_dense_vectors_for_batch,
              arg("dense_vectors", "dict[str, list[tuple[Chunk, Vector]]]"), arg("batch_chunk_ids", "set[str]"),
              arg("chunk_id_to_idx", "dict[str, int]"), pyrt::result_type{"dict[str, list[tuple[Chunk, Vector]]]"},
              "Each field's pairs at the positions of the batch's chunk ids, in position order.")
      .method("_create_with_encryption", &create_with_encryption, arg("chunks", kChunks), arg("kwargs", "Any"),
              pyrt::result_type{"None"}, "Encrypt one batch (when encryption is on) and hand it to ``_create``.")
      .method("_create_from_vector_with_encryption", &create_from_vector_with_encryption, arg("chunks", kChunks),
              arg("dense_vectors", kDense), arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Encrypt one batch and the chunks of its pairs (when encryption is on) and hand\n"
              "them to ``_create_from_vector``; vectors stay as given.");
  py::object made = cls.finish(vorn::datastore::capabilities::hybrid_capability_base);
  // Taken from the class's own `__dict__` to get the registered function itself, and only after
  // finish, when the class exists. The released reference keeps it alive for the handle that
  // run_create passes on.
  own_create_step = py::object(made.attr("__dict__")["_create_with_encryption"]).release();
}
