// The full-text capability of the Elasticsearch-like engines, written once:
// construction, bulk create, the retrieve dispatcher, by-field retrieval, the
// five search strategies, update, deletes, clear and size. Each engine's
// fulltext module instantiates `define_fulltext_capability` with its Engine
// (its client library's query factory, search and update classes, errors and
// translator).
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/call.hpp"
#include "pyrt/classes.hpp"
#include "pyrt/convert.hpp"
#include "pyrt/functions.hpp"
#include "pyrt/imports.hpp"
#include "vorn_datastore/_support/handles.hpp"
#include "vorn_datastore/core/filters/schema.hpp"
#include "pyrt/task.hpp"
#include "pyrt/text.hpp"
#include "vorn_datastore/data_store/_elastic_core/_support/engine.hpp"
#include "vorn_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "vorn_datastore/data_store/_elastic_core/constants.hpp"
#include "vorn_datastore/core/capabilities/_support/hooks.hpp"

namespace vorn::datastore::elastic {

namespace fulltext_detail {

// These are references to slots defined elsewhere, not copies, and the code below reads them with
// () at the point of use. Replacing one by a copy would cut it off from the slot its own module
// fills.
inline pyrt::Exported& ElasticLikeCore = vorn::datastore::elastic::elastic_like_core_class;
inline pyrt::Exported& BaseFulltextCapability = vorn::datastore::handles::base_BaseFulltextCapability;
inline pyrt::Exported& DataStoreCapability = vorn::datastore::handles::base_DataStoreCapability;
inline pyrt::Exported& LoggerManager = vorn::datastore::handles::core_LoggerManager;
inline pyrt::Exported& QueryFeatureSupport = vorn::datastore::filters::query_feature_support_class;
inline pyrt::Exported& ELASTIC_FILTER_OPERATORS = vorn::datastore::elastic::filter_operators;
inline pyrt::Exported& ELASTIC_FULLTEXT_QUERY_OPTIONS = vorn::datastore::elastic::fulltext_query_options;
inline pyrt::Exported& ELASTIC_FULLTEXT_BM25_QUERY_OPTIONS = vorn::datastore::elastic::fulltext_bm25_query_options;

// Names of the strategies (SupportedQueryMethods values).
inline constexpr const char* kByField = "by_field";
inline constexpr const char* kBm25 = "bm25";
inline constexpr const char* kAutocomplete = "autocomplete";
inline constexpr const char* kAutosuggest = "autosuggest";
inline constexpr const char* kShingles = "shingles";

// Fields left out of the hits of the suggestion strategies (their hits are not read).
py::list suggestion_excludes();
// The strategy's text when it is one of the five, else "".
std::string strategy_name(py::handle strategy);
bool empty_query(py::handle query);
// The answer of a DSL search as the plain dictionary the engine sent (None stays None).
py::object plain(py::handle response);
// The hits of a plain answer (an empty list when there are none).
py::object hits_of(py::handle answer);
py::object logger(py::handle self);
py::object normalize(py::handle self, py::handle filters);

}  // namespace fulltext_detail

// Where the engines' own contracts differ on the shared hooks.
struct FulltextContract {
  bool fuzzy_defaults;       // `_retrieve_fuzzy` keeps the base's defaults (else every parameter is required)
  bool by_field_extras;      // `_retrieve_by_field` takes further named arguments, which `_retrieve` hands on
  bool delete_by_id_extras;  // `delete_by_id` takes further named arguments: the request's parameters
};

// Instantiated once per Engine, which is bound at compile time. The methods are static and take
// the Python instance as self; client, index name, content field and translator are read from its
// attributes on each use, so the struct itself holds nothing per instance. The retrieval
// strategies share one shape: build a search, run it through safe_execute, then turn the plain
// answer into chunks or strings.
template <const Engine& E>
struct Fulltext {
  // One flag per engine, since each instantiation of the template has its own. It is set when the
  // class is defined and read by retrieve_hook to choose how `_retrieve_by_field` is called.
  static inline bool by_field_extras = false;  // FulltextContract::by_field_extras of the engine
  static py::object translator(py::handle self) {
    return py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"_query_translator">());
  }
  static py::object client(py::handle self) {
    return py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"client">());
  }
  static py::object index(py::handle self) {
    return py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"index_name">());
  }
  static py::object query_field(py::handle self) {
    return py::reinterpret_borrow<py::object>(self).attr(pyrt::name<"_query_field">());
  }
  // Gives a search bound to the instance's current client and index, without any query yet.
  static py::object new_search(py::handle self) {
    return E.AsyncSearch()(py::arg("using") = client(self), py::arg("index") = index(self));
  }
  // (field, value) -> the match query {field: value}: the match class of the
  // shared BM25 builder, alike for both libraries.
  static py::object match_factory() {
    // Made on the first call and then shared. It is released to a bare handle so that its
    // reference is never dropped: a static py::object would be destroyed at process exit, when the
    // interpreter may already be gone.
    static py::handle made = py::cpp_function([](py::object field, py::object value) {
                               py::dict params;
                               params[field] = value;
                               return query(E, "match", params);
                             }).release();
    return py::reinterpret_borrow<py::object>(made);
  }
  static py::object multi_match_factory() {
    // Takes keywords only and passes them on unchanged as the multi_match parameters. It is kept
    // alive like the match factory above.
    static py::handle made = py::cpp_function([](py::kwargs params) {
                               return query(E, "multi_match", py::dict(params));
                             }).release();
    return py::reinterpret_borrow<py::object>(made);
  }
  // The common end of the chunk strategies. The response is reduced to a plain dictionary, and an
  // answer without hits gives an empty list before any chunk is built.
  static pyrt::Task chunks_of(py::object self, py::object search) {
    py::object response = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"safe_execute">(), search));
    py::object hits = fulltext_detail::hits_of(fulltext_detail::plain(response));
    if (!pyrt::truth(hits)) co_return py::list();
    co_return pyrt::call_method(self, pyrt::name<"create_chunks_from_hits">(), hits, query_field(self));
  }

  // --- construction, size, create -----------------------------------------------------------

  static void init(py::object self, py::object index_name, py::object client_, py::object query_field_,
                   py::object encryption, py::object default_batch_size) {
    // Comes first so that a missing client library is reported by the package check, before
    // anything else is set up.
    check_package(E);
    // Each base is initialised by an explicit call on its class with self passed in, because the
    // two take different arguments.
    fulltext_detail::ElasticLikeCore().attr("__init__")(self, py::arg("index_name") = index_name,
                                                          py::arg("client") = client_);
    fulltext_detail::DataStoreCapability().attr("__init__")(self, py::arg("encryption") = encryption,
                                                              py::arg("default_batch_size") = default_batch_size);
    // Assigned after both base initialisers, so these values stand whatever those have written.
    self.attr("client") = client_;
    self.attr("_query_field") = query_field_;
    // The translator is given the same content field that is stored on the instance. Changing
    // `_query_field` later would leave the two disagreeing.
    self.attr("_query_translator") = E.translator()(py::arg("query_field") = query_field_);
    // The name comes from the instance's own type, so a subclass logs under its own name.
    self.attr("_logger") = fulltext_detail::LoggerManager()().attr("get_logger")(py::type::of(self).attr("__name__"));
  }

  static pyrt::Task get_size(py::object self) {
    co_return co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"get_index_count">()));
  }

  // Client, index and content field are read from self before the bulk task starts. For a
  // non-empty batch, a caller's "body" or "refresh" is refused there with TypeError, because the
  // bulk write sets both.
  static pyrt::Task create(py::object self, py::object chunks, py::kwargs kwargs) {
    co_return co_await bulk_index(E, client(self), index(self), query_field(self), chunks, py::dict(kwargs));
  }

  // --- retrieve ---------------------------------------------------------------------------------

  static pyrt::Task retrieve(py::object self, py::object strategy, py::object query_, py::object filters,
                             py::object options, py::kwargs kwargs) {
    namespace fd = fulltext_detail;
    // The name is "" for an unknown strategy. The checks that follow let that case through, so
    // that it ends at the error for unsupported strategies and not at a misleading one about the
    // query.
    const std::string name = fd::strategy_name(strategy);
    // Both None and "" count as no query. Only by_field can do without one, as it selects by
    // filters and options alone.
    if (!name.empty() && name != fd::kByField && fd::empty_query(query_))
      throw py::value_error("Query is required for " + name + " search");
    pyrt::Held<py::dict> extra(kwargs);
    // An explicit None counts as not given; any other value is refused for every strategy except
    // bm25, even an empty dict.
    if (name != fd::kBm25 && extra.contains("extra_body") && !py::object(extra["extra_body"]).is_none())
      throw py::value_error("extra_body is only supported for BM25 strategy on Elasticsearch/OpenSearch.");
    // The base class's retrieve is called unbound, with self passed in. Calling it through the
    // instance would come straight back to this method.
    if (name == fd::kByField) {
      extra["strategy"] = strategy;
      extra["query"] = query_;
      extra["filters"] = filters;
      extra["options"] = options;
      py::object base_retrieve = fd::BaseFulltextCapability().attr("retrieve")(self, **extra);
      co_return co_await pyrt::await_(std::move(base_retrieve));
    }
    // BM25 is validated against its own feature set, whose query options are separate from those
    // of the other strategies. Filters are passed on as given, since retrieve_bm25 normalises them
    // itself.
    if (name == fd::kBm25) {
      self.attr("_bm25_query_features").attr("validate_query_inputs")(filters, options,
                                                                     py::arg("operation") = "retrieve");
      extra["strategy"] = strategy;
      extra["query"] = query_;
      extra["filters"] = filters;
      extra["options"] = options;
      py::object retrieve_call = self.attr("_retrieve")(**extra);
      py::object chunks = co_await pyrt::await_(std::move(retrieve_call));
      // Decryption happens here in the dispatcher, so a direct call of `_retrieve_bm25` returns
      // the chunks as they were built from the hits.
      co_return pyrt::call_method(self, pyrt::name<"_decrypt_chunks">(), chunks);
    }
    // Tested after by_field and bm25 and before the string strategies, so that an unknown name
    // never reaches one of their methods. The same message is logged and raised.
    if (name.empty()) {
      const std::string message = "Unsupported query strategy: " + pyrt::shown(strategy);
      fd::logger(self).attr("error")(message);
      throw py::value_error(message);
    }
    // The three remaining strategies return strings. They receive the query and the caller's own
    // keywords; options are not handed on to them.
    extra["query"] = query_;
    if (name == fd::kAutocomplete) {
      // a completion suggestion is narrowed by its contexts (filter_query), not by a filter
      if (!filters.is_none())
        throw py::value_error("filters are not supported for autocomplete; give completion contexts as filter_query.");
      py::object retrieve_autocomplete = self.attr("_retrieve_autocomplete")(**extra);
      co_return co_await pyrt::await_(std::move(retrieve_autocomplete));
    }
    // The caller's filter reaches autosuggest and shingles as a non-scoring filter.
    self.attr("_query_features").attr("validate_filters")(filters, py::arg("operation") = "retrieve");
    // Normalised only after validation has accepted the filter, and passed on only when something
    // remains. Without it the strategy method falls back on its own default of None.
    pyrt::Held<> normalized = fd::normalize(self, filters);
    if (!normalized.is_none()) extra["filters"] = normalized;
    if (name == fd::kAutosuggest) {
      py::object retrieve_autosuggest = self.attr("_retrieve_autosuggest")(**extra);
      co_return co_await pyrt::await_(std::move(retrieve_autosuggest));
    }
    // Shingles is the only strategy left here. A new entry in the list of known names needs its
    // own branch above, or it would be run as shingles.
    py::object retrieve_shingles = self.attr("_retrieve_shingles")(**extra);
    co_return co_await pyrt::await_(std::move(retrieve_shingles));
  }

  static pyrt::Task retrieve_hook(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
    namespace fd = fulltext_detail;
    pyrt::Held<py::dict> extra(kwargs);
    // Popped, not merely read, so that "query" and "strategy" do not also travel in extra.
    // By-field retrieval would otherwise be handed keywords that do not concern it.
    pyrt::Held<> query_ = extra.contains("query") ? py::object(extra.attr("pop")("query")) : py::object(py::none());
    // A call without a strategy means by_field, so the hook also works with nothing but filters
    // and options.
    pyrt::Held<> strategy = extra.contains("strategy") ? py::object(extra.attr("pop")("strategy"))
                                                     : py::object(py::str(fd::kByField));
    const std::string name = fd::strategy_name(strategy);
    if (name == fd::kByField) {
      // Further keywords are passed on only for an engine whose `_retrieve_by_field` accepts them;
      // for the other they are left out, as that method has no parameter to take them.
      py::object retrieve_by_field = by_field_extras ? self.attr("_retrieve_by_field")(filters, options, **extra)
                                                     : self.attr("_retrieve_by_field")(filters, options);
      co_return co_await pyrt::await_(std::move(retrieve_by_field));
    }
    if (name == fd::kBm25) {
      // Only None is refused here. An empty string goes on to retrieve_bm25, which answers it with
      // an empty list.
      if (query_.is_none()) throw py::value_error("Query is required for BM25 search");
      extra["query"] = query_;
      extra["filters"] = filters;
      extra["options"] = options;
      py::object retrieve_bm25_call = self.attr("_retrieve_bm25")(**extra);
      co_return co_await pyrt::await_(std::move(retrieve_bm25_call));
    }
    // Reached by the strategies that return strings as well as by unknown names, since the result
    // of this hook is chunks.
    throw py::value_error("Strategy " + pyrt::shown(strategy) + " is not supported by _retrieve (returns chunks).");
  }

  // The unnamed keywords are dropped and the task of the plain version is returned directly, so
  // both forms run the same search.
  static pyrt::Task retrieve_by_field_extras(py::object self, py::object filters, py::object options, py::kwargs) {
    return retrieve_by_field(std::move(self), std::move(filters), std::move(options));
  }
  static pyrt::Task retrieve_by_field(py::object self, py::object filters, py::object options) {
    // No query is set: the filters decide which documents match, and the options are applied in
    // the same translator call.
    pyrt::Held<> search = new_search(self);
    search = translator(self).attr("apply_filters_and_options")(search, fulltext_detail::normalize(self, filters),
                                                                 options);
    co_return co_await chunks_of(self, search);
  }

  // --- strategies -------------------------------------------------------------------------------

  static pyrt::Task retrieve_bm25(py::object self, py::object query_, py::object filters, py::object options,
                                  py::object k1, py::object b, py::object extra_body) {
    namespace fd = fulltext_detail;
    fd::logger(self).attr("info")("Running BM25 query");
    // The dispatcher refuses an empty query, but a direct call or the hook can still bring one
    // here; it answers no chunks and sends no request.
    if (fd::empty_query(query_)) co_return py::list();
    pyrt::Held<py::list> fields;
    // search_fields from the options replaces the content field and is not added to it:
    // ["title^2", "body"] searches those two with their boosts, while None or an empty list falls
    // back on the instance's content field.
    pyrt::Held<> wanted = options.is_none() ? py::object(py::none()) : py::object(options.attr("search_fields"));
    if (!wanted.is_none() && pyrt::truth(wanted))
      fields = py::list(wanted);
    else
      fields.append(query_field(self));
    // Always the shared builder. It refuses k1 and b, valid or not: both
    // engines take them only as similarity settings of the index.
    pyrt::Held<> clause = fd::ElasticLikeCore().attr("_build_bm25_match_query")(
        self, query_, fields, k1, b, match_factory(), multi_match_factory());
    // The search is created only after the clause has been built, so a refused parameter raises
    // before there is anything to send.
    pyrt::Held<> search = new_search(self);
    search = translator(self).attr("apply_filters_and_options")(search, fd::normalize(self, filters), options);
    // The filter may already be in the search. The DSL's query call joins a new query to an
    // existing one with AND, so adding the clause here keeps the filter in force.
    search = pyrt::call_method(search, pyrt::name<"query">(), clause);
    // Applied last, when filter, options and query are in place, so the additions meet the
    // finished request.
    search = fd::ElasticLikeCore().attr("apply_search_extra_body")(search, extra_body);
    co_return co_await chunks_of(self, search);
  }

  static pyrt::Task retrieve_autocomplete(py::object self, py::object query_, py::object field, py::object size,
                                          py::object fuzzy_tolerance, py::object min_prefix_length,
                                          py::object filter_query) {
    namespace fd = fulltext_detail;
    // Labels the suggestion inside the request, and the same label finds it in the answer: field
    // "title" gives "title_suggestion". Both uses must keep the same text.
    const std::string name = std::string(pyrt::shown(field)) + "_suggestion";
    // No filter is passed, because completion suggestions are narrowed by contexts only. The
    // excludes keep the bulky fields out of any hits sent back.
    pyrt::Held<> search =
        create_search(E, translator(self), client(self), index(self), py::none(), fd::suggestion_excludes());
    // Edits are allowed only once the input is long enough: with the defaults of 1 and 3, a
    // two-letter prefix must match exactly, while a longer one may differ by one edit.
    pyrt::Held<py::dict> fuzzy;
    fuzzy["fuzziness"] = fuzzy_tolerance;
    fuzzy["min_length"] = min_prefix_length;
    pyrt::Held<py::dict> completion;
    completion["field"] = field;
    completion["fuzzy"] = fuzzy;
    completion["size"] = size;
    // The same suggestion text held by several documents comes back once instead of using up
    // several of the size places.
    completion["skip_duplicates"] = py::bool_(true);
    // Only a non-empty dict is sent as contexts; any other value leaves the completion
    // unrestricted by context.
    if (!filter_query.is_none() && PyDict_Check(filter_query.ptr()) && pyrt::truth(filter_query))
      completion["contexts"] = filter_query;
    search = search.attr("suggest")(name, query_, py::arg("completion") = completion);
    py::object response = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"safe_execute">(), search));
    py::object answer = fd::plain(response);
    // A search that asks only for suggestions has no hits: the suggestions are
    // read whatever the hit count.
    if (answer.is_none()) co_return py::list();
    // The label selects this suggestion from the answer, which is a plain dictionary by now.
    co_return fd::ElasticLikeCore().attr("extract_response_suggestions")(answer, name);
  }

  static pyrt::Task retrieve_autosuggest(py::object self, py::object query_, py::object search_fields,
                                         py::object autocomplete_field, py::object size, py::object min_length,
                                         py::object filters) {
    namespace fd = fulltext_detail;
    // A query the length check rejects answers an empty list and sends no request.
    if (!pyrt::truth(self.attr("validate_query_length")(query_, min_length))) co_return py::list();
    pyrt::Held<> search =
        create_search(E, translator(self), client(self), index(self), py::none(), fd::suggestion_excludes());
    // With bool_prefix the last term of the query is matched as a prefix and the terms before it
    // as whole terms: "quick br" looks for "quick" and for words starting with "br".
    pyrt::Held<py::dict> params;
    params["query"] = query_;
    params["type"] = "bool_prefix";
    params["fields"] = search_fields;
    params["fuzzy_transpositions"] = py::bool_(true);
    // The filter is attached beside the main query and not merged into its parameters, so it
    // limits which documents are counted without touching their scores.
    search = apply_filter_query(translator(self), search, query(E, "multi_match", params), filters);
    // Unlike query or filter, aggs.bucket changes the search in place, so its result is not
    // assigned back. The terms aggregation gives one bucket for each distinct value among the
    // matching documents, which removes repeats; size limits the buckets, not the hits.
    search.attr("aggs").attr("bucket")("unique_titles", "terms", py::arg("field") = autocomplete_field,
                                       py::arg("size") = size);
    py::object response = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"safe_execute">(), search));
    py::object answer = fd::plain(response);
    // The hits serve only to tell whether anything matched. The strings returned are read from the
    // buckets, under the name given to the aggregation above.
    if (answer.is_none() || !pyrt::truth(fd::hits_of(answer))) co_return py::list();
    co_return fd::ElasticLikeCore().attr("extract_aggregation_buckets")(answer, "unique_titles");
  }

  static pyrt::Task retrieve_shingles(py::object self, py::object query_, py::object field, py::object size,
                                      py::object min_length, py::object max_length, py::object filters) {
    namespace fd = fulltext_detail;
    // Both ends of the length are checked here, so a query that is too long gives an empty list
    // just as one that is too short does.
    if (!pyrt::truth(self.attr("validate_query_length")(query_, min_length, max_length))) co_return py::list();
    pyrt::Held<> search = new_search(self);
    // Slicing a search sets its window: size 20 becomes search[0:20], the first 20 hits.
    // PySlice_New returns a new reference, so it is taken over by stealing; borrowing would leak
    // it.
    pyrt::Held<> window =
        py::reinterpret_steal<py::object>(PySlice_New(py::int_(0).ptr(), size.ptr(), nullptr));
    // A null result means that Python has already set an error, which is raised here before the
    // empty handle can be used as an index.
    if (!window) throw py::error_already_set();
    search = search[window];
    // For field "title" and query "hel" this builds {"title": {"value": "hel"}} for the prefix
    // query. The match query below takes its text under "query" instead.
    pyrt::Held<py::dict> prefix_params;
    prefix_params["value"] = query_;
    pyrt::Held<py::dict> prefix;
    prefix[field] = prefix_params;
    pyrt::Held<py::dict> match_params;
    match_params["query"] = query_;
    match_params["fuzziness"] = "AUTO";
    pyrt::Held<py::dict> match;
    match[field] = match_params;
    // The two clauses complement each other: prefix compares the query unanalysed with the start
    // of indexed terms, while match analyses it and tolerates misspelt words. A document may
    // satisfy either one.
    pyrt::Held<py::list> should;
    should.append(query(E, "prefix", prefix));
    should.append(query(E, "match", match));
    // The explicit 1 matters because a filter may be joined to this query: a bool query that holds
    // a filter requires no should clause by default, and documents passing the filter alone would
    // then match.
    pyrt::Held<> main = bool_query(E, py::none(), should, py::none(), py::none(), py::int_(1));
    search = apply_filter_query(translator(self), search, main, filters);
    // Empty tag lists are refused by both engines; [""] gives the fragments without markup.
    pyrt::Held<py::list> tag;
    // One list holding an empty string serves as both the opening and the closing tag.
    tag.append(py::str(""));
    pyrt::Held<py::dict> field_options;
    field_options["pre_tags"] = tag;
    field_options["post_tags"] = tag;
    // The options are given for this one field only, the same field the strings are read from
    // below.
    search = search.attr("highlight")(field, **field_options);
    py::object response = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"safe_execute">(), search));
    py::object answer = fd::plain(response);
    // Without hits there are no fragments to read, so the extraction is skipped.
    if (answer.is_none() || !pyrt::truth(fd::hits_of(answer))) co_return py::list();
    co_return fd::ElasticLikeCore().attr("extract_highlighted_text")(answer, field);
  }

  static pyrt::Task retrieve_fuzzy(py::object self, py::object query_, py::object max_distance,
                                   py::object filters, py::object options, py::kwargs) {
    // Only the query is given, so the length limits are the check's own defaults.
    if (!pyrt::truth(self.attr("validate_query_length")(query_))) co_return py::list();
    // The filter is translated before the search is built and kept apart from the query, so that
    // it can be added below as a filter that does not affect scores.
    pyrt::Held<> user_filter = translate_with(translator(self), fulltext_detail::normalize(self, filters));
    pyrt::Held<> search = new_search(self);
    // max_distance is sent as the fuzziness: {"query": "helo", "fuzziness": 1} on the content
    // field also finds "hello", which is one edit away.
    pyrt::Held<py::dict> params;
    params["query"] = query_;
    params["fuzziness"] = max_distance;
    pyrt::Held<py::dict> match;
    match[query_field(self)] = params;
    search = pyrt::call_method(search, pyrt::name<"query">(), query(E, "match", match));
    if (!user_filter.is_none()) search = pyrt::call_method(search, pyrt::name<"filter">(), user_filter);
    // None is passed for the filters because they are already in the search; giving them again
    // would apply them twice. Without options the call is skipped altogether.
    if (!options.is_none()) search = translator(self).attr("apply_filters_and_options")(search, py::none(), options);
    co_return co_await chunks_of(self, search);
  }

  // --- update, deletes, clear -------------------------------------------------------------------

  static pyrt::Task update(py::object self, py::object update_values, py::object filters, py::object,
                           py::kwargs kwargs) {
    // The five values of the operation are set over the caller's keywords, and the rest go to
    // `_update_chunks` unchanged. The options parameter is unnamed because it is not used.
    pyrt::Held<py::dict> call(kwargs);
    call["query_field"] = query_field(self);
    call["update_values"] = update_values;
    call["translator"] = translator(self);
    call["filters"] = fulltext_detail::normalize(self, filters);
    py::object update_chunks = self.attr("_update_chunks")(**call);
    // The outcome is awaited but not returned; failures reach the caller as exceptions.
    co_await pyrt::await_(std::move(update_chunks));
    co_return py::none();
  }

  // Gives engine-neutral code the client library's classes through the instance. The order of the
  // tuple is fixed, since its elements can be told apart only by position.
  static py::tuple get_update_classes(py::object) {
    return py::make_tuple(E.AsyncUpdateByQuery(), E.MatchAll(), E.ConflictError());
  }

  static pyrt::Task delete_(py::object self, py::object filters, py::object options, py::kwargs kwargs) {
    namespace fd = fulltext_detail;
    // Options without a limit bound nothing: the filter alone selects.
    if (!options.is_none() && options.attr("limit").is_none()) options = py::none();
    // Tested after options without a limit have been reduced to None, so a call with only such
    // options also ends here and deletes nothing.
    if (filters.is_none() && options.is_none()) {
      fd::logger(self).attr("info")("No filters or options provided, delete is a no-op.");
      co_return py::none();
    }
    pyrt::Held<> normalized = fd::normalize(self, filters);
    pyrt::Held<py::dict> extra(kwargs);
    // Without a limit one delete by query does the whole work, with refresh defaulting to true
    // there. If the filter normalises or translates to nothing, no request is sent.
    if (options.is_none())
      co_return co_await delete_by_query(E, translator(self), client(self), index(self), normalized, extra);
    // A limit needs two steps: the search picks the window, then exactly those documents are
    // deleted by id. If 100 documents match and the limit is 10, the 10 hits returned are deleted
    // and the other 90 stay.
    pyrt::Held<> search = create_search(E, translator(self), client(self), index(self), normalized, py::none());
    // The filter went in through create_search, so only the options are applied here.
    search = translator(self).attr("apply_filters_and_options")(search, py::none(), options);
    // Only the `_id` of each hit is read, and it is returned without the document source, so the
    // content need not travel.
    search = search.attr("source")(false);
    pyrt::Held<> response = co_await pyrt::await_(pyrt::call_method(self, pyrt::name<"safe_execute">(), search));
    pyrt::Held<> hits = fd::hits_of(fd::plain(response));
    // An empty window ends the work before any delete request is made.
    if (!pyrt::truth(hits)) co_return py::none();
    pyrt::Held<py::list> ids;
    for (py::handle hit : hits) ids.append(hit["_id"]);
    // the deletion is visible to the next search, as with a filter alone
    if (!extra.contains("refresh")) extra["refresh"] = py::bool_(true);
    // In this branch the caller's keywords become parameters of the delete request; the search
    // before it does not receive them.
    co_await delete_by_id(E, client(self), index(self), ids, extra);
    co_return py::none();
  }

  static pyrt::Task delete_ids(py::object self, py::object id_) {
    // The empty dict means no request parameters at all, so no refresh is asked for. A single id
    // or a list is accepted, as delete_by_id wraps a lone string.
    co_await delete_by_id(E, client(self), index(self), id_, py::dict());
    co_return py::none();
  }
  static pyrt::Task delete_ids_extras(py::object self, py::object id_, py::kwargs kwargs) {
    // Held because the parameters are needed across the await. They are passed on as request
    // parameters without any default being added.
    pyrt::Held<py::dict> params(kwargs);
    co_await delete_by_id(E, client(self), index(self), id_, params);
    co_return py::none();
  }

  static pyrt::Task clear(py::object self, py::kwargs kwargs) {
    // The client's bound delete_by_query method is handed over as an argument, so `_clear_chunks`
    // can run the deletion without looking it up on the client.
    pyrt::Held<> method = client(self).attr("delete_by_query");
    py::object clear_chunks = self.attr("_clear_chunks")(method, **kwargs);
    co_await pyrt::await_(std::move(clear_chunks));
    co_return py::none();
  }
};

