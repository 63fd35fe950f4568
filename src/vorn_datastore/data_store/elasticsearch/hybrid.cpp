// vorn_datastore.data_store.elasticsearch.hybrid: the Elasticsearch hybrid
// capability. A chunk is one document holding its content under "text" and
// every full-text field and one embedding per vector field; retrieval is one
// bool query of boosted match and knn clauses, ranked by the engine. The
// OpenSearch hybrid capability derives from this class: engine differences go
// through the class attributes and hooks, which every operation reaches
// through the instance.
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/helpers.hpp"
#include "pyrt/imports.hpp"
#include "pyrt/module.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/bulk.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/options.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/vector.hpp"
#include "vorn_datastore/data_store/elasticsearch/_support/engine.hpp"
#include "vorn_datastore/data_store/elasticsearch/capabilities.hpp"
#include "vorn_datastore/data_store/elasticsearch/query.hpp"
#include "vorn_datastore/data_store/elasticsearch/query_translator.hpp"
#include "vorn_datastore/data_store/_elastic_core/constants.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "core/constants/constants.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"
#include "vorn_core/utils/imports.hpp"

namespace py = pybind11;
namespace hooks = vorn::datastore::hooks;
namespace bulk = vorn::datastore::elastic;
namespace el = vorn::datastore::elastic;
using vorn::core::elastic::FieldKind;

namespace {

using vorn::datastore::handles::core_LoggerManager;
using vorn::datastore::handles::base_BaseHybridCapability;
using vorn::datastore::handles::base_DataStoreCapability;
// Turns a list of search configs into one document layout for writing and one bool query for
// reading. Both create paths bring their vectors into lists parallel to the chunks and end in
// send_bulk; both retrieve paths end in run_hybrid_search. An update embeds the new text first and
// then writes by query. The larger steps call each other as Python methods on the instance, so a
// subclass can replace one alone. They share the index name, client, configs and translator that
// init sets.
static constexpr pyrt::Exported& base_ElasticLikeCore = vorn::datastore::elastic::elastic_like_core_class;
using vorn::datastore::handles::schema_QueryFeatureSupport;
pyrt::Exported& capabilities_HybridSearchType = vorn::datastore::handles::base_HybridSearchType;
using vorn::datastore::elasticsearch::query_translator_class;
using vorn::datastore::elasticsearch::delete_by_query_function;
using vorn::datastore::elasticsearch::delete_by_id_function;
using vorn::datastore::elasticsearch::create_search_with_filters_function;

// Candidates the engine looks at per wanted neighbour: a higher number finds better neighbours at
// more cost.
constexpr long long kKnnNumCandidatesMultiplier = 10;
// The engines' ceiling for a knn clause's candidates.
constexpr long long kMaxNumCandidates = 10000;

py::handle own_build_bulk_body;  // ElasticsearchHybridCapability._build_bulk_body, to tell an override

py::object logger_of(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"_logger">()); }

// A new dictionary with the items of a mapping (py::dict(obj) would share a dict).
py::dict copy_of(py::handle mapping) {
  // The copy is shallow: keys can be added or replaced without touching the given mapping, but
  // nested values are still shared with it.
  if (PyDict_Check(mapping.ptr())) return py::reinterpret_steal<py::dict>(PyDict_Copy(mapping.ptr()));
  return py::dict(py::reinterpret_borrow<py::object>(mapping));
}

bool contains(py::handle mapping, const char* key) { return pyrt::contains(mapping, py::str(key)); }

// Reads _config anew on each call and keeps its order, so clauses and layout fields follow the
// configuration. Nothing is cached.
py::list configs_of(py::handle self, const char* type) {
  py::object wanted = capabilities_HybridSearchType().attr(type);
  py::list out;
  for (py::handle config : py::reinterpret_borrow<py::object>(self).attr("_config"))
    if (py::object(config.attr("search_type")).equal(wanted)) out.append(config);
  return out;
}
// The C++ code in this file calls this function and vector_configs directly, not the properties of
// the same names, so a subclass that overrides a property does not change these operations.
py::list fulltext_configs(py::object self) { return configs_of(self, "FULLTEXT"); }
py::list vector_configs(py::object self) { return configs_of(self, "VECTOR"); }

// --- construction --------------------------------------------------------------------------------

void init(py::object self, py::object index_name, py::object client, py::object config, py::object encryption,
          py::object default_batch_size) {
  // The class of the instance, not this class, supplies the package names, the translator and the
  // logger name, so a subclass only has to replace the attributes.
  py::object cls = py::type::of(self);
  // Runs before the arguments are looked at, so the check for the client library comes ahead of
  // any complaint about the configuration.
  vorn::core_lib::check_optional_packages(py::object(cls.attr("backend_package")), py::object(cls.attr("backend_extra")));
  // None and an empty list are both refused, since a capability without entries could build no
  // clause.
  if (config.is_none() || !pyrt::truth(config))
    throw py::value_error("At least one SearchConfig is required for hybrid capability.");
  // Two vector entries on one field would need two vectors in one document field.
  py::object vector_type = capabilities_HybridSearchType().attr("VECTOR");
  // Holds the VECTOR fields seen so far; entries of other types are skipped. With entries on "a",
  // "b" and "a", the third raises the error.
  py::set vector_fields;
  for (py::handle entry : config) {
    if (!py::object(entry.attr("search_type")).equal(vector_type)) continue;
    py::object field = entry.attr("field");
    if (vector_fields.contains(field))
      throw py::value_error("VECTOR configs must name distinct fields; '" + pyrt::shown(field) +
                            "' is named more than once.");
    vector_fields.add(field);
  }
  // The two base constructors are called by class and not through super(), because each takes
  // keywords of its own.
  base_ElasticLikeCore().attr("__init__")(self, py::arg("index_name") = index_name, py::arg("client") = client);
  base_BaseHybridCapability().attr("__init__")(self, py::arg("encryption") = encryption,
                                               py::arg("default_batch_size") = default_batch_size);
  self.attr("client") = client;
  self.attr("_config") = config;
  // Must be set before the first search or update, since both hand their filters to this
  // translator.
  self.attr("_query_translator") = cls.attr("query_translator_cls")();
  self.attr("_logger") = core_LoggerManager()().attr("get_logger")(cls.attr("__name__"));
}

