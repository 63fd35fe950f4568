// vorn_datastore.data_store.milvus.hybrid: MilvusHybridCapability, chunks in
// one collection that holds, per full-text branch, a text field with a BM25
// sparse field the engine fills, and per vector branch a dense field filled
// from that branch's embedder. A query becomes one search request per branch;
// the engine fuses two or more with a weighted ranker.
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/optional.hpp"
#include "pyrt/stdlib.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/milvus/classes.hpp"
#include "vorn_datastore/data_store/milvus/_support/queries.hpp"
#include "vorn_datastore/data_store/milvus/_support/records.hpp"
#include "vorn_datastore/data_store/milvus/_support/vectors.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace mv = vorn::datastore::milvus;

namespace {

using pyrt::stdlib::asyncio_Lock;
using vorn::datastore::handles::core_Chunk;
using vorn::datastore::handles::core_LoggerManager;
pyrt::Exported& hybrid_BaseHybridCapability = vorn::datastore::handles::base_BaseHybridCapability;
pyrt::Exported& hybrid_HybridSearchType = vorn::datastore::handles::base_HybridSearchType;
pyrt::Exported& translator_MilvusQueryTranslator = vorn::datastore::milvus::query_translator_class;
// pymilvus is an optional package, so its classes are named here and fetched at use. init checks
// for the package before it does anything else.
pyrt::Lazy pymilvus_Function{pyrt::optional::pymilvus, "Function"};
pyrt::Lazy pymilvus_FunctionType{pyrt::optional::pymilvus, "FunctionType"};
pyrt::Lazy pymilvus_MilvusClient{pyrt::optional::pymilvus, "MilvusClient"};
// The module itself, kept when it runs. Its default tables are module
// constants read from it at each use, so a table a caller binds there in
// place of the original is the one used.
py::handle this_module;
// Read by init, which stores the result on the instance. A table bound on the module later
// therefore affects capabilities made after that, not existing ones.
py::object hybrid_INDEX_PARAMS_MAP() { return this_module.attr(pyrt::name<"INDEX_PARAMS_MAP">()); }
pyrt::Lazy pymilvus_AnnSearchRequest{pyrt::optional::pymilvus, "AnnSearchRequest"};
pyrt::Lazy pymilvus_WeightedRanker{pyrt::optional::pymilvus, "WeightedRanker"};

// Joined to a full-text field's name: "title" gives "title_sparse_vector". The name is part of
// stored collections, so with another suffix validate_existing_collection would report their
// sparse fields as missing.
constexpr const char* kSparseSuffix = "_sparse_vector";
// The page size when the options are absent or their limit is None or 0.
constexpr long kDefaultTopK = 10;
constexpr const char* kNoInvoker = "em_invoker is required for VECTOR field '";
// Opening shared by the three errors of validate_existing_collection; the trailing space separates
// it from the detail that follows.
constexpr const char* kIncompatible = "Existing Milvus collection is not compatible with hybrid capability. ";

// Passed to cls.finish at the end of the module body. init, create and update use it with super_
// to reach the base class.
pyrt::Exported& hybrid_class = vorn::datastore::milvus::hybrid_capability_class;

// Gives the instance's own dictionary of field name to vector length, not a copy, so assigning
// through the result changes the recorded state. Writers are the probe, the chunk embedding and
// the caller's vectors; the schema builder and the length check read it.
py::object dimensions_of(py::handle self) { return self.attr(pyrt::name<"_vector_dimensions">()); }
py::object field_name(py::handle config) { return config.attr(pyrt::name<"field">()); }
py::object invoker_of(py::handle config) { return config.attr(pyrt::name<"em_invoker">()); }

[[noreturn]] void no_invoker(py::handle field) { throw py::value_error(kNoInvoker + pyrt::shown(field) + "'."); }

// --- configuration --------------------------------------------------------------------------

py::list configs_of(py::handle self, const char* kind) {
  // Selects branches by comparing search_type with the enum member of the given name. The
  // configuration is read at each call and its order kept, which keeps requests and weights in a
  // stable order.
  py::object wanted = hybrid_HybridSearchType().attr(kind);
  py::list out;
  for (py::handle config : self.attr(pyrt::name<"_config">()))
    if (py::object(config.attr(pyrt::name<"search_type">())).equal(wanted)) out.append(config);
  return out;
}
// Called directly by the C++ code and also registered as a property, so both see the same
// selection.
py::list fulltext_configs(py::object self) { return configs_of(self, "FULLTEXT"); }
py::list vector_configs(py::object self) { return configs_of(self, "VECTOR"); }

// Checks the package and the configuration, then stores the settings. Vector lengths stay unknown
// until a write, a probe or caller vectors supply them. The parameter order has to match the arg
// list of "__init__" in the module body.
void init(py::object self, py::object collection_name, py::object client, py::object uri, py::object config,
          py::object query_field, py::object index_type, py::object index_params,
          py::object default_index_params_map, py::object distance_metric, py::object id_max_length,
          py::object content_max_length, py::object encryption, py::object default_batch_size) {
  // Comes first so that a missing package is reported as such and not as a later failure to find
  // one of its classes.
  vorn::core_lib::check_optional_packages(py::str("pymilvus"), py::str("milvus"));
  if (config.is_none() || !pyrt::truth(config))
    throw py::value_error("At least one SearchConfig is required for hybrid capability.");
  pyrt::super_(hybrid_class, self)
      .attr("__init__")(py::arg("encryption") = encryption, py::arg("default_batch_size") = default_batch_size);
  self.attr("collection_name") = collection_name;
  self.attr("client") = client;
  self.attr("_uri") = uri;
  // The caller's own list is stored. Since configs_of reads it each time, later changes to that
  // list show up in the branches.
  self.attr("_config") = config;
  self.attr("_query_field") = query_field;
  self.attr("_index_type") = index_type;
  self.attr("_index_params") = index_params;
  // An empty map counts as not given and falls back to the module's table. This differs from
  // index_params, where resolve_vector_index_params accepts an empty map as the caller's choice.
  const bool own_map = !default_index_params_map.is_none() && pyrt::truth(default_index_params_map);
  self.attr("_default_index_params_map") = own_map ? default_index_params_map : hybrid_INDEX_PARAMS_MAP();
  self.attr("_distance_metric") = distance_metric;
  self.attr("_id_max_length") = id_max_length;
  self.attr("_content_max_length") = content_max_length;
  self.attr("_query_translator") = translator_MilvusQueryTranslator()();
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  // One lock per instance, held by ensure_index from the existence check to the load, so that two
  // tasks sharing the capability do not both create the collection.
  self.attr("_index_creation_lock") = asyncio_Lock()();
  // Starts empty and is filled as lengths become known. A missing key means "not known yet", which
  // ensure_vector_dimensions takes as the sign to probe.
  self.attr("_vector_dimensions") = py::dict();
}

// --- embedding shapes and dimensions --------------------------------------------------------

bool is_list_value(py::handle value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

// Makes a new list even when given a list, so a caller may append to the result without touching
// the source; retrieve_by_vector depends on this. A null result means a Python exception is set,
// and it is rethrown.
py::list new_list(py::handle items) {
  PyObject* made = PySequence_List(items.ptr());
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(made);
}

// Accepts a list or a tuple and nothing else, so another iterable, such as an array object, is
// refused by type. Refusing an empty result here lets coerce_embedding_batch read item 0 without a
// test of its own.
py::list coerce_embedding_items(py::object, py::object embeddings) {
  if (!is_list_value(embeddings))
    throw py::value_error("Unsupported embedding result type: " + pyrt::type_name(embeddings));
  py::list items = new_list(embeddings);
  if (py::len(items) == 0) throw py::value_error("Embedding invoker returned an empty result.");
  return items;
}

// Decides by the first item whether the result is nested or flat. [[1, 2], [3, 4]] becomes two
// vectors. [1, 2, 3] becomes the single vector [[1, 2, 3]] when one is expected and raises when
// two are, because a flat list cannot answer two texts.
py::list coerce_embedding_batch(py::object, py::object embeddings_list, py::object expected_count) {
  const long long expected = pyrt::to_integer(expected_count, "expected_count");
  py::object first = embeddings_list[py::int_(0)];
  py::list out;
  if (is_list_value(first)) {
    // Each item is copied as a sequence, so a plain number after a nested first item raises a
    // TypeError from Python.
    for (py::handle item : embeddings_list) out.append(new_list(item));
    return out;
  }
  if (expected != 1)
    throw py::value_error("Embedding invoker returned a single vector for batched input. Expected " +
                          std::to_string(expected) + " vectors.");
  out.append(new_list(embeddings_list));
  return out;
}

// Runs the shape check, the nested or flat decision and the count check in that order. The count
// is compared last because a nested result passes coerce_embedding_batch whatever its length:
// three vectors for two texts are caught here.
py::list normalize_batch_embeddings(py::object self, py::object embeddings, py::object expected_count) {
  py::list items = coerce_embedding_items(self, embeddings);
  py::list vectors = coerce_embedding_batch(self, items, expected_count);
  const long long expected = pyrt::to_integer(expected_count, "expected_count");
  if (static_cast<long long>(py::len(vectors)) != expected)
    throw py::value_error("Embedding invoker returned an unexpected number of vectors. Expected " +
                          std::to_string(expected) + ", got " + std::to_string(py::len(vectors)) + ".");
  return vectors;
}

// Expecting one vector makes both common shapes acceptable: [0.1, 0.2] and [[0.1, 0.2]] give the
// same vector.
py::object normalize_single_embedding(py::object self, py::object embedding) {
  return normalize_batch_embeddings(self, embedding, py::int_(1))[py::int_(0)];
}

// Compares all vectors with the first and then the first with the recorded length, so that a
// changed embedder is noticed before the write: with 768 recorded, vectors of 384 raise. The list
// must not be empty, since item 0 is read at once.
void validate_embedding_dimensions(py::object self, py::object field, py::object embeddings) {
  const std::size_t dimension = py::len(embeddings[py::int_(0)]);
  for (py::handle vector : embeddings)
    if (py::len(vector) != dimension)
      throw py::value_error("Embedding invoker returned inconsistent vector lengths for field '" +
                            pyrt::shown(field) + "'.");
  // A field with no recorded length passes. The length is not stored here; get_chunk_embeddings
  // does that after this check has succeeded.
  py::object recorded = mv::get_or(dimensions_of(self), field, py::none());
  if (!recorded.is_none() && !recorded.equal(py::int_(dimension)))
    throw py::value_error("Embedding dimension mismatch for field '" + pyrt::shown(field) + "'. Expected " +
                          pyrt::shown(recorded) + ", got " + std::to_string(dimension) + ".");
}

// Fills the gaps in the recorded lengths by embedding one short text per unknown field.
// ensure_index needs this before the schema, because a dense field is declared with a fixed
// length.
pyrt::Task ensure_vector_dimensions(py::object self) {
  pyrt::Held<py::list> configs = vector_configs(self);
  for (py::handle config : configs) {
    pyrt::Held<> field = field_name(config);
    // Skipping known fields avoids a needless invoker call. It also lets a branch without an
    // invoker work when the caller's vectors have already fixed its length.
    if (pyrt::contains(dimensions_of(self), field)) continue;
    pyrt::Held<> invoker = invoker_of(config);
    if (invoker.is_none()) no_invoker(field);
    py::object probe = pyrt::call_method(invoker, pyrt::name<"invoke">(), py::str("test"));
    pyrt::Held<> result = co_await pyrt::await_(std::move(probe));
    py::object vector = normalize_single_embedding(self, result);
    // The length of the probe's vector is all that is kept.
    dimensions_of(self)[field] = py::int_(py::len(vector));
  }
  co_return py::none();
}

// --- collection -------------------------------------------------------------------------------

py::str sparse_field_name(py::object, py::object fulltext_field) {
  // The schema, the indexes, the validation and the search all take the name from here, so they
  // cannot drift apart.
  return pyrt::concat({fulltext_field, py::str(kSparseSuffix)});
}

// Tests for None and not for truth: an explicit empty map is used as given. An index type that is
// not in the default map gives an empty map and not a KeyError.
py::object resolve_vector_index_params(py::object self) {
  py::object explicit_params = self.attr("_index_params");
  if (!explicit_params.is_none()) return explicit_params;
  return mv::get_or(self.attr("_default_index_params_map"), self.attr("_index_type"), py::dict());
}

// Adds, per full-text branch, the text field, its sparse field and the function that fills one
// from the other. The function names both fields, so both have to be part of the schema.
void add_fulltext_schema_fields(py::object self, py::object schema, py::object data_type_cls, py::object function_cls,
                                py::object function_type_cls) {
  py::object query_field = mv::field_of(self);
  for (py::handle config : fulltext_configs(self)) {
    py::object field = field_name(config);
    // ensure_index has already added the query field. A branch that names it must not add it
    // again, as field names in a schema are unique; it still gets its sparse field and function.
    if (!field.equal(query_field))
      schema.attr("add_field")(py::arg("field_name") = field, py::arg("datatype") = data_type_cls.attr("VARCHAR"),
                               py::arg("max_length") = self.attr("_content_max_length"),
                               py::arg("enable_analyzer") = true);
    py::str sparse = sparse_field_name(self, field);
    schema.attr("add_field")(py::arg("field_name") = sparse,
                             py::arg("datatype") = data_type_cls.attr("SPARSE_FLOAT_VECTOR"));
    // Milvus computes the sparse vector from the text on each write, which is why build_entities
    // does not send that field. For a field "title" the function is named "title_bm25".
    schema.attr("add_function")(function_cls(py::arg("name") = pyrt::concat({field, py::str("_bm25")}),
                                             py::arg("function_type") = function_type_cls.attr("BM25"),
                                             py::arg("input_field_names") = field,
                                             py::arg("output_field_names") = sparse));
  }
}

// Relies on the lengths recorded beforehand: ensure_index calls ensure_vector_dimensions before it
// comes here.
void add_vector_schema_fields(py::object self, py::object schema, py::object data_type_cls) {
  py::object dimensions = dimensions_of(self);
  for (py::handle config : vector_configs(self)) {
    py::object field = field_name(config);
    schema.attr("add_field")(py::arg("field_name") = field, py::arg("datatype") = data_type_cls.attr("FLOAT_VECTOR"),
                             py::arg("dim") = dimensions[field]);  // KeyError when no length is known
  }
}

// The metric has to be the one the search sends; build_fulltext_requests names "BM25" for the same
// fields.
void add_fulltext_indexes(py::object self, py::object index_params_obj) {
  for (py::handle config : fulltext_configs(self))
    index_params_obj.attr("add_index")(py::arg("field_name") = sparse_field_name(self, field_name(config)),
                                       py::arg("index_type") = "SPARSE_INVERTED_INDEX",
                                       py::arg("metric_type") = "BM25");
}

// All dense branches share one index type, one metric and one parameter map, resolved once.
// build_vector_requests reads the same _distance_metric, so index and search agree.
void add_vector_indexes(py::object self, py::object index_params_obj) {
  py::object params = resolve_vector_index_params(self);
  for (py::handle config : vector_configs(self))
    index_params_obj.attr("add_index")(py::arg("field_name") = field_name(config),
                                       py::arg("index_type") = self.attr("_index_type"),
                                       py::arg("metric_type") = self.attr("_distance_metric"),
                                       py::arg("params") = params);
}

// The client class's own index-parameter builder opens no connection, so
// this works on a server that checks a token without a second login.
pyrt::Task prepare_index_params(py::object self, py::object milvus_client_cls) {
  // Nothing is awaited here, yet the method is a coroutine and ensure_index awaits it, so an
  // override has to be awaitable too. The two helpers are called by name on self and can be
  // overridden as well.
  py::object params = milvus_client_cls.attr("prepare_index_params")();
  pyrt::call_method(self, pyrt::name<"_add_fulltext_indexes">(), params);
  pyrt::call_method(self, pyrt::name<"_add_vector_indexes">(), params);
  co_return params;
}

// The engine reports the analyser as the text "true" among a field's
// parameters, and nothing at all for a field without one: only a flag that
// reads as enabled (True or "true") counts.
bool analyzer_enabled(py::handle flag) {
  // An identity test, so the integer 1 does not count as enabled. Text is compared in lower case,
  // which lets "True" and "TRUE" pass along with "true".
  if (flag.ptr() == Py_True) return true;
  if (!PyUnicode_Check(flag.ptr())) return false;
  return py::str(flag).attr("lower")().equal(py::str("true"));
}

// The names come from a set or a list; sorting gives the error message the same order each time. A
// negative result means the sort raised, and that exception is passed on.
py::object sorted_names(py::handle names) {
  py::list out = new_list(names);
  if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
  return out;
}

// Checks a collection found on the server in three steps: the fields by name, then the analysers,
// then the indexes. Each step gathers or tests its names against the configured branches, and the
// first step that fails raises RuntimeError.
pyrt::Task validate_existing_collection(py::object self) {
  pyrt::Held<> client = mv::client_of(self);
  pyrt::Held<> collection = mv::collection_of(self);
  py::object describe = pyrt::call_method(client, pyrt::name<"describe_collection">(), collection);
  pyrt::Held<> info = co_await pyrt::await_(std::move(describe));
  pyrt::Held<py::dict> fields;
  pyrt::Held<> listed = mv::get_or(info, "fields", py::list());
  // Arranges the descriptions by field name, so that the later steps can look a field up without
  // searching the list again.
  for (py::handle description : listed) fields[mv::get_or(description, "name", py::none())] = description;
  pyrt::Held<py::list> text_fields;  // the query field, then each full-text field, once each
  // The query field comes first whether or not a branch names it, because ensure_index also
  // creates it in any case.
  text_fields.append(mv::field_of(self));
  pyrt::Held<py::list> indexed;  // sparse fields, then dense fields
  for (py::handle config : fulltext_configs(self)) {
    py::object field = field_name(config);
    // A full-text branch on the query field would otherwise enter the name a second time and have
    // its analyser tested twice.
    if (!pyrt::contains(text_fields, field)) text_fields.append(field);
    indexed.append(sparse_field_name(self, field));
  }
  for (py::handle config : vector_configs(self)) indexed.append(field_name(config));
  // A set, so a name wanted for two reasons is reported once.
  pyrt::Held<py::set> required;
  required.add(py::str("id"));
  required.add(py::str("metadata"));
  for (py::handle name : text_fields) required.add(name);
  for (py::handle name : indexed) required.add(name);
  pyrt::Held<py::set> missing;
  for (py::handle name : required)
    if (!fields.contains(name)) missing.add(name);
  // Raised after the whole set has been compared, so one message lists all missing fields.
  if (py::len(missing) > 0) {
    PyErr_SetString(PyExc_RuntimeError, (std::string(kIncompatible) + "Missing fields: " +
                                         pyrt::shown_repr(sorted_names(missing)))
                                            .c_str());
    throw py::error_already_set();
  }
  // The fields are known to exist by now, so an absent flag here really means that the field
  // reports no analyser.
  for (py::handle name : text_fields) {
    py::object description = mv::get_or(fields, name, py::dict());
    py::object flag = mv::get_or(description, "enable_analyzer", py::none());
    // The flag is looked for on the description first and among its "params" second, which covers
    // both places where the client may report it.
    if (flag.is_none()) flag = mv::get_or(mv::get_or(description, "params", py::dict()), "enable_analyzer", py::none());
    if (!analyzer_enabled(flag)) {
      PyErr_SetString(PyExc_RuntimeError, (std::string(kIncompatible) + "Field '" + pyrt::shown(name) +
                                           "' must enable analyzer support for BM25.")
                                              .c_str());
      throw py::error_already_set();
    }
  }
  // The client lists index names; asked per field it names that field's indexes.
  pyrt::Held<py::list> unindexed;
  // One request per sparse or dense field, each awaited before the next. Unindexed fields are
  // collected so that the error names all of them.
  for (py::handle name : indexed) {
    pyrt::Held<py::dict> call;
    call["collection_name"] = collection;
    call["field_name"] = name;
    py::object request = client.attr("list_indexes")(**call);
    pyrt::Held<> names = co_await pyrt::await_(std::move(request));
    if (names.is_none() || py::len(names) == 0) unindexed.append(name);
  }
  if (py::len(unindexed) > 0) {
    PyErr_SetString(PyExc_RuntimeError, (std::string(kIncompatible) + "Missing indexes for fields: " +
                                         pyrt::shown_repr(sorted_names(unindexed)))
                                            .c_str());
    throw py::error_already_set();
  }
  co_return py::none();
}

// Holds the lock while it checks, creates or validates, and loads. Lengths, schema, index
// parameters, creation and load must follow in that order, as each step uses the result of the one
// before.
pyrt::Task ensure_index(py::object self) {
  // The pymilvus classes are fetched before the lock is taken, so a failure to find one leaves no
  // lock to release.
  pyrt::Held<> data_type = py::reinterpret_borrow<py::object>(mv::pymilvus_DataType());
  pyrt::Held<> function_cls = py::reinterpret_borrow<py::object>(pymilvus_Function());
  pyrt::Held<> function_type = py::reinterpret_borrow<py::object>(pymilvus_FunctionType());
  pyrt::Held<> client_cls = py::reinterpret_borrow<py::object>(pymilvus_MilvusClient());
  // Kept in a local so that acquire and release act on the same lock object.
  pyrt::Held<> lock = self.attr("_index_creation_lock");
  py::object acquire = lock.attr("acquire")();
  // Awaited outside the try block: if the wait is cancelled, the lock is not held and must not be
  // released.
  co_await pyrt::await_(std::move(acquire));
  try {
    pyrt::Held<> client = mv::client_of(self);
    pyrt::Held<> collection = mv::collection_of(self);
    py::object exists_request = pyrt::call_method(client, pyrt::name<"has_collection">(), collection);
    // Asked while holding the lock. A task that waited for another one's creation then finds the
    // collection and takes the validation path.
    const bool exists = pyrt::truth(co_await pyrt::await_(std::move(exists_request)));
    if (!exists) {
      // Must come before the schema, since add_vector_schema_fields looks up a length for each
      // dense field and fails without one.
      co_await ensure_vector_dimensions(self);
      pyrt::Held<> schema = client.attr("create_schema")();
      schema.attr("add_field")(py::arg("field_name") = "id", py::arg("datatype") = data_type.attr("VARCHAR"),
                               py::arg("is_primary") = true, py::arg("auto_id") = false,
                               py::arg("max_length") = self.attr("_id_max_length"));
      // The query field is added here even when no full-text branch names it, because each chunk's
      // content is stored in it; add_fulltext_schema_fields skips it for that reason.
      schema.attr("add_field")(py::arg("field_name") = mv::field_of(self),
                               py::arg("datatype") = data_type.attr("VARCHAR"),
                               py::arg("max_length") = self.attr("_content_max_length"),
                               py::arg("enable_analyzer") = true);
      schema.attr("add_field")(py::arg("field_name") = "metadata", py::arg("datatype") = data_type.attr("JSON"));
      // Passed by keyword, so the names must equal those registered for the method in the module
      // body.
      self.attr("_add_fulltext_schema_fields")(py::arg("schema") = schema, py::arg("data_type_cls") = data_type,
                                               py::arg("function_cls") = function_cls,
                                               py::arg("function_type_cls") = function_type);
      self.attr("_add_vector_schema_fields")(py::arg("schema") = schema, py::arg("data_type_cls") = data_type);
      py::object prepare = pyrt::call_method(self, pyrt::name<"_prepare_index_params">(), client_cls);
      pyrt::Held<> index_params = co_await pyrt::await_(std::move(prepare));
      // The indexes go along with the creation request, so the collection is ready to be loaded
      // once this returns.
      py::object create = client.attr("create_collection")(
          py::arg("collection_name") = collection, py::arg("schema") = schema, py::arg("index_params") = index_params);
      co_await pyrt::await_(std::move(create));
    } else {
      // Failing here, before the load, names what is missing instead of leaving it to a failed
      // search.
      py::object check = pyrt::call_method(self, pyrt::name<"_validate_existing_collection">());
      co_await pyrt::await_(std::move(check));
    }
    py::object load = pyrt::call_method(client, pyrt::name<"load_collection">(), collection);
    co_await pyrt::await_(std::move(load));
  } catch (...) {
    // A coroutine may not await inside a catch block; asyncio's release is a plain call, so it can
    // stand here. Catching everything also frees the lock when the task is cancelled.
    lock.attr("release")();
    throw;
  }
  lock.attr("release")();
  co_return py::none();
}

// --- create ---------------------------------------------------------------------------------

py::object text_of(py::handle content) {
  // A str is returned as it is and other content goes through str(). The embedders and the chunks
  // built from search hits therefore get text.
  if (PyUnicode_Check(content.ptr())) return py::reinterpret_borrow<py::object>(content);
  return pyrt::str_of(content);
}

// Asks one branch's embedder for all texts in a single call, then checks shape and count before
// lengths, because the length check needs at least one proper vector. It compares with the
// recorded length but does not record a new one.
pyrt::Task embed_contents_for_vector_config(py::object self, py::object vector_config, py::object contents,
                                            py::object expected_count) {
  pyrt::Held<> field = field_name(vector_config);
  pyrt::Held<> invoker = invoker_of(vector_config);
  if (invoker.is_none()) no_invoker(field);
  py::object request = pyrt::call_method(invoker, pyrt::name<"invoke">(), contents);
  pyrt::Held<> result = co_await pyrt::await_(std::move(request));
  py::list embeddings = normalize_batch_embeddings(self, result, expected_count);
  validate_embedding_dimensions(self, field, embeddings);
  co_return embeddings;
}

// Embeds the chunks' texts branch by branch and gathers the vectors per chunk id, for example
// {"c1": {"dense": [0.1, 0.2]}}. The chunk list must not be empty, since the length is taken from
// the first vector; create returns earlier in that case.
pyrt::Task get_chunk_embeddings(py::object self, py::object chunks) {
  pyrt::Held<py::dict> by_id;
  pyrt::Held<py::list> ids;
  pyrt::Held<py::list> contents;
  for (py::handle chunk : chunks) {
    py::object id = chunk.attr("id");
    ids.append(id);
    if (!by_id.contains(id)) by_id[id] = py::dict();
    // ids and contents grow together, so position i in both belongs to the same chunk. The vectors
    // are matched to ids by that position further down.
    contents.append(text_of(chunk.attr("content")));
  }
  pyrt::Held<py::list> configs = vector_configs(self);
  pyrt::Held<py::int_> count(py::len(ids));
  for (py::handle config : configs) {
    // Called through the Python attribute, by keyword, so an override can embed a branch in its
    // own way.
    py::object embed = self.attr("_embed_contents_for_vector_config")(
        py::arg("vector_config") = config, py::arg("contents") = contents, py::arg("expected_count") = count);
    pyrt::Held<> embeddings = co_await pyrt::await_(std::move(embed));
    py::object field = field_name(config);
    // An override may return another number of vectors, so the count is tested again. The loop
    // below uses the vector's position to index ids and would otherwise pair wrongly or run past
    // the end.
    if (py::len(embeddings) != py::len(ids))
      throw py::value_error("Embedding invoker returned an unexpected number of vectors. Expected " +
                            std::to_string(py::len(ids)) + ", got " + std::to_string(py::len(embeddings)) + ".");
    // Recorded before the first batch is stored. If the collection is still missing, ensure_index
    // then finds the length known and needs no probe for this field.
    dimensions_of(self)[field] = py::int_(py::len(embeddings[py::int_(0)]));
    std::size_t i = 0;
    for (py::handle vector : embeddings) by_id[ids[py::int_(i++)]][field] = vector;
  }
  co_return py::object(by_id);
}

// Makes one entity per chunk with the id, the text, the metadata and the dense vectors. The text
// is written to the query field and to each full-text field, as every BM25 function reads from its
// own input field.
py::list build_entities(py::object self, py::object chunks, py::object dense_vectors_by_id) {
  py::object query_field = mv::field_of(self);
  py::list text_fields;
  for (py::handle config : fulltext_configs(self)) text_fields.append(field_name(config));
  py::list dense_fields;
  for (py::handle config : vector_configs(self)) dense_fields.append(field_name(config));
  // With full-text branches alone, the vector map is not consulted, so an empty map is fine.
  const bool dense = py::len(dense_fields) > 0;
  py::str id_key("id"), metadata_key("metadata");
  py::list entities;
  for (py::handle chunk : chunks) {
    py::object id = chunk.attr("id");
    py::object content = chunk.attr("content");
    py::object metadata = chunk.attr("metadata");
    py::dict entity;
    entity[id_key] = id;
    entity[query_field] = content;
    entity[metadata_key] = mv::stored_metadata(metadata);
    for (py::handle field : text_fields) entity[field] = content;
    if (dense) {
      // An id without any vectors and an id lacking one field end in the same error, which names
      // the first dense field not found.
      py::object vectors = mv::get_or(dense_vectors_by_id, id, py::none());
      for (py::handle field : dense_fields) {
        py::object vector = vectors.is_none() ? py::none() : mv::get_or(vectors, field, py::none());
        if (vector.is_none())
          throw py::value_error("Missing dense vector for chunk '" + pyrt::shown(id) + "' field '" +
                                pyrt::shown(field) + "'.");
        entity[field] = vector;
      }
    }
    entities.append(entity);
  }
  return entities;
}

// Embeds the whole list first and then hands it to the base class, which calls create_hook for the
// batches. The embedders therefore see one call per branch however small batch_size is.
pyrt::Task create(py::object self, py::object chunks, py::object batch_size, py::kwargs kwargs) {
  if (chunks.is_none() || py::len(chunks) == 0) co_return py::none();
  py::object embed = pyrt::call_method(self, pyrt::name<"_get_chunk_embeddings">(), chunks);
  pyrt::Held<> dense = co_await pyrt::await_(std::move(embed));
  // The vectors travel as the extra keyword dense_vectors; create_hook takes them out again.
  // Renaming it on one side alone would leave create_hook with an empty map and make
  // build_entities raise for dense branches.
  py::object base = pyrt::super_(hybrid_class, self)
                        .attr("create")(chunks, py::arg("batch_size") = batch_size,
                                        py::arg("dense_vectors") = dense, **kwargs);
  co_await pyrt::await_(std::move(base));
  co_return py::none();
}

// The collection, made when missing; caller vectors (when given) first fix the dense lengths.
pyrt::Task ensure_collection(py::object self, py::object dense_vectors) {
  // A check without the lock that spares the usual write the cost of ensure_index. When the answer
  // is no, ensure_index asks again while holding the lock, so a collection made in between is
  // noticed.
  py::object exists_request = pyrt::call_method(mv::client_of(self), pyrt::name<"has_collection">(),
                                                mv::collection_of(self));
  if (pyrt::truth(co_await pyrt::await_(std::move(exists_request)))) co_return py::none();
  // Lengths are learnt from caller vectors just when the collection has to be created, because an
  // existing one already has them fixed.
  if (!dense_vectors.is_none()) {
    py::object learn = pyrt::call_method(self, pyrt::name<"_set_dimensions_from_dense_vectors">(), dense_vectors);
    co_await pyrt::await_(std::move(learn));
  }
  py::object ensure = pyrt::call_method(self, pyrt::name<"ensure_index">());
  co_await pyrt::await_(std::move(ensure));
  co_return py::none();
}

// Stores one batch for create: it makes sure the collection exists, joins the chunks with their
// vectors by id and upserts the result.
pyrt::Task create_hook(py::object self, py::object chunks, py::kwargs kwargs) {
  pyrt::Held<py::dict> rest = py::dict(kwargs);
  // Taken out and not just read, because what is left in rest goes on to the upsert, which is not
  // meant to receive the vectors a second time. Without the key an empty map is used, which
  // suffices for a purely full-text configuration.
  pyrt::Held<> dense = rest.contains("dense_vectors") ? py::object(rest.attr("pop")("dense_vectors"))
                                                     : py::object(py::dict());
  // No vectors are passed for learning lengths: get_chunk_embeddings has recorded them by the time
  // create reaches this hook.
  co_await ensure_collection(self, py::none());
  pyrt::Held<> entities = self.attr("_build_entities")(chunks, py::arg("dense_vectors_by_id") = dense);
  co_await mv::upsert_entities(self, entities, rest);
  co_return py::none();
}

// Splits a (chunk, vector) pair, returning the chunk and writing the vector to the reference
// argument. Any sequence of two members will do, so a list works as well as a tuple; another
// length raises.
py::object pair_members(py::handle pair, py::object& vector) {
  py::tuple members = py::reinterpret_steal<py::tuple>(PySequence_Tuple(pair.ptr()));
  if (!members) throw py::error_already_set();
  if (py::len(members) != 2)
    throw py::value_error("Expected a (chunk, vector) pair, got " + std::to_string(py::len(members)) + " members.");
  vector = members[1];
  return members[0];
}

// Takes each field's length from its first pair and probes the fields that are left. For {"dense":
// [(c1, [0.1, 0.2, 0.3])]} it records 3 for "dense".
pyrt::Task set_dimensions_from_dense_vectors(py::object self, py::object dense_vectors) {
  for (auto item : py::reinterpret_borrow<py::dict>(dense_vectors)) {
    py::object pairs = py::reinterpret_borrow<py::object>(item.second);
    // A field without pairs says nothing about its length and is left to the probe, which needs
    // that branch's invoker.
    if (pairs.is_none() || py::len(pairs) == 0) continue;
    py::object vector;
    py::object chunk = pair_members(pairs[py::int_(0)], vector);
    if (vector.is_none())
      throw py::value_error("Missing dense vector for chunk '" + pyrt::shown(chunk.attr("id")) + "' field '" +
                            pyrt::shown(item.first) + "'.");
    dimensions_of(self)[item.first] = py::int_(py::len(vector));
  }
  // Runs after the loop so that fields just recorded are skipped and their embedders are not
  // called.
  co_await ensure_vector_dimensions(self);
  co_return py::none();
}

// Turns the caller's grouping by field into the grouping by chunk that build_entities reads. {"a":
// [(c1, v1)], "b": [(c1, v2)]} becomes {id of c1: {"a": v1, "b": v2}}.
py::dict dense_vectors_to_id_map(py::object, py::object dense_vectors) {
  py::dict out;
  for (auto item : py::reinterpret_borrow<py::dict>(dense_vectors)) {
    for (py::handle pair : item.second) {
      py::object vector;
      py::object id = pair_members(pair, vector).attr("id");
      // The inner map is made once per id. Making it anew for each pair would drop the vectors
      // that an earlier field had put there.
      if (!out.contains(id)) out[id] = py::dict();
      out[id][item.first] = vector;
    }
  }
  return out;
}

// Stores one batch with vectors supplied by the caller, so the chunks' texts are not embedded. An
// embedder is called at most to probe a length while the collection is being created.
pyrt::Task create_from_vector_hook(py::object self, py::object chunks, py::object dense_vectors, py::kwargs kwargs) {
  if (chunks.is_none() || py::len(chunks) == 0) co_return py::none();
  // Missing and empty input are both turned into an empty map, so the calls below need no test for
  // None. With dense branches configured, build_entities then raises for the first chunk.
  pyrt::Held<> given = (dense_vectors.is_none() || !pyrt::truth(dense_vectors)) ? py::object(py::dict())
                                                                               : dense_vectors;
  co_await ensure_collection(self, given);
  pyrt::Held<> by_id = pyrt::call_method(self, pyrt::name<"_dense_vectors_to_id_map">(), given);
  pyrt::Held<> entities = self.attr("_build_entities")(chunks, py::arg("dense_vectors_by_id") = by_id);
  co_await mv::upsert_entities(self, entities, mv::kwargs_or_none(kwargs));
  co_return py::none();
}

// --- retrieval --------------------------------------------------------------------------------

py::dict search_param(py::handle config, py::object metric) {
  py::dict param;
  // The default metric is set first and the branch's own search_params are merged over it. With
  // {"nprobe": 16} the result has both keys; a metric_type given there replaces the default.
  param["metric_type"] = metric;
  py::object extra = config.attr(pyrt::name<"extra_kwargs">());
  py::object given = extra.is_none() ? py::object(py::dict()) : mv::get_or(extra, "search_params", py::dict());
  if (!given.is_none()) param.attr("update")(given);
  return param;
}

py::object branch_request(py::object request_cls, py::handle config, py::object data, py::object anns_field,
                          py::object metric, py::object filter_expr, py::object limit) {
  // A branch's own top_k takes precedence over the page size when it is set: with 30 hits wanted
  // and top_k 5, this request asks for 5.
  py::object top_k = config.attr(pyrt::name<"top_k">());
  // The client takes a list of queries. Sending a list of one is the reason convert_search_results
  // reads just the first group of hits.
  py::list items;
  items.append(data);
  return request_cls(py::arg("data") = items, py::arg("anns_field") = anns_field,
                     py::arg("param") = search_param(config, metric),
                     py::arg("limit") = top_k.is_none() ? limit : top_k, py::arg("expr") = filter_expr);
}

// Gives two parallel lists, one request and one weight per full-text branch. The text itself is
// sent as data, because the engine turns it into a sparse vector on its side.
py::tuple build_fulltext_requests(py::object self, py::object request_cls, py::object query, py::object filter_expr,
                                  py::object limit) {
  py::list requests, weights;
  // Without query text there is nothing to rank by BM25, so a search by vectors alone gets no
  // full-text requests and no weights for them.
  if (query.is_none() || !pyrt::truth(query)) return py::make_tuple(requests, weights);
  for (py::handle config : fulltext_configs(self)) {
    requests.append(branch_request(request_cls, config, query, sparse_field_name(self, field_name(config)),
                                   py::str("BM25"), filter_expr, limit));
    weights.append(config.attr(pyrt::name<"weight">()));
  }
  return py::make_tuple(requests, weights);
}

// The dense counterpart: the same two parallel lists, for the branches that have a vector.
py::tuple build_vector_requests(py::object self, py::object request_cls, py::object dense_vectors,
                                py::object filter_expr, py::object limit) {
  py::list requests, weights;
  if (dense_vectors.is_none()) return py::make_tuple(requests, weights);
  py::object metric = self.attr("_distance_metric");
  for (py::handle config : vector_configs(self)) {
    py::object field = field_name(config);
    // A branch without a vector is left out together with its weight. Skipping just the request
    // would shift the weights against the requests.
    if (!pyrt::contains(dense_vectors, field)) continue;
    requests.append(branch_request(request_cls, config, dense_vectors[field], field, metric, filter_expr, limit));
    weights.append(config.attr(pyrt::name<"weight">()));
  }
  return py::make_tuple(requests, weights);
}

// Scales the weights to a sum of 1: [2, 1, 1] becomes [0.5, 0.25, 0.25]. Since just the branches
// that take part are passed in, a single remaining weight of 0.3 becomes 1.0.
py::list normalize_hybrid_weights(py::object, py::object weights) {
  py::list out;
  // retrieve_by_vector calls this before it tests for requests, so no weights has to be a valid
  // input and must not reach the sum check.
  if (py::len(weights) == 0) return out;
  double total = 0.0;
  for (py::handle weight : weights) {
    const double value = pyrt::to_double(weight, "weight");
    if (value < 0) throw py::value_error("Hybrid weights must be non-negative.");
    total += value;
  }
  // Written as a negation so that NaN is refused as well: NaN passes the test for negative values,
  // but a NaN total is not greater than 0.
  if (!(total > 0)) throw py::value_error("Hybrid weights must sum to a positive value.");
  for (py::handle weight : weights) out.append(py::float_(pyrt::to_double(weight, "weight") / total));
  return out;
}

py::object extract_hit_value(py::object, py::object hit, py::object attribute) {
  return mv::extract_entity_field(hit, attribute, py::none());
}

// Handles two shapes of hit: one that carries its fields under "entity", and a flat mapping whose
// fields lie next to the id. The nested form is tried first.
py::object extract_hit_entity(py::object self, py::object hit) {
  py::object entity = extract_hit_value(self, hit, py::str("entity"));
  if (entity.is_none() && pyrt::isinstance(hit, pyrt::stdlib::abc_Mapping())) return hit;
  return entity;
}

// Ids are given out as text, so a numeric 42 becomes "42". A hit without an id is an error,
// because a chunk cannot be matched to its record without one.
py::str coerce_chunk_id(py::object, py::object hit_id) {
  if (hit_id.is_none()) throw py::value_error("Milvus search hit is missing an id.");
  return pyrt::str_of(hit_id);
}

// Keeps a missing distance as None, so that "no score" stays different from a score of 0.0. A
// numeric string is refused, not parsed.
py::object coerce_hit_score(py::object, py::object distance) {
  if (distance.is_none()) return py::none();
  if (!PyLong_Check(distance.ptr()) && !PyFloat_Check(distance.ptr()))
    throw py::value_error("Milvus search hit distance must be numeric when present.");
  return py::float_(pyrt::to_double(distance, "distance"));
}

// Any mapping is returned as it is, not converted to a dict. convert_search_results replaces None
// before calling this, so None raises just for direct callers.
py::object coerce_chunk_metadata(py::object, py::object metadata) {
  if (!pyrt::isinstance(metadata, pyrt::stdlib::abc_Mapping()))
    throw py::value_error("Milvus search hit metadata must be a dictionary.");
  return metadata;
}

// Turns the client's answer into chunks in the order of the hits. No answer, no groups and an
// empty first group all give an empty list, while a malformed hit raises and stops the conversion.
py::list convert_search_results(py::object self, py::object results) {
  py::list out;
  if (results.is_none() || py::len(results) == 0) return out;
  // One query is sent per request, so the first group holds all the hits.
  py::object hits = results[py::int_(0)];
  if (hits.is_none() || py::len(hits) == 0) return out;
  py::object query_field = mv::field_of(self);
  // The tuple of keyword names is built on the first call and released from its owner, so it stays
  // alive for the life of the process. Its order must match the values passed to call_kw below.
  static py::handle names = py::make_tuple("id", "content", "metadata", "score").release();
  py::str id_key("id"), distance_key("distance"), metadata_key("metadata");
  for (py::handle h : hits) {
    py::object hit = py::reinterpret_borrow<py::object>(h);
    py::str id = coerce_chunk_id(self, extract_hit_value(self, hit, id_key));
    py::object score = coerce_hit_score(self, extract_hit_value(self, hit, distance_key));
    py::object entity = extract_hit_entity(self, hit);
    py::object metadata = mv::extract_entity_field(entity, metadata_key, py::dict());
    // Absent or empty metadata is replaced by a new dict, so chunks do not share one empty
    // dictionary. Other values go on to the mapping check.
    if (metadata.is_none() || (PyDict_Check(metadata.ptr()) && PyDict_GET_SIZE(metadata.ptr()) == 0))
      metadata = py::dict();
    metadata = coerce_chunk_metadata(self, metadata);
    py::object content = text_of(mv::extract_entity_field(entity, query_field, py::str("")));
    out.append(pyrt::call_kw(core_Chunk(), names, id, content, metadata, score));
  }
  return out;
}

// Lists what a chunk is built from. Dense and sparse vectors are left out, which keeps search
// answers small. The text field is the configured one, not a fixed "content".
py::list search_output_fields(py::handle self) {
  py::list fields;
  fields.append("id");
  fields.append(mv::field_of(self));
  fields.append("metadata");
  return fields;
}

// An update writes records back, so it also reads the other text fields and the dense vectors. The
// sparse fields are not listed, because the engine derives them from the text.
py::list update_output_fields(py::object self) {
  py::list fields = search_output_fields(self);
  py::object query_field = mv::field_of(self);
  for (py::handle config : fulltext_configs(self)) {
    py::object field = field_name(config);
    // The query field is already in the list and must not be asked for twice.
    if (!field.equal(query_field)) fields.append(field);
  }
  for (py::handle config : vector_configs(self)) fields.append(field_name(config));
  return fields;
}

// Embeds the query for each branch that has an embedder and passes the vectors on to the vector
// search, which also builds the full-text requests from the same query.
pyrt::Task retrieve(py::object self, py::object query, py::object filters, py::object options, py::kwargs kwargs) {
  pyrt::Held<py::dict> dense;
  pyrt::Held<py::list> configs = vector_configs(self);
  for (py::handle config : configs) {
    pyrt::Held<> invoker = invoker_of(config);
    // A branch without an invoker is passed over here, whereas embedding on a write raises. The
    // search then goes ahead with the other branches.
    if (invoker.is_none()) continue;
    py::object request = pyrt::call_method(invoker, pyrt::name<"invoke">(), query);
    pyrt::Held<> result = co_await pyrt::await_(std::move(request));
    dense[field_name(config)] = normalize_single_embedding(self, result);
  }
  // The four values are passed by position and must stay in the order of retrieve_by_vector's
  // parameters; the caller's keywords go along unchanged.
  py::object search = pyrt::call_method_star(self, pyrt::name<"_retrieve_by_vector">(), py::handle(), kwargs,
                                             {query, py::object(dense), filters, options});
  co_return co_await pyrt::await_(std::move(search));
}

// Builds one request per usable branch, sends them as a plain or a hybrid search, converts the
// hits and cuts out the page. It embeds nothing, so dense branches take part just as far as
// dense_vectors covers them.
pyrt::Task retrieve_by_vector(py::object self, py::object query, py::object dense_vectors, py::object filters,
                              py::object options, py::kwargs kwargs) {
  pyrt::Held<> request_cls = py::reinterpret_borrow<py::object>(pymilvus_AnnSearchRequest());
  pyrt::Held<> ranker_cls = py::reinterpret_borrow<py::object>(pymilvus_WeightedRanker());
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  const std::string expression = mv::translate_with(mv::translator_of(self), normalized);
  // An empty expression becomes None, which means "no filter" for the branch requests and for the
  // test before the plain search.
  pyrt::Held<> filter_expr = expression.empty() ? py::object(py::none()) : py::object(py::str(expression));
  // Worked through: limit 5 with offset 10 asks for 15 hits, and applying the options at the end
  // drops ten and keeps five.
  long long limit = kDefaultTopK, offset = 0;
  if (!options.is_none()) {
    py::object given = options.attr("limit");
    if (!given.is_none() && pyrt::to_integer(given, "limit") != 0) limit = pyrt::to_integer(given, "limit");
    py::object skip = options.attr("offset");
    if (!skip.is_none()) offset = pyrt::to_integer(skip, "offset");
  }
  // The page starts after the offset: every branch and the fusion are asked for offset + limit hits.
  pyrt::Held<py::int_> wanted(limit + offset);
  // The full-text requests come first and the dense ones after them. The weights are joined in the
  // same order below, because the ranker matches weights to requests by position.
  pyrt::Held<py::tuple> text = self.attr("_build_fulltext_requests")(request_cls, query, filter_expr, wanted);
  pyrt::Held<py::tuple> dense = self.attr("_build_vector_requests")(request_cls, dense_vectors, filter_expr, wanted);
  pyrt::Held<py::list> requests = new_list(text[0]);
  for (py::handle request : dense[0]) requests.append(request);
  pyrt::Held<py::list> raw_weights = new_list(text[1]);
  for (py::handle weight : dense[1]) raw_weights.append(weight);
  // Done before the test for an empty list, so negative weights, or weights that sum to 0, raise
  // even when a single branch is left.
  pyrt::Held<> weights = pyrt::call_method(self, pyrt::name<"_normalize_hybrid_weights">(), raw_weights);
  if (py::len(requests) == 0) co_return py::list();
  pyrt::Held<py::dict> call;
  call["collection_name"] = mv::collection_of(self);
  pyrt::Held<> answer;
  // With one branch there is nothing to fuse. Its request is unpacked into a plain search and its
  // weight plays no part, so the scores are the engine's own distances.
  if (py::len(requests) == 1) {
    pyrt::Held<> only = requests[py::int_(0)];
    call["data"] = only.attr("data");
    call["anns_field"] = only.attr("anns_field");
    call["search_params"] = only.attr("param");
    call["limit"] = wanted;
    call["output_fields"] = search_output_fields(self);
    // The caller's keywords are written over the defaults, so output_fields, for instance, can be
    // replaced.
    for (auto item : kwargs) call[item.first] = item.second;
    // Set after the keywords, so a filter keyword from the caller cannot displace the one built
    // from filters.
    if (!filter_expr.is_none()) call["filter"] = filter_expr;
    py::object request = mv::client_of(self).attr("search")(**call);
    answer = co_await pyrt::await_(std::move(request));
  } else {
    call["reqs"] = requests;
    // The weights are unpacked into separate arguments, one for each request.
    call["ranker"] = ranker_cls(*weights);
    call["limit"] = wanted;
    call["output_fields"] = search_output_fields(self);
    mv::add_kwargs(call, mv::kwargs_or_none(kwargs), "hybrid_search");
    py::object request = mv::client_of(self).attr("hybrid_search")(**call);
    answer = co_await pyrt::await_(std::move(request));
  }
  py::object chunks = pyrt::call_method(self, pyrt::name<"_convert_search_results_to_chunks">(), answer);
  // The engine was asked for everything from the first hit on, so the offset is still to be taken
  // off. Without options the default limit has already given the final page.
  if (!options.is_none()) chunks = mv::apply_query_options(chunks, options);
  co_return chunks;
}

// --- update, delete, clear --------------------------------------------------------------------

pyrt::Task enrich_update_values(py::object self, py::object update_values) {
  pyrt::Held<py::dict> enriched = py::dict(update_values);
  // Finds the text that the update brings. With no "content", or with None for it, the full-text
  // fields are tried in configuration order and the first one present supplies it.
  pyrt::Held<> content = mv::get_or(update_values, "content", py::none());
  if (content.is_none()) {
    for (py::handle config : fulltext_configs(self)) {
      py::object field = field_name(config);
      if (pyrt::contains(update_values, field)) {
        content = update_values[field];
        // Also stored as "content", so update_hook treats it as the new text: {"title": "x"}
        // rewrites the query field with "x" too.
        enriched["content"] = content;
        break;
      }
    }
  }
  // An update of metadata alone ends here and costs no embedder calls; the stored vectors still
  // fit the unchanged text.
  if (content.is_none()) co_return py::object(enriched);
  pyrt::Held<py::list> configs = vector_configs(self);
  for (py::handle config : configs) {
    pyrt::Held<> field = field_name(config);
    pyrt::Held<> invoker = invoker_of(config);
    // New text needs new vectors in every dense field. Stopping is better than leaving a vector
    // that belongs to the old text.
    if (invoker.is_none()) no_invoker(field);
    py::object request = pyrt::call_method(invoker, pyrt::name<"invoke">(), content);
    pyrt::Held<> result = co_await pyrt::await_(std::move(request));
    // Replaces a vector the caller may have put in the update for this field, so that vector and
    // text agree.
    enriched[field] = normalize_single_embedding(self, result);
  }
  co_return py::object(enriched);
}

// Adds the new vectors to the values and then lets the base class carry on, which ends in
// update_hook. An embedder failure surfaces before any record is read or written.
pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object batch_size,
                  py::kwargs kwargs) {
  py::object enrich = pyrt::call_method(self, pyrt::name<"_enrich_update_values_with_embeddings">(), update_values);
  pyrt::Held<> enriched = co_await pyrt::await_(std::move(enrich));
  py::object base = pyrt::super_(hybrid_class, self)
                        .attr("update")(enriched, py::arg("filters") = filters, py::arg("batch_size") = batch_size,
                                        **kwargs);
  co_await pyrt::await_(std::move(base));
  co_return py::none();
}

// Reads the matching records, puts the new values over the old ones and upserts the result by id.
// Text, vectors and metadata are taken from the update where it has them and from the row where it
// does not.
pyrt::Task update_hook(py::object self, py::object update_values, py::object filters, py::object batch_size,
                       py::kwargs kwargs) {
  pyrt::Held<> normalized = pyrt::call_method(self, pyrt::name<"_normalize_filters">(), filters);
  pyrt::Held<> fields = pyrt::call_method(self, pyrt::name<"_update_output_fields">());
  pyrt::Held<> rows = co_await mv::query_update_records(mv::client_of(self), mv::collection_of(self), normalized,
                                                        mv::translator_of(self), fields, mv::logger_of(self));
  // None means that there is nothing to update, so the function ends without a write.
  if (rows.is_none()) co_return py::none();
  pyrt::Held<> query_field = mv::field_of(self);
  pyrt::Held<py::list> text_fields;
  for (py::handle config : fulltext_configs(self)) text_fields.append(field_name(config));
  pyrt::Held<py::list> dense_fields;
  for (py::handle config : vector_configs(self)) dense_fields.append(field_name(config));
  // Metadata takes what the update sets, but never the values of the
  // full-text and dense fields, which the collection keeps in fields of their own.
  pyrt::Held<py::dict> metadata_values;
  for (auto item : py::reinterpret_borrow<py::dict>(py::dict(update_values)))
    if (!pyrt::contains(text_fields, item.first) && !pyrt::contains(dense_fields, item.first))
      metadata_values[item.first] = item.second;
  pyrt::Held<py::dict> changes = mv::prepare_metadata_updates(metadata_values);
  // Looks for the key, not for a value that is not None, so an explicit None is kept apart from an
  // update without text.
  const bool new_text = pyrt::contains(update_values, py::str("content"));
  pyrt::Held<> text = new_text ? py::object(update_values["content"]) : py::object(py::none());
  pyrt::Held<py::list> entities;
  for (py::handle row : rows) {
    py::dict entity;
    entity["id"] = mv::get_or(row, "id", py::none());
    entity["metadata"] = mv::merge_metadata(mv::row_metadata(row), changes);
    // Without new text the row's own text is sent back.
    py::object content = new_text ? text : mv::get_or(row, query_field, py::str(""));
    entity[query_field] = content;
    // A full-text field takes its own value from the update if there is one and the record's
    // content otherwise. For {"content": "a", "title": "b"}, "title" gets "b" and the other
    // full-text fields get "a".
    for (py::handle field : text_fields)
      entity[field] = pyrt::contains(update_values, field) ? py::object(update_values[field]) : content;
    for (py::handle field : dense_fields) {
      // The update's vector comes first, then the one read with the row, which is why
      // update_output_fields asks for the dense fields.
      py::object vector = pyrt::contains(update_values, field) ? py::object(update_values[field])
                                                               : mv::get_or(row, field, py::none());
      if (!vector.is_none()) entity[field] = vector;  // a partial upsert keeps what it is not sent
    }
    entities.append(entity);
  }
  pyrt::Held<> resolved = pyrt::call_method(self, pyrt::name<"_resolve_batch_size">(), batch_size);
  co_await mv::upsert_batches(mv::client_of(self), mv::collection_of(self), entities, resolved,
                              mv::kwargs_or_none(kwargs));
  co_return py::none();
}

}  // namespace

