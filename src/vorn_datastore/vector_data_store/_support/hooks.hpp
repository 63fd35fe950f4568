// The hook contracts of the stand-alone vector stores, declared once
// (pyrt/hooks.hpp): the store interface (BaseVectorDataStore) and the cache
// operations (CacheCompatibleMixin). The bases register them with
// `abstract_hook` / `hook_default`; every store overrides with `override`,
// stating only the differences its own contract gives it.
#pragma once

#include "pyrt/hooks.hpp"

namespace vorn::datastore::vector_hooks {

using pyrt::param;
using pyrt::var_keyword;

// Annotation text shared by the query hooks, so their declared return types cannot drift apart.
inline constexpr const char* kChunks = "list[Chunk]";
inline constexpr const char* kParams = "dict[str, Any] | None";
// Default of top_k for both query and query_by_vector.
inline constexpr int kDefaultTopK = 10;  // vorn_datastore.constants.DEFAULT_TOP_K

// BaseVectorDataStore
namespace vector_store {
inline constexpr auto get_size =
    pyrt::coroutine_hook("BaseVectorDataStore.get_size", "int", "The number of vectors in the store.");
// The parameters are declared in the order in which an implementing function takes them after
// self; the Chroma store's query has the same order. Reordering them here means reordering the C++
// arguments of the overrides too.
inline constexpr auto query = pyrt::coroutine_hook(
    "BaseVectorDataStore.query", kChunks,
    "At most ``top_k`` chunks for the query text; ``retrieval_params`` carries the\n"
    "back end's own query parameters.",
    param("query", "str"), param("top_k", "int", kDefaultTopK), param("retrieval_params", kParams, nullptr));
// An override may rename a parameter by stating the difference: the Chroma store removes id_ and
// inserts id.
inline constexpr auto query_by_id = pyrt::coroutine_hook("BaseVectorDataStore.query_by_id", kChunks,
                                                         "The chunks with the given id or ids.",
                                                         param("id_", "str | list[str]"));
// The open keywords leave room for back-end options; the Chroma store forwards them to its
// wrapper's aadd_documents.
inline constexpr auto add_chunks = pyrt::coroutine_hook(
    "BaseVectorDataStore.add_chunks", "list[str]",
    "Store one chunk or a list of chunks; the ids they were stored under, one per chunk.",
    param("chunk", "Chunk | list[Chunk]"), var_keyword());
// No selector is fixed here, since each back end has its own filter form. The Chroma store inserts
// where and where_document ahead of the open keywords.
inline constexpr auto delete_chunks = pyrt::coroutine_hook(
    "BaseVectorDataStore.delete_chunks", "None",
    "Delete the chunks a back-end filter or query selects (its options by name).", var_keyword());
// Unlike delete_chunks, the selection is a required argument, so a call that leaves it out cannot
// be taken for a delete of everything.
inline constexpr auto delete_chunks_by_ids = pyrt::coroutine_hook(
    "BaseVectorDataStore.delete_chunks_by_ids", "None", "Delete the chunks with the given id or ids.",
    param("ids", "str | list[str]"), var_keyword());
inline constexpr auto clear = pyrt::coroutine_hook("BaseVectorDataStore.clear", "None",
                                                   "Remove every entry of the store (does nothing by default).");
// Here retrieval_params is required, in contrast to the similarity queries, where it is optional
// and only narrows the search.
inline constexpr auto query_by_field = pyrt::coroutine_hook(
    "BaseVectorDataStore.query_by_field", kChunks,
    "The chunks whose metadata match ``retrieval_params``, without similarity; at most\n"
    "``limit`` (None: every match).",
    param("retrieval_params", "dict[str, Any]"), param("limit", "int | None", nullptr), var_keyword());
// Two limits apply together: top_k bounds the count and min_similarity the score, so fewer than
// top_k chunks may come back even from a large store.
inline constexpr auto query_by_vector = pyrt::coroutine_hook(
    "BaseVectorDataStore.query_by_vector", kChunks,
    "At most ``top_k`` chunks nearest ``vector``, each with its similarity score, none\n"
    "below ``min_similarity``.",
    param("vector", "list[float]"), param("top_k", "int", kDefaultTopK), param("min_similarity", "float", 0.8),
    param("retrieval_params", kParams, nullptr));
}  // namespace vector_store

// CacheCompatibleMixin
namespace vector_cache {
inline constexpr const char* kMetadata = "dict[str, Any] | None";
// The registered Python name is _store_cache, which differs from the constant's name. Lookups read
// the value and the original key back from the metadata, so an entry written without the reserved
// keys could not be answered from.
inline constexpr auto store_cache_entry = pyrt::coroutine_hook(
    "CacheCompatibleMixin._store_cache", "None",
    "Write one entry; ``metadata`` already holds the reserved keys.", param("key", "str"), param("value", "Any"),
    param("metadata", kMetadata, nullptr));
// The open keywords are a placeholder for a store's own conditions: the Chroma override removes
// them and inserts an optional metadata parameter instead.
inline constexpr auto exact_match = pyrt::coroutine_hook(
    "CacheCompatibleMixin.exact_match", "Any",
    "The value of an entry whose stored key equals ``key``, or None.", param("key", "str"), var_keyword());
// The default of 2 allows small typing slips: "colour" and "color" are 1 edit apart and match,
// while "cat" and "dogs" are 4 apart and do not.
inline constexpr auto fuzzy_match = pyrt::coroutine_hook(
    "CacheCompatibleMixin.fuzzy_match", "Any",
    "The value of the entry whose stored key lies within ``max_distance`` edits of\n"
    "``key``, or None.",
    param("key", "str"), param("max_distance", "int", 2), var_keyword());
// The default threshold of 0.8 belongs to the general contract; an override can replace it, as the
// Chroma store does with 0.2.
inline constexpr auto semantic_match = pyrt::coroutine_hook(
    "CacheCompatibleMixin.semantic_match", "Any",
    "The value of the entry whose key is most similar to ``key`` when the similarity\n"
    "(0 to 1) reaches ``min_similarity``, or None; ``metadata`` restricts the search.",
    param("key", "str"), param("min_similarity", "float", 0.8), param("metadata", kMetadata, nullptr),
    var_keyword());
// max_size bounds one pass, so entries beyond it stay until a later call.
inline constexpr auto delete_expired_entries = pyrt::coroutine_hook(
    "CacheCompatibleMixin.delete_expired_entries", "None",
    "Delete the entries whose ``expire_at`` lies before ``now`` (at most ``max_size``).",
    param("now", "datetime"), param("max_size", "int", 10000));
// This hook and the next are capacity eviction, which a store may refuse: the Chroma store answers
// both with NotImplementedError.
inline constexpr auto delete_least_frequently_used_entries = pyrt::coroutine_hook(
    "CacheCompatibleMixin.delete_least_frequently_used_entries", "None",
    "Delete the ``num_entries`` entries with the fewest uses.", param("num_entries", "int"));
inline constexpr auto delete_least_recently_used_entries = pyrt::coroutine_hook(
    "CacheCompatibleMixin.delete_least_recently_used_entries", "None",
    "Delete the ``num_entries`` entries used longest ago.", param("num_entries", "int"));
// Key and metadata narrow the selection together: an entry has to match one of the keys and also
// the conditions, when there are any.
inline constexpr auto delete_entries_by_key = pyrt::coroutine_hook(
    "CacheCompatibleMixin.delete_entries_by_key", "None",
    "Delete every entry stored under ``key`` (or one of the listed keys), within the\n"
    "``metadata`` filter when one is given.",
    param("key", "str | list[str]"), param("metadata", kMetadata, nullptr));
}  // namespace vector_cache

}  // namespace vorn::datastore::vector_hooks