// --- writes --------------------------------------------------------------------------------------

pyrt::Task get_chunk_embeddings(py::object self, py::object chunks) {
  // The texts are gathered once, before the first invoker call, so a chunk without content fails
  // before any embedding is paid for.
  pyrt::Held<py::list> texts;
  for (py::handle chunk : chunks) {
    py::object content = chunk.attr("content");
    if (content.is_none())
      throw py::value_error("Chunk content cannot be None for embedding (chunk id: " + pyrt::shown(chunk.attr("id")) +
                            ").");
    texts.append(py::str(content));
  }
  pyrt::Held<py::dict> by_field;
  pyrt::Held<py::list> configs = vector_configs(self);
  for (py::handle config : configs) {
    pyrt::Held<> invoker = config.attr("em_invoker");
    pyrt::Held<> field = config.attr("field");
    // The check stands inside the loop, so earlier fields may already be embedded when it raises.
    // Nothing has been written to the index at that point.
    if (invoker.is_none())
      throw py::value_error("em_invoker is required for VECTOR search config field '" + pyrt::shown(field) + "'.");
    // One call takes the texts of the whole chunk list, and the fields are embedded one after
    // another. The vectors must come back in text order, because create pairs them with the chunks
    // by position.
    py::object call = invoker.attr("invoke")(texts);
    py::object vectors = co_await pyrt::await_(std::move(call));
    by_field[field] = py::list(vectors);
  }
  co_return by_field;
}

pyrt::Task create(py::object self, py::object chunks, py::object batch_size, py::kwargs kwargs) {
  // None or an empty list ends here, before an invoker or the client is called.
  if (chunks.is_none() || !pyrt::truth(chunks)) co_return py::none();
  py::object embed = self.attr("_get_chunk_embeddings")(chunks);
  pyrt::Held<> by_field = co_await pyrt::await_(std::move(embed));
  // The chunks are indexed again for every field below, so they must be a real list and not a
  // one-pass iterable.
  pyrt::Held<py::list> chunk_list(chunks);
  pyrt::Held<py::dict> by_id;
  // Turns vectors per field into vectors per chunk id, so a batch can pick its own wherever the
  // list is split. For chunks c1 and c2, {"v": [a, b]} becomes {"c1": {"v": a}, "c2": {"v": b}}.
  for (auto item : py::reinterpret_borrow<py::dict>(by_field)) {
    py::list vectors(py::reinterpret_borrow<py::object>(item.second));
    for (std::size_t i = 0; i < py::len(chunk_list); ++i) {
      // Fewer vectors than chunks is an error, raised before any batch is sent. Surplus vectors at
      // the end are ignored.
      if (i >= py::len(vectors)) throw py::index_error("list index out of range");
      py::object id = chunk_list[i].attr("id");
      // The inner dictionary is made by the first field and filled by the later ones. If two
      // chunks share an id, the later chunk's vector replaces the earlier one.
      if (!by_id.contains(id)) by_id[id] = py::dict();
      by_id[id][item.first] = vectors[i];
    }
  }
  pyrt::Held<py::dict> call(kwargs);
  // The method's own values are set after the caller's keywords, so an embeddings_by_id passed by
  // the caller is replaced.
  call["batch_size"] = batch_size;
  call["embeddings_by_id"] = by_id;
  // Called on the base class with self passed by hand, because self.create would lead back into
  // this function. The batches then arrive at create_batch.
  py::object base_create = base_BaseHybridCapability().attr("create")(self, chunk_list, **call);
  co_await pyrt::await_(std::move(base_create));
  co_return py::none();
}

// The document layout: "metadata", "text", each full-text field, each vector field.
std::vector<bulk::LayoutField> layout_of(py::handle self, py::handle embeddings_by_field) {
  // These two fields stand in every document whatever the configuration. "text" is also the field
  // run_hybrid_search reads the content back from.
  std::vector<bulk::LayoutField> layout{{"metadata", FieldKind::Metadata, py::none()},
                                        {"text", FieldKind::Content, py::none()}};
  for (py::handle config : fulltext_configs(py::reinterpret_borrow<py::object>(self)))
    layout.push_back({std::string(pyrt::utf8(config.attr("field"), "field")), FieldKind::Content, py::none()});
  for (py::handle config : vector_configs(py::reinterpret_borrow<py::object>(self))) {
    py::object field = config.attr("field");
    // The entry carries the field's whole list of vectors, which must be parallel to the chunks of
    // the same request. A field missing from the mapping raises an error here.
    layout.push_back({std::string(pyrt::utf8(field, "field")), FieldKind::Vector,
                      py::reinterpret_borrow<py::object>(embeddings_by_field)[field]});
  }
  return layout;
}