// Defines the capability class `name` in `m`; `client_type` and
// `translator_type` are the annotations of the engine's client and translator.
template <const Engine& E>
py::object define_fulltext_capability(py::module_& m, const char* name, const char* doc, const char* client_type,
                                      const char* translator_type, const FulltextContract& contract) {
  namespace fd = fulltext_detail;
  using F = Fulltext<E>;
  using pyrt::arg;
  // One None object shared as the default of all the optional arguments below.
  const py::object none = py::none();
  // The enum values are the same constants that strategy_name compares against. A new strategy has
  // to be added in both places, or its member would be refused as unsupported.
  py::object methods = pyrt::make_str_enum(m, "SupportedQueryMethods",
                                           {{"AUTOCOMPLETE", fd::kAutocomplete},
                                            {"AUTOSUGGEST", fd::kAutosuggest},
                                            {"BM25", fd::kBm25},
                                            {"BY_FIELD", fd::kByField},
                                            {"SHINGLES", fd::kShingles}},
                                           "The strategies of the full-text ``retrieve``.");
  // BY_FIELD is left out because it works without a query. The retrieve method does not read this
  // set but makes its own test, so the two must be changed together.
  py::set required;
  for (const char* member : {"AUTOCOMPLETE", "AUTOSUGGEST", "BM25", "SHINGLES"}) required.add(methods.attr(member));
  pyrt::module_attr(m, "QUERY_REQUIRED_STRATEGIES", required, "set[SupportedQueryMethods]");

  // Both feature sets allow the same filter operators and differ in their query options. This one
  // is used for autosuggest and shingles filters, the next one for bm25.
  py::object features = fd::QueryFeatureSupport()(py::arg("filter_operators") = fd::ELASTIC_FILTER_OPERATORS(),
                                                  py::arg("query_options") = fd::ELASTIC_FULLTEXT_QUERY_OPTIONS());
  py::object bm25_features =
      fd::QueryFeatureSupport()(py::arg("filter_operators") = fd::ELASTIC_FILTER_OPERATORS(),
                                py::arg("query_options") = fd::ELASTIC_FULLTEXT_BM25_QUERY_OPTIONS());
  // The builder collects bases, attributes and methods, and finish() below gives the class.
  // ElasticLikeCore is named first, so Python's method resolution looks there before the full-text
  // base.
  pyrt::ClassBuilder cls(m, name, doc);
  cls.base(fd::ElasticLikeCore())
      .base(fd::BaseFulltextCapability())
      .attr("_query_features", features, "ClassVar[QueryFeatureSupport]")
      .attr("_bm25_query_features", bm25_features, "ClassVar[QueryFeatureSupport]")
      .annotate("_query_field", "str")
      .annotate("_query_translator", translator_type)
      .method("__init__", &F::init, arg("index_name", "str"), arg("client", client_type),
              arg("query_field", "str") = py::str("text"), arg("encryption", "EncryptionCapability | None") = none,
              arg("default_batch_size", "int | None") = none, pyrt::result_type{"None"},
              "Address ``index_name`` through ``client`` (borrowed, never closed); chunk content\n"
              "lives in the document field ``query_field``. Sends nothing.")
      .method("get_size", &F::get_size, pyrt::result_type{"int"}, "The number of documents in the index.")
      .override(vorn::datastore::hooks::fulltext::create, &F::create,
                "Index one batch by one bulk request (refresh true; other keywords go to the\n"
                "request). A document the engine refuses raises BulkIndexError with the first\n"
                "reason.")
      .method("retrieve", &F::retrieve, arg("strategy", "SupportedQueryMethods") = methods.attr("BY_FIELD"),
              arg("query", "str | None") = none, arg("filters", "FilterClause | QueryFilter | None") = none,
              arg("options", "QueryOptions | None") = none, arg("kwargs", "Any"),
              pyrt::result_type{"list[Chunk] | list[str]"},
              "Retrieve by ``strategy``: chunks for by_field and bm25, strings for autocomplete,\n"
              "autosuggest and shingles. Strategy keywords (``k1``, ``b``, ``extra_body``;\n"
              "``field``, ``size``, ``fuzzy_tolerance``, ``min_prefix_length``, ``filter_query``;\n"
              "``search_fields``, ``autocomplete_field``, ``min_length``, ``max_length``) go to the\n"
              "strategy. ``filters`` narrows by_field, bm25, autosuggest and shingles;\n"
              "``options`` applies to by_field and bm25.\n\n"
              "Raises:\n"
              "    ValueError: no query for a strategy that needs one, ``extra_body`` outside\n"
              "        bm25, an unknown strategy, unsupported filter operators or options.")
      .override(vorn::datastore::hooks::fulltext::retrieve, &F::retrieve_hook,
                "The chunk strategies (by_field, bm25) by the keywords ``strategy`` and ``query``.")
      .method("_retrieve_by_field", &F::retrieve_by_field, arg("filters", "QueryFilter | None") = none,
              arg("options", "QueryOptions | None") = none, pyrt::result_type{"list[Chunk]"},
              "The documents matching the filter, windowed, projected and ordered by the options.")
      .method("_retrieve_bm25", &F::retrieve_bm25, arg("query", "str"),
              arg("filters", "FilterClause | QueryFilter | None") = none,
              arg("options", "QueryOptions | None") = none, arg("k1", "float | None") = none,
              arg("b", "float | None") = none, arg("extra_body", "dict[str, Any] | None") = none,
              pyrt::result_type{"list[Chunk]"},
              "BM25 relevance search over the content field or ``options.search_fields`` (boosts\n"
              "kept), with the filter in the query and ``extra_body`` added to the request.\n\n"
              "Raises:\n"
              "    ValueError: ``k1`` or ``b`` given (index similarity settings), a bad ``extra_body``.")
      .method("_retrieve_autocomplete", &F::retrieve_autocomplete, arg("query", "str"), arg("field", "str"),
              arg("size", "int") = py::int_(20), arg("fuzzy_tolerance", "int") = py::int_(1),
              arg("min_prefix_length", "int") = py::int_(3), arg("filter_query", "dict[str, Any] | None") = none,
              pyrt::result_type{"list[str]"},
              "Completion suggestions of the completion field ``field`` for the prefix ``query``\n"
              "(fuzzy, duplicates skipped); ``filter_query`` gives the completion contexts.")
      .method("_retrieve_autosuggest", &F::retrieve_autosuggest, arg("query", "str"),
              arg("search_fields", "list[str]"), arg("autocomplete_field", "str"), arg("size", "int") = py::int_(20),
              arg("min_length", "int") = py::int_(3), arg("filters", "QueryFilter | None") = none,
              pyrt::result_type{"list[str]"},
              "The distinct values of ``autocomplete_field`` among the documents whose\n"
              "``search_fields`` match ``query`` as a prefix, the filter narrowing them.")
      .method("_retrieve_shingles", &F::retrieve_shingles, arg("query", "str"), arg("field", "str"),
              arg("size", "int") = py::int_(20), arg("min_length", "int") = py::int_(3),
              arg("max_length", "int") = py::int_(30), arg("filters", "QueryFilter | None") = none,
              pyrt::result_type{"list[str]"},
              "The distinct highlighted fragments of ``field`` in the first ``size`` documents\n"
              "matching ``query`` by prefix or fuzzily, the filter narrowing them.")
      .override(vorn::datastore::hooks::fulltext::retrieve_fuzzy, &F::retrieve_fuzzy,
                "The documents whose content matches ``query`` within ``max_distance`` edits, the\n"
                "filter applied without scoring.",
                contract.fuzzy_defaults ? std::initializer_list<pyrt::difference>{}
                                        : std::initializer_list<pyrt::difference>{pyrt::differ::no_defaults()})
      .override(vorn::datastore::hooks::data_store::update, &F::update,
                "Set the values on every matching document (all of them without a filter) by one\n"
                "scripted update by query; \"content\" addresses the content field.")
      .method("_get_update_classes", &F::get_update_classes, pyrt::result_type{"tuple[type, type, type]"},
              "(update-by-query request class, match-all query class, version-conflict error).")
      .override(vorn::datastore::hooks::data_store::delete_, &F::delete_,
                "Delete the documents the filter matches (one delete by query, refresh true unless\n"
                "given), or, when the options set a limit, exactly the window they select (a search,\n"
                "then a delete by those ids). Nothing for neither.")
      .method("delete_by_id", &F::delete_ids, arg("id_", "str | list[str]"), pyrt::result_type{"None"},
              "Delete the documents with these ids (no refresh).")
      .override(vorn::datastore::hooks::data_store::clear, &F::clear,
                "Delete every document of the index (refresh true unless given); the index stays.");
  cls.states_difference("retrieve", "the strategy dispatcher: strategy and query come before filters and options");
  // Must agree with the registration that follows: when the flag is true, retrieve_hook passes
  // further keywords, and `_retrieve_by_field` has to be the form that accepts them.
  F::by_field_extras = contract.by_field_extras;
  if (contract.by_field_extras)
    cls.method("_retrieve_by_field", &F::retrieve_by_field_extras, arg("filters", "QueryFilter | None") = none,
               arg("options", "QueryOptions | None") = none, arg("kwargs", "Any"), pyrt::result_type{"list[Chunk]"},
               "The documents matching the filter, windowed, projected and ordered by the options;\n"
               "further named arguments are accepted and ignored.");
  // Registers the same name in a form that takes keywords. Only this form can carry parameters
  // such as refresh to the request; the one above takes the ids alone.
  if (contract.delete_by_id_extras)
    cls.method("delete_by_id", &F::delete_ids_extras, arg("id_", "str | list[str]"), arg("kwargs", "Any"),
               pyrt::result_type{"None"},
               "Delete the documents with these ids; further named arguments are the request's\n"
               "parameters (such as ``refresh``; no refresh unless given).");
  return cls.finish();
}

}  // namespace vorn::datastore::elastic