// Publishes the module's constants, then registers the class. this_module has to be set here,
// because init reads the default parameter table through it.
PYRT_MODULE("vorn_datastore.data_store.milvus.hybrid", "The Milvus hybrid capability.") {
  using pyrt::arg;
  const py::object none = py::none();
  m.attr("DEFAULT_FULLTEXT_SUFFIX") = py::str(kSparseSuffix);
  // The constructor's defaults below repeat these two values as literals, so binding another value
  // to the module attribute does not change them. A new default has to be entered in both places.
  m.attr("DEFAULT_INDEX_TYPE") = py::str("IVF_FLAT");
  m.attr("DEFAULT_DISTANCE_METRIC") = py::str("IP");
  // this_module is a plain handle that owns nothing. The extra reference taken here keeps the
  // module alive for as long as the handle may be used.
  this_module = m.inc_ref();
  m.attr("INDEX_PARAMS_MAP") = mv::default_index_params_map();
  py::list outputs;
  outputs.append("id");
  outputs.append("content");
  outputs.append("metadata");
  // Published for callers. The searches above build their own list, because the name of the text
  // field can be configured.
  m.attr("DEFAULT_OUTPUT_FIELDS") = outputs;
  py::dict annotations;
  annotations["DEFAULT_FULLTEXT_SUFFIX"] = "str";
  annotations["DEFAULT_INDEX_TYPE"] = "str";
  annotations["DEFAULT_DISTANCE_METRIC"] = "str";
  annotations["INDEX_PARAMS_MAP"] = "dict[str, dict[str, Any]]";
  annotations["DEFAULT_OUTPUT_FIELDS"] = "list[str]";
  m.attr("__annotations__") = annotations;

  // Annotation texts used by several methods below, kept in one place so that the signatures stay
  // alike.
  constexpr const char* kFilters = "FilterClause | QueryFilter | None";
  constexpr const char* kPairs = "dict[str, list[tuple[Chunk, Vector]]]";
  constexpr const char* kById = "dict[str, dict[str, Vector]]";
  pyrt::ClassBuilder cls(
      m, "MilvusHybridCapability",
      "Hybrid search on one Milvus collection.\n\n"
      "Per full-text branch the collection holds a text field (the text field itself\n"
      "when the branch names it) and \"<field>_sparse_vector\", which the engine fills\n"
      "by BM25 from that text; per vector branch a dense field embedded by the\n"
      "branch's invoker. A query is one search request per branch; two or more are\n"
      "fused by the engine with a WeightedRanker over the weights normalised to sum\n"
      "to 1. The collection is made by the first write that finds it missing, or by\n"
      "``ensure_index``.\n\n"
      "Attributes: ``collection_name``, ``client`` (borrowed, never closed).");
  // Each arg list follows the parameter order of its C++ function, since the two are matched by
  // position; a parameter added to one has to be added to the other at the same place.
  mv::begin_capability(cls, hybrid_BaseHybridCapability(), "HYBRID")
      .method("__init__", &init, arg("collection_name", "str"), arg("client", "AsyncMilvusClient"),
              arg("uri", "str"), arg("config", "list[SearchConfig]"), arg("query_field", "str") = "content",
              arg("index_type", "str") = "IVF_FLAT", arg("index_params", "dict[str, Any] | None") = none,
              arg("default_index_params_map", "dict[str, dict[str, Any]] | None") = none,
              arg("distance_metric", "str") = "IP", arg("id_max_length", "int") = 100,
              arg("content_max_length", "int") = 65535, arg("encryption", "EncryptionCapability | None") = none,
              arg("default_batch_size", "int | None") = none, pyrt::result_type{"None"},
              "Keep the settings (``config`` itself, not a copy); no server call. ValueError\n"
              "\"At least one SearchConfig is required for hybrid capability.\" for an empty\n"
              "``config``. Needs the extra \"milvus\".")
      .property("fulltext_configs", &fulltext_configs, "The full-text entries of the configuration, in order (a new list).",
                pyrt::result_type{"list[SearchConfig]"})
      .property("vector_configs", &vector_configs, "The vector entries of the configuration, in order (a new list).",
                pyrt::result_type{"list[SearchConfig]"})
      .method("ensure_index", &ensure_index, pyrt::result_type{"None"},
              "Under the capability's lock: create the collection (its fields, BM25 functions and\n"
              "indexes; unknown dense lengths are probed with each branch's invoker) when it is\n"
              "missing, else check that it has what hybrid search needs (RuntimeError naming\n"
              "what is missing); then load it.")
      .method("create", &create, arg("chunks", "list[Chunk]"), arg("batch_size", "int | None") = none,
              arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Embed the content of all chunks once per vector branch (one invoker call each),\n"
              "then store them in batches of ``batch_size`` (one upsert per batch).")
      .override(hooks::hybrid::create, &create_hook,
                "Upsert one batch with the vectors of ``dense_vectors`` (chunk id -> field -> vector).")
      .override(hooks::hybrid::create_from_vector, &create_from_vector_hook,
                "Upsert one batch with the caller's (chunk, vector) pairs per dense field.")
      .override(hooks::hybrid::retrieve, &retrieve,
                "Embed the query once per vector branch, then search every branch.")
      .override(hooks::hybrid::retrieve_by_vector, &retrieve_by_vector,
                "One request per BM25 branch (when there is query text) and per dense branch with a\n"
                "vector; one plain search, or a weighted hybrid search for two or more. Every\n"
                "branch and the fusion are asked for offset + limit hits (limit 10 when unset or\n"
                "0) and the page after the offset is kept. Scores are the engine's distances.")
      .method("update", &update, arg("update_values", "dict[str, Any]"), arg("filters", kFilters) = none,
              arg("batch_size", "int | None") = none, arg("kwargs", "Any"), pyrt::result_type{"None"},
              "Re-embed every dense field when the update carries text (\"content\" or a\n"
              "full-text field), then update the matching records.")
      .override(hooks::data_store::update, &update_hook,
                "Rewrite text, full-text fields, vectors and merged metadata of every matching\n"
                "record by partial upserts in batches.")
;
  // Some of these methods are called by name on self and can be overridden, such as
  // _build_entities, _prepare_index_params and _normalize_hybrid_weights. Others are called
  // directly as C++ functions, such as _sparse_field_name, the embedding normalisers and the hit
  // helpers, so overriding those in Python does not change what the capability does.
  mv::add_delete_and_clear(cls, &mv::delete_method)
      .method("_get_chunk_embeddings", &get_chunk_embeddings, arg("chunks", "list[Chunk]"),
              pyrt::result_type{kById}, "Chunk id -> dense field -> vector, one invoker call per vector branch.")
      .method("_ensure_vector_dimensions", &ensure_vector_dimensions, pyrt::result_type{"None"},
              "Probe (with the text \"test\") each dense field whose length is unknown.")
      .method("_set_dimensions_from_dense_vectors", &set_dimensions_from_dense_vectors,
              arg("dense_vectors", kPairs), pyrt::result_type{"None"},
              "Record each field's length from its first pair, then probe the others.")
      .method("_dense_vectors_to_id_map", &dense_vectors_to_id_map, arg("dense_vectors", kPairs),
              pyrt::result_type{kById}, "The pairs as chunk id -> field -> vector.")
      .method("_prepare_index_params", &prepare_index_params, arg("milvus_client_cls", "type"),
              pyrt::result_type{"Any"}, "The sparse and dense indexes, prepared without a connection.")
      .method("_build_fulltext_requests", &build_fulltext_requests, arg("ann_search_request_cls", "type"),
              arg("query", "str | None"), arg("filter_expr", "str | None"), arg("limit", "int"),
              pyrt::result_type{"tuple[list[Any], list[float]]"},
              "The BM25 requests (none without query text) and their weights.")
      .method("_build_vector_requests", &build_vector_requests, arg("ann_search_request_cls", "type"),
              arg("dense_vectors", "dict[str, Vector] | None"), arg("filter_expr", "str | None"), arg("limit", "int"),
              pyrt::result_type{"tuple[list[Any], list[float]]"},
              "The dense requests of the branches given a vector, and their weights.")
      .method("_normalize_hybrid_weights", &normalize_hybrid_weights, arg("weights", "list[float]"),
              pyrt::result_type{"list[float]"},
              "The weights divided by their sum; ValueError for a negative weight or a sum of 0.")
      .method("_embed_contents_for_vector_config", &embed_contents_for_vector_config,
              arg("vector_config", "SearchConfig"), arg("contents", "list[str]"), arg("expected_count", "int"),
              pyrt::result_type{"list[Vector]"}, "One invoker call for all texts, shape and length checked.")
      .method("_add_fulltext_schema_fields", &add_fulltext_schema_fields, arg("schema", "Any"),
              arg("data_type_cls", "Any"), arg("function_cls", "Any"), arg("function_type_cls", "Any"),
              pyrt::result_type{"None"}, "Text fields, sparse fields and BM25 functions of the full-text branches.")
      .method("_add_vector_schema_fields", &add_vector_schema_fields, arg("schema", "Any"),
              arg("data_type_cls", "Any"), pyrt::result_type{"None"}, "The dense fields, of the recorded lengths.")
      .method("_add_fulltext_indexes", &add_fulltext_indexes, arg("index_params_obj", "Any"),
              pyrt::result_type{"None"}, "SPARSE_INVERTED_INDEX (BM25) on every sparse field.")
      .method("_add_vector_indexes", &add_vector_indexes, arg("index_params_obj", "Any"), pyrt::result_type{"None"},
              "The dense index type, metric and parameters on every dense field.")
      .method("_resolve_vector_index_params", &resolve_vector_index_params, pyrt::result_type{"dict[str, Any]"},
              "``index_params`` when given (even empty), else the defaults of the index type.")
      .method("_build_entities", &build_entities, arg("chunks", "list[Chunk]"),
              arg("dense_vectors_by_id", kById), pyrt::result_type{"list[dict[str, Any]]"},
              "One entity per chunk; ValueError naming the first missing dense vector.")
      .method("_enrich_update_values_with_embeddings", &enrich_update_values, arg("update_values", "dict[str, Any]"),
              pyrt::result_type{"dict[str, Any]"}, "A copy of the values with every dense field re-embedded when text changes.")
      .method("_convert_search_results_to_chunks", &convert_search_results, arg("results", "Any"),
              pyrt::result_type{"list[Chunk]"}, "The hits of the first query as chunks, in the engine's order.")
      .method("_update_output_fields", &update_output_fields, pyrt::result_type{"list[str]"},
              "The fields an update reads back: id, the text field, metadata, full-text and dense fields.")
      .method("_coerce_embedding_items", &coerce_embedding_items, arg("embeddings", "Any"),
              pyrt::result_type{"list[Any]"}, "The items of a list or tuple result (ValueError otherwise or when empty).")
      .method("_coerce_embedding_batch", &coerce_embedding_batch, arg("embeddings_list", "list[Any]"),
              arg("expected_count", "int"), pyrt::result_type{"list[Vector]"},
              "Nested items as new lists, or a flat list as one vector (only for one text).")
      .method("_extract_hit_value", &extract_hit_value, arg("hit", "Any"), arg("attribute", "str"),
              pyrt::result_type{"Any"}, "A non-None attribute of the hit, else its mapping value, else None.")
      .method("_extract_hit_entity", &extract_hit_entity, arg("hit", "Any"), pyrt::result_type{"Any"},
              "The hit's entity (a flat mapping hit is its own entity).")
      .method("_coerce_chunk_id", &coerce_chunk_id, arg("hit_id", "Any"), pyrt::result_type{"str"},
              "The id as text; ValueError when it is missing.")
      .method("_coerce_hit_score", &coerce_hit_score, arg("distance", "Any"), pyrt::result_type{"float | None"},
              "The distance as a float (None stays None); ValueError for anything not a number.")
      .method("_coerce_chunk_metadata", &coerce_chunk_metadata, arg("metadata", "Any"),
              pyrt::result_type{"dict[str, Any]"}, "The metadata mapping; ValueError for anything else.")
      .method("_sparse_field_name", &sparse_field_name, arg("fulltext_field", "str"), pyrt::result_type{"str"},
              "The sparse field of a full-text field: ``<field>_sparse_vector``.")
      .method("_validate_existing_collection", &validate_existing_collection, pyrt::result_type{"None"},
              "RuntimeError when the collection lacks a field, an analyser or an index hybrid search needs.")
      .method("_normalize_single_embedding", &normalize_single_embedding, arg("embedding", "Any"),
              pyrt::result_type{"Vector"}, "One vector from an invoker result for one text.")
      .method("_normalize_batch_embeddings", &normalize_batch_embeddings, arg("embeddings", "Any"),
              arg("expected_count", "int"), pyrt::result_type{"list[Vector]"},
              "Exactly ``expected_count`` vectors from an invoker result.")
      .method("_validate_embedding_dimensions", &validate_embedding_dimensions, arg("field_name", "str"),
              arg("embeddings", "list[Vector]"), pyrt::result_type{"None"},
              "ValueError when the vectors differ in length or from the recorded length.");
  cls.states_difference("create", "a list of chunks, as the hybrid contract takes them")
      .states_difference("update", "update values as a dictionary");
  // Comes after all registrations. From here on init, create and update can find their base class
  // through hybrid_class.
  cls.finish(hybrid_class);
}