// The form of the body that a subclass can override. send_bulk calls this method only when it is
// overridden, so a change to the layout belongs in layout_of, which both ways use.
py::list build_bulk_body(py::object self, py::object chunks, py::object embeddings_by_field) {
  return bulk::bulk_index_operations(self.attr("index_name"), chunks, layout_of(self, embeddings_by_field));
}

// One bulk request of the chunks, refreshed; documents that fail are reported.
pyrt::Task send_bulk(py::object self, py::object chunks, py::object embeddings_by_field, py::dict kwargs) {
  // These two keywords are set below. A caller's value is refused in the manner of a Python call
  // with a repeated argument, before a body is built.
  for (const char* own : {"body", "refresh"})
    if (kwargs.contains(own))
      throw py::type_error(std::string("bulk() got multiple values for keyword argument '") + own + "'");
  pyrt::Held<> body;
  // Looked up on the class, which gives the plain function. A lookup on the instance would give a
  // new bound method that is not identical to the stored one.
  pyrt::Held<> hook = py::type::of(self).attr("_build_bulk_body");
  if (hook.is(own_build_bulk_body)) {
    // the documents written natively; values without a native form go to the client's serializer
    std::vector<bulk::LayoutField> layout = layout_of(self, embeddings_by_field);
    body = bulk::bulk_index_body(self.attr("index_name"), chunks, layout);
    // The same layout serves both forms, so the fallback describes the same documents.
    if (body.is_none()) body = bulk::bulk_index_operations(self.attr("index_name"), chunks, layout);
  } else {
    body = self.attr("_build_bulk_body")(chunks, embeddings_by_field);
  }
  // The module name comes from the class attribute: "elasticsearch" gives "elasticsearch.helpers".
  // A subclass with another package so raises its own client's error. It is resolved before the
  // request, so a failing import stops the write beforehand.
  pyrt::Held<> error_cls =
      py::module_::import((pyrt::shown(py::type::of(self).attr("backend_package")) + ".helpers").c_str())
          .attr("BulkIndexError");
  kwargs["body"] = body;
  // A refresh makes the documents visible to searches by the time the call returns.
  kwargs["refresh"] = py::bool_(true);
  py::object request = self.attr("client").attr("bulk")(**kwargs);
  py::object response = co_await pyrt::await_(std::move(request));
  // A bulk request can succeed as a whole while single documents fail, so the response has to be
  // read. Documents that did succeed stay in the index when the error is raised.
  bulk::BulkFailures failures = bulk::bulk_failures(response);
  if (failures.count) bulk::raise_bulk_failure(error_cls, failures, py::none());
  co_return py::none();
}

pyrt::Task create_batch(py::object self, py::object chunks, py::kwargs kwargs) {
  pyrt::Held<py::dict> rest(kwargs);
  // Taken out of the keywords, because what remains is handed to the client's bulk call. Without
  // it the dictionary is empty and every vector below is None.
  pyrt::Held<> by_id =
      rest.contains("embeddings_by_id") ? py::object(rest.attr("pop")("embeddings_by_id")) : py::dict();
  pyrt::Held<py::dict> by_field;
  // Turns the vectors per id back into lists per field, in the order of this batch. If the batch
  // holds c2 alone, {"c1": {"v": a}, "c2": {"v": b}} gives {"v": [b]}.
  for (py::handle config : vector_configs(self)) {
    py::object field = config.attr("field");
    py::list vectors;
    for (py::handle chunk : chunks) {
      py::object of_chunk = by_id.attr("get")(chunk.attr("id"));
      // A missing vector leaves None in its place, so the later vectors keep the positions of
      // their chunks.
      vectors.append(of_chunk.is_none() ? py::object(py::none()) : py::object(of_chunk.attr("get")(field)));
    }
    by_field[field] = vectors;
  }
  co_return co_await send_bulk(self, chunks, by_field, rest);
}

// Works in two passes: the first files the given pairs by chunk id, the second reads them in chunk
// order. With chunks c1 and c2, the pairs (c2, b) and (c1, a) give [a, b].
py::dict embeddings_from_dense_vectors(py::object self, py::object chunks, py::object dense_vectors) {
  py::dict out;
  py::list configs = vector_configs(self);
  // Without VECTOR entries the given vectors are not looked at and the result is empty.
  if (py::len(configs) == 0) return out;
  py::dict filed;  // field -> {chunk id: vector}
  for (py::handle config : configs) {
    py::object field = config.attr("field");
    // A VECTOR field absent from the mapping is an error, while a key that no VECTOR entry names
    // is ignored.
    py::object pairs = dense_vectors.attr("get")(field);
    if (pairs.is_none())
      throw py::value_error("dense_vectors must contain key '" + pyrt::shown(field) + "' for VECTOR config.");
    py::dict by_id;
    for (py::handle item : pairs) {
      // Any iterable is accepted as a pair, not just a tuple, so its length has to be checked
      // before it is indexed.
      py::tuple pair = py::reinterpret_steal<py::tuple>(PySequence_Tuple(item.ptr()));
      if (!pair) throw py::error_already_set();
      if (pair.size() != 2)
        throw py::value_error("dense_vectors entries must be (chunk, vector) pairs, got " +
                              std::to_string(pair.size()) + " items.");
      // The last pair wins when an id occurs twice. A pair whose chunk is not among the chunks is
      // filed but not read.
      by_id[pair[0].attr("id")] = pair[1];
    }
    filed[field] = by_id;
  }
  for (py::handle config : configs) {
    py::object field = config.attr("field");
    py::dict by_id = filed[field];
    py::list vectors;
    for (py::handle chunk : chunks) {
      py::object id = chunk.attr("id");
      // A chunk without a vector stops the write here, where create_batch would put None in the
      // list.
      if (!by_id.contains(id))
        throw py::value_error("Chunk id '" + pyrt::shown(id) + "' missing vector for field '" + pyrt::shown(field) +
                              "'.");
      vectors.append(by_id[id]);
    }
    out[field] = vectors;
  }
  return out;
}

pyrt::Task create_from_vector(py::object self, py::object chunks, py::object dense_vectors, py::kwargs kwargs) {
  // None and empty input become an empty mapping. That passes when there are no VECTOR entries and
  // otherwise raises the error for the first missing field.
  if (dense_vectors.is_none() || !pyrt::truth(dense_vectors)) dense_vectors = py::dict();
  pyrt::Held<> by_field = self.attr("_embeddings_from_dense_vectors")(chunks, dense_vectors);
  // The keywords go on to the client's bulk call, so body and refresh are refused among them as in
  // create.
  co_return co_await send_bulk(self, chunks, by_field, py::dict(kwargs));
}

// --- retrieval -----------------------------------------------------------------------------------

pyrt::Task retrieve(py::object self, py::object query, py::object filters, py::object options, py::kwargs kwargs) {
  pyrt::Held<py::dict> dense;
  pyrt::Held<py::list> configs = vector_configs(self);
  for (py::handle config : configs) {
    pyrt::Held<> invoker = config.attr("em_invoker");
    // An entry without invoker is skipped here, while writing needs one. Its field then has no
    // query vector and gets no knn clause.
    if (invoker.is_none()) continue;
    // The query is passed as a single value and not in a list, so the answer is used as one
    // vector.
    py::object call = invoker.attr("invoke")(query);
    py::object vector = co_await pyrt::await_(std::move(call));
    dense[config.attr("field")] = vector;
  }
  // Raised even when FULLTEXT entries could answer the query, because this path is meant to embed
  // it. A search by text alone goes through retrieve_by_vector.
  if (py::len(dense) == 0)
    throw py::value_error("At least one VECTOR config with em_invoker is required for retrieve(query).");
  pyrt::Held<py::dict> call(kwargs);
  // Set after the caller's keywords, so these four values win over entries of the same name.
  call["query"] = query;
  call["dense_vectors"] = dense;
  call["filters"] = filters;
  call["options"] = options;
  // The search goes through the instance, so a subclass that replaces _retrieve_by_vector changes
  // this path as well.
  py::object search = self.attr("_retrieve_by_vector")(**call);
  co_return co_await pyrt::await_(std::move(search));
}

// A missing limit, zero and a negative number all give the default. The result sizes the knn
// clauses, and it sizes the page when the options hold no limit.
long long page_limit(py::handle options) {
  if (!options.is_none()) {
    py::object limit = options.attr("limit");
    if (!limit.is_none() && pyrt::to_integer(limit, "limit") > 0) return pyrt::to_integer(limit, "limit");
  }
  return vorn::core::constants::kDefaultTopK;
}

// The hits a page needs from each knn clause: the page's end (offset plus limit).
long long neighbours_needed(py::handle options, long long limit) {
  // The offset counts only together with a limit, because apply_options_to_body writes "from" only
  // then.
  if (options.is_none() || py::reinterpret_borrow<py::object>(options).attr("limit").is_none()) return limit;
  py::object offset = py::reinterpret_borrow<py::object>(options).attr("offset");
  // With limit 10 and offset 20 the result is 30. With just 10 neighbours a knn clause alone could
  // not fill a page that starts after hit 20.
  return limit + (offset.is_none() ? 0 : pyrt::to_integer(offset, "offset"));
}

pyrt::Task retrieve_by_vector(py::object self, py::object query, py::object dense_vectors, py::object filters,
                              py::object options, py::kwargs) {
  // Done once at the start, so the search step below receives the filters in their normalized
  // form.
  filters = self.attr("_normalize_filters")(filters);
  const long long limit = page_limit(options);
  pyrt::Held<py::list> clauses;
  // Text clauses need a non-empty string and at least one FULLTEXT entry. Any other query adds
  // none and is not an error.
  if (PyUnicode_Check(query.ptr()) && PyUnicode_GET_LENGTH(query.ptr()) > 0 && py::len(fulltext_configs(self)))
    for (py::handle clause : self.attr("_build_fulltext_should_clauses")(query)) clauses.append(clause);
  // Either kind of clause is enough for a search, so a missing or empty vector mapping simply
  // leaves the text clauses on their own.
  if (py::len(vector_configs(self)) && !dense_vectors.is_none() && PyDict_Check(dense_vectors.ptr()) &&
      pyrt::truth(dense_vectors))
    for (py::handle clause : self.attr("_build_vector_should_clauses")(dense_vectors,
                                                                       py::int_(neighbours_needed(options, limit))))
      clauses.append(clause);
  // With no clause there is nothing to rank by, so the answer is an empty list with a warning and
  // no request is sent.
  if (py::len(clauses) == 0) {
    logger_of(self).attr("warning")("No hybrid clauses (need query for FULLTEXT and/or dense_vectors for VECTOR).");
    co_return py::list();
  }
  py::object search = self.attr("_run_hybrid_search")(clauses, filters, py::int_(limit), options);
  co_return co_await pyrt::await_(std::move(search));
}

// For an entry on "title" with weight 0.3 the clause is {"match": {"title": {"query": query,
// "boost": 0.3}}}. The weight scales this clause's part of the summed score.
py::list build_fulltext_should_clauses(py::object self, py::object query) {
  py::list clauses;
  for (py::handle config : fulltext_configs(self)) {
    py::dict params;
    params["query"] = query;
    params["boost"] = config.attr("weight");
    py::dict match;
    match[config.attr("field")] = params;
    py::dict clause;
    clause["match"] = match;
    clauses.append(clause);
  }
  return clauses;
}

long long num_candidates_for(long long k) {
  // For k = 20 this gives 200; for k = 5000 the product 50000 is cut to 10000. For k = 12000 the
  // ceiling rises to 12000, because the engine refuses fewer candidates than neighbours. For k = 0
  // the result is 1.
  return std::min(std::max(k * kKnnNumCandidatesMultiplier, 1LL), std::max(kMaxNumCandidates, k));
}

// limit is the end of the page, as neighbours_needed computes it, not the page size. The clauses
// share one k and one number of candidates.
py::list build_vector_should_clauses(py::object self, py::object dense_vectors, py::object limit) {
  const long long k = pyrt::to_integer(limit, "limit");
  py::int_ candidates(num_candidates_for(k));
  py::list clauses;
  for (py::handle config : vector_configs(self)) {
    py::object field = config.attr("field");
    py::object vector = dense_vectors.attr("get")(field);
    // A field without a vector is passed over, so a search may use some of the VECTOR entries.
    if (vector.is_none()) continue;
    py::dict knn;
    knn["field"] = field;
    // A list goes through as it is; another iterable is turned into one, so that the request body
    // holds a plain list.
    knn["query_vector"] = PyList_Check(vector.ptr()) ? vector : py::list(vector);
    // The engine needs at least one neighbour, so a limit of 0 is raised to 1, in step with
    // num_candidates_for.
    knn["k"] = py::int_(std::max(k, 1LL));
    knn["num_candidates"] = candidates;
    knn["boost"] = config.attr("weight");
    py::dict clause;
    clause["knn"] = knn;
    clauses.append(clause);
  }
  return clauses;
}

// The query in request-body form (a DSL query object gives its to_dict()).
py::object as_body(py::object query) {
  // A dictionary is returned as the same object and not copied, so the caller must not change the
  // result.
  if (PyDict_Check(query.ptr())) return query;
  return query.attr("to_dict")();
}

// The options in body form, as the translator's apply_options sets them on a
// search: the window (from the offset, when a limit is given), the source
// includes and the sort; without a limit the page is `limit` (the default).
void apply_options_to_body(py::dict& body, py::handle options, py::handle limit) {
  py::object given = options.is_none() ? py::object(py::none()) : py::object(options.attr("limit"));
  if (!given.is_none()) {
    // Limit 10 and offset 20 give "from" 20 and "size" 10. A missing offset is written as 0.
    py::object offset = options.attr("offset");
    body["from"] = offset.is_none() ? py::object(py::int_(0)) : offset;
    body["size"] = given;
  } else {
    // An offset without a limit is not written, so the page then starts at the first hit.
    body["size"] = limit;
  }
  if (options.is_none()) return;
  py::object fields = options.attr("include_fields");
  // None and an empty selection leave "_source" out, and the engine then returns the whole
  // document.
  if (!fields.is_none() && pyrt::truth(fields)) {
    py::dict source;
    source["includes"] = py::list(fields);
    body["_source"] = source;
  }
  py::object order = options.attr("order");
  // Without an order no sort is written and the engine ranks by score. With one, the hits come in
  // the sort order instead.
  if (!order.is_none() && pyrt::truth(order)) body["sort"] = bulk::sort_entries(order);
}

// A search request for the core's guarded execution (safe_execute): its
// execute() sends `body` as it is.
py::object guarded_search(py::handle self, py::dict body) {
  // Binds the index and the body now and sends nothing: the request starts when execute() is
  // called. The body is bound by reference, so it must be complete before this.
  py::object send = py::module_::import("functools")
                        .attr("partial")(py::reinterpret_borrow<py::object>(self).attr("client").attr("search"),
                                         py::arg("index") = py::reinterpret_borrow<py::object>(self).attr("index_name"),
                                         py::arg("body") = body);
  return py::module_::import("types").attr("SimpleNamespace")(py::arg("execute") = send);
}

pyrt::Task run_hybrid_search(py::object self, py::object clauses, py::object filters, py::object limit,
                             py::object options) {
  // The translator may also answer None for a given filter; the search then runs unfiltered, as it
  // does without filters.
  pyrt::Held<> translated = filters.is_none() ? py::object(py::none())
                                            : py::object(self.attr("_query_translator").attr("translate")(filters));
  pyrt::Held<py::list> should;
  pyrt::Held<> filter_body = translated.is_none() ? py::object(py::none()) : as_body(translated);
  for (py::handle clause : clauses) {
    // The filter also stands in every knn clause: the neighbours are chosen
    // among the documents it keeps, not cut from the nearest ones afterwards.
    if (!filter_body.is_none() && PyDict_Check(clause.ptr()) && py::len(clause) == 1 && contains(clause, "knn") &&
        PyDict_Check(py::reinterpret_borrow<py::dict>(clause)["knn"].ptr())) {
      // A copy is changed, so the clause list of the caller stays as it was.
      py::dict knn = copy_of(py::reinterpret_borrow<py::dict>(clause)["knn"]);
      // The clauses and the bool query share one filter object. Sharing is enough because it is
      // only read from here on.
      knn["filter"] = filter_body;
      py::dict with_filter;
      with_filter["knn"] = knn;
      should.append(with_filter);
    } else {
      // A match clause needs no filter of its own, since the filter of the bool query already
      // limits its hits.
      should.append(clause);
    }
  }
  pyrt::Held<py::dict> boolean;
  boolean["should"] = should;
  // Must be stated: in a bool query with a filter the should clauses are optional by default, so
  // documents that pass the filter but match no clause would be returned too.
  boolean["minimum_should_match"] = 1;
  if (!filter_body.is_none()) {
    py::list filter_list;
    filter_list.append(filter_body);
    // In filter context the filter decides which documents count and adds nothing to the score.
    boolean["filter"] = filter_list;
  }
  pyrt::Held<py::dict> query;
  query["bool"] = boolean;
  // The body is written here as plain dictionaries: the client's search
  // objects would parse the knn clauses (the whole query vector) into query
  // objects and back, which costs more than the request's own work here.
  pyrt::Held<py::dict> body;
  body["query"] = query;
  apply_options_to_body(body, options, limit);
  pyrt::Held<> search = guarded_search(self, body);
  // Runs the request through the core's guarded execution, which needs nothing from the search
  // object but its execute().
  py::object run = self.attr("safe_execute")(search);
  py::object response = co_await pyrt::await_(std::move(run));
  // An absent or empty response becomes an empty list, so callers get a list either way.
  if (response.is_none() || !pyrt::truth(response)) co_return py::list();
  co_return self.attr("create_chunks_from_hits")(response["hits"]["hits"], "text");
}

// --- update, delete, clear -----------------------------------------------------------------------

py::object source_text(py::object self, py::object update_values) {
  // Picks the text to embed in a fixed order: a non-empty "content", then "text", then the first
  // FULLTEXT field that holds a string. With {"title": "new"} and a FULLTEXT entry on "title" the
  // result is "new".
  py::object value = py::none();
  if (contains(update_values, "content") && pyrt::truth(update_values["content"]))
    value = update_values["content"];
  else
    value = update_values.attr("get")("text");
  // Only a string can be embedded, so any other value chosen above is passed over in favour of the
  // FULLTEXT fields.
  if (PyUnicode_Check(value.ptr())) return value;
  for (py::handle config : fulltext_configs(self)) {
    py::object candidate = update_values.attr("get")(config.attr("field"));
    if (PyUnicode_Check(candidate.ptr())) return candidate;
  }
  // None tells enrich_update_values that the update brings no new text.
  return py::none();
}

pyrt::Task enrich_update_values(py::object self, py::object update_values) {
  // The vectors are added to a copy, so the caller's mapping keeps its contents.
  pyrt::Held<py::dict> enriched = copy_of(update_values);
  pyrt::Held<py::object> text = self.attr("_get_source_text_from_update_values")(update_values);
  // An update of metadata alone ends here, without an invoker call and with the stored vectors
  // unchanged.
  if (text.is_none()) co_return enriched;
  pyrt::Held<py::list> configs = vector_configs(self);
  for (py::handle config : configs) {
    pyrt::Held<> invoker = config.attr("em_invoker");
    pyrt::Held<> field = config.attr("field");
    // Without an invoker the stored vector would go on describing the old text, so the update is
    // refused before anything is written.
    if (invoker.is_none())
      throw py::value_error("em_invoker is required for VECTOR config field '" + pyrt::shown(field) +
                            "' when updating text.");
    py::object call = invoker.attr("invoke")(text);
    py::object result = co_await pyrt::await_(std::move(call));
    // An invoker may answer with a list of vectors even for one text: [[0.1, 0.2]] is stored as
    // [0.1, 0.2], while [0.1, 0.2] has two elements and is stored as it is.
    py::list elements(result);
    // an answer holding one vector stores that vector
    enriched[field] = py::len(elements) == 1 ? py::object(elements[0]) : py::object(elements);
  }
  co_return enriched;
}

pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object batch_size,
                  py::kwargs kwargs) {
  filters = self.attr("_normalize_filters")(filters);
  // Embedding comes before the write, so a failing invoker leaves the index untouched.
  py::object enrich = self.attr("_enrich_update_values_with_embeddings")(update_values);
  pyrt::Held<> enriched = co_await pyrt::await_(std::move(enrich));
  // Finds the key under which the new text was given, in the order "content", "text", then the
  // FULLTEXT fields as configured.
  pyrt::Held<> source_key = py::none();
  if (contains(enriched, "content"))
    source_key = py::str("content");
  else if (contains(enriched, "text"))
    source_key = py::str("text");
  else
    for (py::handle config : fulltext_configs(self))
      if (pyrt::contains(enriched, config.attr("field"))) {
        source_key = config.attr("field");
        break;
      }
  // The text is moved under "content", the one key update_documents spreads over the text fields.
  // With a FULLTEXT entry on "title", {"title": "new"} becomes {"content": "new"} and is then
  // written to "text" and "title" alike.
  if (!source_key.is_none() && !source_key.equal(py::str("content")))
    enriched["content"] = enriched.attr("pop")(source_key);
  // Called on the base class, because self.update would come back here. The base leads on to
  // update_documents through the hook.
  py::object base_update =
      base_DataStoreCapability().attr("update")(self, enriched, filters, batch_size, **kwargs);
  co_await pyrt::await_(std::move(base_update));
  co_return py::none();
}

pyrt::Task update_documents(py::object self, py::object update_values, py::object filters, py::object,
                            py::kwargs kwargs) {
  if (contains(update_values, "content")) {
    // "content" is not a field of the stored documents, so it is removed and its value goes to
    // "text" and the FULLTEXT fields. These must hold the same text, or match clauses on different
    // fields would search different contents. The dictionary passed in is changed.
    py::object content = update_values.attr("pop")("content");
    update_values["text"] = content;
    for (py::handle config : fulltext_configs(self)) update_values[config.attr("field")] = content;
  }
  // Asked of the instance, so a subclass can supply another client's classes. The three are read
  // by position below, so an override must keep the order: update class, match-all class, conflict
  // error.
  pyrt::Held<py::tuple> classes(self.attr("_get_update_classes")());
  pyrt::Held<py::dict> call(kwargs);
  call["update_values"] = update_values;
  call["filters"] = self.attr("_normalize_filters")(filters);
  call["async_update_by_query_cls"] = classes[0];
  call["match_all_cls"] = classes[1];
  call["conflict_error_cls"] = classes[2];
  call["translator"] = self.attr("_query_translator");
  // One request covers the matching documents, so the values are not split into batches.
  py::object request = self.attr("_update_by_query")(**call);
  co_await pyrt::await_(std::move(request));
  co_return py::none();
}

// Takes the classes from the Elasticsearch engine; this is the hook to replace for another client
// library.
py::tuple get_update_classes(py::object) { return el::update_classes(vorn::datastore::elasticsearch::kEngine); }

pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
  // Missing filters must not be read as matching everything. Emptying the index is left to clear.
  if (filters.is_none()) {
    logger_of(self).attr("info")("No filters provided, delete is a no-op.");
    co_return py::none();
  }
  // The shared delete gets this engine's three functions as arguments: delete by query, search
  // with filters and delete by id.
  co_return co_await el::delete_documents(self, filters, options, py::dict(kwargs),
                                          py::reinterpret_borrow<py::object>(delete_by_query_function()),
                                          py::reinterpret_borrow<py::object>(create_search_with_filters_function()),
                                          py::reinterpret_borrow<py::object>(delete_by_id_function()));
}

pyrt::Task clear(py::object self, py::kwargs kwargs) {
  // refresh is refused because it is fixed below, whereas an index or body among the keywords is
  // overwritten.
  if (kwargs.contains("refresh"))
    throw py::type_error("_clear() got multiple values for keyword argument 'refresh'");
  pyrt::Held<py::dict> match_all;
  // The body sent is {"query": {"match_all": {}}}, which selects the documents and leaves the
  // index with its mapping in place.
  match_all["match_all"] = py::dict();
  pyrt::Held<py::dict> body;
  body["query"] = match_all;
  pyrt::Held<py::dict> call(kwargs);
  call["index"] = self.attr("index_name");
  call["body"] = body;
  // The refresh makes the deletion visible to searches by the time the call returns.
  call["refresh"] = py::bool_(true);
  py::object request = self.attr("client").attr("delete_by_query")(**call);
  co_await pyrt::await_(std::move(request));
  co_return py::none();
}

}  // namespace

PYRT_MODULE("vorn_datastore.data_store.elasticsearch.hybrid", "The Elasticsearch hybrid capability.") {
  const py::object none = py::none();
  m.attr("KNN_NUM_CANDIDATES_MULTIPLIER") = py::int_(kKnnNumCandidatesMultiplier);
  pyrt::ClassBuilder cls(m, "ElasticsearchHybridCapability",
                         "Hybrid search on one index: boosted match and knn clauses in one bool query.\n\n"
                         "Each chunk is one document with its metadata, its content under \"text\" and\n"
                         "under every FULLTEXT field, and one vector per VECTOR field; the engine ranks\n"
                         "hits by the sum of the boosted scores of the clauses they match. Another\n"
                         "engine's subclass replaces the class attributes and the engine hooks.");
  // The base order sets Python's lookup order: where both bases define a name, the shared core's
  // version is found first. The class attributes that follow are what init and send_bulk read
  // through the instance's class.
  cls.base(base_ElasticLikeCore())
      .base(base_BaseHybridCapability())
      .attr("_query_features",
            schema_QueryFeatureSupport()(py::arg("filter_operators") = vorn::datastore::elastic::filter_operators(),
                                          py::arg("query_options") = vorn::datastore::elastic::fulltext_query_options()),
            "ClassVar[QueryFeatureSupport]")
      .attr("backend_package", py::str("elasticsearch"), "ClassVar[str]")
      .attr("backend_extra", py::str("elasticsearch"), "ClassVar[str]")
      .attr("query_translator_cls", py::reinterpret_borrow<py::object>(query_translator_class()),
            "ClassVar[type[ElasticLikeQueryTranslator[Any, Any]]]")
      .annotate("_config", "list[SearchConfig]")
      .method("__init__", &init, pyrt::arg("index_name", "str"), pyrt::arg("client", "Any"), pyrt::arg("config", "list[SearchConfig]"),
              pyrt::arg("encryption", "EncryptionCapability | None") = none, pyrt::arg("default_batch_size", "int | None") = none,
              py::doc("Search ``index_name`` through ``client`` with the given SearchConfig list.\n\n"
                      "Raises:\n"
                      "    ValueError: no configuration, or two VECTOR entries on one field."), pyrt::result_type{"None"})
      .method("_get_update_classes", &get_update_classes,
              "(AsyncUpdateByQuery, MatchAll, ConflictError) of the Elasticsearch client.", pyrt::result_type{"tuple[type, type, type[Exception]]"})
      .property("fulltext_configs", &fulltext_configs, "The FULLTEXT entries, in configuration order.", pyrt::result_type{"list[SearchConfig]"})
      .property("vector_configs", &vector_configs, "The VECTOR entries, in configuration order.", pyrt::result_type{"list[SearchConfig]"})
      .method("create", &create, pyrt::arg("chunks", "list[Chunk]"), pyrt::arg("batch_size", "int | None") = none,
              py::doc("Embed every chunk once per VECTOR entry, then index the chunks batch by batch.\n\n"
                      "Raises:\n"
                      "    BulkIndexError: documents failed (with the first failure's reason)."), pyrt::arg("kwargs", "Any"), pyrt::result_type{"None"})
      .override(hooks::hybrid::create, &create_batch,
                "Index one batch with the vectors of ``embeddings_by_id`` (refresh true).")
      .override(hooks::hybrid::create_from_vector, &create_from_vector,
                "Index one batch with the given vectors, matched to the chunks by id.")
      .override(hooks::hybrid::retrieve, &retrieve,
                "Embed the query for every VECTOR entry and search by text and vectors.")
      .override(hooks::hybrid::retrieve_by_vector, &retrieve_by_vector,
                "One hybrid search of the query's match clauses and the vectors' knn clauses.")
      .method("update", &update, pyrt::arg("update_values", "Mapping[str, Any]"), pyrt::arg("filters", "FilterClause | QueryFilter | None") = none, pyrt::arg("batch_size", "int | None") = none,
              py::doc("Update the matching documents; new text is embedded again for every VECTOR field."), pyrt::arg("kwargs", "Any"), pyrt::result_type{"None"})
      .override(hooks::data_store::update, &update_documents,
                "Write the values by one update by query; content goes to \"text\" and every\n"
                "FULLTEXT field.")
      .override(hooks::data_store::delete_, &delete_,
                "Delete the documents the filters match (no filters: nothing).")
      .override(hooks::data_store::clear, &clear,
                "Delete every document of the index (refresh true; the index stays).")
      .method("_get_chunk_embeddings", &get_chunk_embeddings, pyrt::arg("chunks", "list[Chunk]"),
              py::doc("Per VECTOR field, one vector per chunk (one invoke per field).\n\n"
                      "Raises:\n"
                      "    ValueError: a chunk without content, or a VECTOR entry without invoker."), pyrt::result_type{"dict[str, list[Vector]]"})
      .method("_embeddings_from_dense_vectors", &embeddings_from_dense_vectors, pyrt::arg("chunks", "list[Chunk]"),
              pyrt::arg("dense_vectors", "dict[str, list[tuple[Chunk, Vector]]]"),
              py::doc("Per VECTOR field, the given vectors in chunk order, matched by chunk id.\n\n"
                      "Raises:\n"
                      "    ValueError: a VECTOR field missing, or a chunk without a vector."), pyrt::result_type{"dict[str, list[Vector]]"})
      .method("_build_bulk_body", &build_bulk_body, pyrt::arg("chunks", "list[Chunk]"), pyrt::arg("embeddings_by_field", "dict[str, list[Vector]]"),
              py::doc("The bulk body: per chunk an index action and its document."), pyrt::result_type{"list[dict[str, Any]]"})
      .method("_get_source_text_from_update_values", &source_text, pyrt::arg("update_values", "dict[str, Any]"),
              py::doc("The text an update embeds: content or text, else a FULLTEXT field's value."), pyrt::result_type{"str | None"})
      .method("_enrich_update_values_with_embeddings", &enrich_update_values, pyrt::arg("update_values", "dict[str, Any]"),
              py::doc("A copy of the values with every VECTOR field embedded from the new text."), pyrt::result_type{"dict[str, Any]"})
      .method("_build_fulltext_should_clauses", &build_fulltext_should_clauses, pyrt::arg("query", "str"),
              py::doc("One boosted match clause per FULLTEXT entry."), pyrt::result_type{"list[dict[str, Any]]"})
      .method("_build_vector_should_clauses", &build_vector_should_clauses, pyrt::arg("dense_vectors", "dict[str, Vector]"),
              pyrt::arg("limit", "int"),
              py::doc("One boosted knn clause per VECTOR entry with a vector: ``limit`` neighbours\n"
                      "(the end of the requested page) among ten candidates per neighbour."), pyrt::result_type{"list[dict[str, Any]]"})
      .method("_run_hybrid_search", &run_hybrid_search, pyrt::arg("clauses", "list[dict[str, Any]]"), pyrt::arg("filters", "QueryFilter | None"), pyrt::arg("limit", "int"),
              pyrt::arg("options", "QueryOptions | None"),
              py::doc("Send the bool query (the filter in filter context and in every knn clause) and\n"
                      "read the page of chunks, without scores."), pyrt::result_type{"list[Chunk]"});
  // The base's contract for create differs from this signature, so the difference is stated before
  // the class is finished.
  cls.states_difference("create", "a list of chunks, as its own contract takes them (no None)");
  // The class is finished into hybrid_capability_class, the holder through which the data store
  // and the OpenSearch capability reach it.
  py::object built = cls.finish(vorn::datastore::elasticsearch::hybrid_capability_class);
  // Taken from the finished class, since send_bulk compares by identity with what a class lookup
  // returns. A subclass that does not override the method inherits this same function and keeps
  // the native path. release() keeps the reference alive.
  own_build_bulk_body = py::object(built.attr("_build_bulk_body")).release();
  pyrt::set_exports(m, {"ElasticsearchHybridCapability", "KNN_NUM_CANDIDATES_MULTIPLIER"});
}
