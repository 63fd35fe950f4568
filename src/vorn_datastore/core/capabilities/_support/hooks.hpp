// The hook contracts of the capability bases and of the data-store base,
// declared once (pyrt/hooks.hpp). The base registers each with
// `abstract_hook` (or `hook_default`), every back end with `override`, stating
// only the differences its own contract gives it:
//
//   cls.override(hooks::fulltext::retrieve_fuzzy, &retrieve_fuzzy, "What this back end does.");
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/hooks.hpp"

namespace vorn::datastore::hooks {

namespace types {
// These are annotation texts, not C++ types, so the compiler cannot check them against an
// implementation. Changing one changes each hook that uses the constant, while hooks that spell
// the text out, such as store::get_size, stay as they are.
inline constexpr const char* kFilters = "FilterClause | QueryFilter | None";
inline constexpr const char* kOptions = "QueryOptions | None";
inline constexpr const char* kChunks = "list[Chunk]";
inline constexpr const char* kValues = "Mapping[str, Any]";
// Each chunk travels with its own vector in one tuple, so the two cannot drift apart as parallel
// lists could.
inline constexpr const char* kPairs = "list[tuple[Chunk, Vector]]";
// The outer key is the vector field, so a chunk with two embedded fields appears in two lists.
// None means that the batch brings no vectors.
inline constexpr const char* kDense = "dict[str, list[tuple[Chunk, Vector]]] | None";
inline constexpr const char* kProperties = "dict[str, Any] | None";
inline constexpr const char* kRows = "list[dict[str, Any]]";
}  // namespace types

using pyrt::param;
using pyrt::var_keyword;

// DataStoreCapability: what every capability's update, delete and clear call.
namespace data_store {
using namespace types;
// The widest signature of the retrieval hooks, because the capabilities disagree on the leading
// arguments: full text starts with filters, vector and hybrid search start with the query. The
// narrower forms are declared in their own namespaces below.
inline constexpr auto retrieve = pyrt::coroutine_hook(
    "DataStoreCapability._retrieve", kChunks, "Back-end retrieval: return the chunks as stored (still encrypted).",
    pyrt::var_positional(), var_keyword());
// The values arrive in stored form, so a back end writes them as they are; encrypting again would
// make them unreadable to the normal read path. update_values is the one required argument.
inline constexpr auto update = pyrt::coroutine_hook(
    "DataStoreCapability._update", "None",
    "Back-end update of the records the filters match, with values already encrypted and prepared.",
    param("update_values", kValues), param("filters", kFilters, nullptr), param("batch_size", "int | None", nullptr),
    var_keyword());
// The C++ name ends in an underscore because delete is a keyword; the hook's own name stays
// _delete, which is what Python sees. The same holds for the other delete_ hooks below.
inline constexpr auto delete_ = pyrt::coroutine_hook(
    "DataStoreCapability._delete", "Any", "Back-end delete; returns the back end's delete metadata or None.",
    param("filters", kFilters, nullptr), param("options", kOptions, nullptr), var_keyword());
// There is no filters parameter: removal of a part of the records goes through delete_, this one
// takes them all.
inline constexpr auto clear =
    pyrt::coroutine_hook("DataStoreCapability._clear", "None", "Back-end removal of every record.", var_keyword());
}  // namespace data_store

namespace fulltext {
using namespace types;
// One call is one batch, so splitting the input is done before the hook is reached. The chunks are
// already in stored form and must not be encrypted a second time.
inline constexpr auto create = pyrt::coroutine_hook(
    "BaseFulltextCapability._create", "None", "Back-end storage of one batch of chunks, already in stored form.",
    param("chunks", kChunks), var_keyword());
// The chunks go back as stored; a back end that decrypted them here would hand plain content to a
// caller that expects the stored form.
inline constexpr auto retrieve = pyrt::coroutine_hook(
    "BaseFulltextCapability._retrieve", kChunks, "Back-end retrieval by filters: the matching chunks as stored.",
    param("filters", kFilters, nullptr), param("options", kOptions, nullptr), var_keyword());
// With the default distance of 2, a query "kitten" can match "sitten" (1 edit) but not "sitting"
// (3 edits). The 2 is a literal of this declaration, so a change to kDefaultFuzzyMatchMaxDistance
// does not reach it.
inline constexpr auto retrieve_fuzzy = pyrt::coroutine_hook(
    "BaseFulltextCapability._retrieve_fuzzy", kChunks,
    "Back-end fuzzy text retrieval: chunks within ``max_distance`` edits of\n"
    "``query``, as stored, in the back end's order.",
    param("query", "str"), param("max_distance", "int", 2), param("filters", kFilters, nullptr),
    param("options", kOptions, nullptr), var_keyword());
}  // namespace fulltext

namespace vector {
using namespace types;
// The vectors stay in the clear even when chunk content is encrypted, since the engine has to
// compute distances on them.
inline constexpr auto create_from_vector = pyrt::coroutine_hook(
    "BaseVectorCapability._create_from_vector", "None",
    "Back-end storage of one batch of (chunk, vector) pairs; chunks already in\n"
    "stored form, vectors never encrypted.",
    param("chunk_vectors", kPairs), var_keyword());
// A back end that supplies _retrieve_by_vector gets text search from this default. An embedding
// output of [0.1, 0.2] or [[0.1, 0.2]] yields one vector; [[0.1, 0.2], [0.3, 0.4]] holds two and
// raises ValueError.
inline constexpr auto retrieve = pyrt::coroutine_hook(
    "BaseVectorCapability._retrieve", kChunks,
    "Default text search: embed ``query`` (with retries), take the one vector of\n"
    "the output (a bare vector or a one-element list of one, else ValueError) and\n"
    "await ``_retrieve_by_vector``; the chunks come back as stored.",
    param("query", "str"), param("filters", kFilters, nullptr), param("options", kOptions, nullptr), var_keyword());
// The vector is required and must fit the stored ones. The result keeps the engine's order, so a
// back end should not sort it again.
inline constexpr auto retrieve_by_vector = pyrt::coroutine_hook(
    "BaseVectorCapability._retrieve_by_vector", kChunks,
    "Back-end similarity search: the stored chunks nearest ``vector`` that match\n"
    "the filters, in the engine's order.",
    param("vector", "Vector"), param("filters", kFilters, nullptr), param("options", kOptions, nullptr),
    var_keyword());
// Leaving an existing index unchanged makes repeated calls harmless, but it also means that new
// index settings do not take effect through this hook.
inline constexpr auto ensure_index = pyrt::coroutine_hook(
    "BaseVectorCapability.ensure_index", "None",
    "Make sure the engine structure holding the vectors exists; an existing one\n"
    "is left unchanged.",
    var_keyword());
}  // namespace vector

namespace hybrid {
using namespace types;
// Takes chunks without vectors; a batch that brings its own vectors goes to create_from_vector
// instead.
inline constexpr auto create = pyrt::coroutine_hook(
    "BaseHybridCapability._create", "None", "Back-end storage of one batch of chunks, already in stored form.",
    param("chunks", kChunks), var_keyword());
// dense_vectors has no default, so a caller must pass it even when it is None. For two chunks and
// one field the value looks like {"title": [(c1, v1), (c2, v2)]}.
inline constexpr auto create_from_vector = pyrt::coroutine_hook(
    "BaseHybridCapability._create_from_vector", "None",
    "Back-end storage of one batch of chunks with the batch's per-field\n"
    "(chunk, vector) pairs, or None.",
    param("chunks", kChunks), param("dense_vectors", kDense), var_keyword());
// Unlike in retrieve_by_vector below, the query text is required here, because it is the sole
// search input besides the filters.
inline constexpr auto retrieve = pyrt::coroutine_hook(
    "BaseHybridCapability._retrieve", kChunks, "Back-end hybrid search for the query text: the chunks as stored.",
    param("query", "str"), param("filters", kFilters, nullptr), param("options", kOptions, nullptr), var_keyword());
// Here dense_vectors maps a field to one query vector, not to a list of pairs as in
// create_from_vector. Both query and dense_vectors default to None, so the signature alone does
// not ensure that a call has something to search for.
inline constexpr auto retrieve_by_vector = pyrt::coroutine_hook(
    "BaseHybridCapability._retrieve_by_vector", kChunks,
    "Back-end hybrid search with query vectors per vector field (and optional\n"
    "text): the chunks as stored.",
    param("query", "str | None", nullptr), param("dense_vectors", "dict[str, Vector] | None", nullptr),
    param("filters", kFilters, nullptr), param("options", kOptions, nullptr), var_keyword());
}  // namespace hybrid

// BaseGraphCapability: the graph contract a graph back end implements.
namespace graph {
using namespace types;
// node comes first here, while resolve_upsert_node_args takes it after the four older arguments; a
// back end must reorder them when it calls that function. Older arguments given by position start
// at the second place.
inline constexpr auto upsert_node = pyrt::coroutine_hook(
    "BaseGraphCapability.upsert_node", "Node | None",
    "Create or update one node; returns the Node, or None when the engine did\n"
    "not confirm it. A given ``node`` wins over the older arguments.",
    param("node", "Node | None", nullptr), param("label", "str | None", nullptr),
    param("identifier_key", "str | None", nullptr), param("identifier_value", "str | None", nullptr),
    param("properties", kProperties, nullptr));
// Again the record comes first and the older arguments follow. Of those, the five that name the
// two ends and the relation are needed together when no edge is given; properties may stay None.
inline constexpr auto upsert_relationship = pyrt::coroutine_hook(
    "BaseGraphCapability.upsert_relationship", "Edge | None",
    "Create or update one relationship; returns the Edge, or None when the\n"
    "engine did not confirm it. A given ``edge`` wins over the older arguments.",
    param("edge", "Edge | None", nullptr), param("node_source_key", "str | None", nullptr),
    param("node_source_value", "str | None", nullptr), param("relation", "str | None", nullptr),
    param("node_target_key", "str | None", nullptr), param("node_target_value", "str | None", nullptr),
    param("properties", kProperties, nullptr));
// The read-only rule is placed on the engine's context, so a back end must open such a context and
// not just trust the query text to be a read.
inline constexpr auto retrieve = pyrt::coroutine_hook(
    "BaseGraphCapability.retrieve", kRows,
    "Run a read-only query in a read-only context of the engine; rows as\n"
    "mappings from column name to value.",
    param("query", "str"), param("parameters", kProperties, nullptr));
// Has the same parameters and row form as retrieve, so moving a statement between the two changes
// nothing but the right to write.
inline constexpr auto query = pyrt::coroutine_hook("BaseGraphCapability.query", kRows,
                                                   "Run a query that may change the graph; rows as mappings.",
                                                   param("query", "str"), param("parameters", kProperties, nullptr));
// The relationships go with the node, so a back end whose engine refuses to delete a connected
// node has to remove them as well.
inline constexpr auto delete_node = pyrt::coroutine_hook(
    "BaseGraphCapability.delete_node", "Any", "Delete one node, with its relationships.", param("label", "str"),
    param("identifier_key", "str"), param("identifier_value", "str"));
// Empty properties are refused because zero conditions match every node. With {"lang": "en",
// "state": "old"} a node needs both values to be deleted, and without a label nodes of all labels
// are considered.
inline constexpr auto delete_nodes = pyrt::coroutine_hook(
    "BaseGraphCapability.delete_nodes", "int",
    "Delete every node whose properties match all given pairs, of ``label``\n"
    "only when it is given; returns the number deleted. ValueError for empty\n"
    "properties.",
    param("properties", "dict[str, Any]"), param("label", "str | None", nullptr));
// The arguments follow the order of the older upsert form: source key and value, relation, target
// key and value. All five are strings, so a swapped pair would not show up as a type error.
inline constexpr auto delete_relationship = pyrt::coroutine_hook(
    "BaseGraphCapability.delete_relationship", "Any", "Delete the relationship of type ``relation`` between the two nodes.",
    param("node_source_key", "str"), param("node_source_value", "str"), param("relation", "str"),
    param("node_target_key", "str"), param("node_target_value", "str"));
}  // namespace graph

// BaseGraphDataStore: the store-per-engine graph interface. `node` and `edge`
// come after every older positional argument and are given by name only.
namespace graph_store {
using namespace types;
using pyrt::keyword_only;
// The first list holds the nodes and the second the relationships; both have the same element
// type, so the order is the one thing that tells them apart.
inline constexpr const char* kTraversal = "tuple[list[dict[str, Any]], list[dict[str, Any]]]";
// Making node keyword-only keeps older positional calls working: the first positional argument is
// still the label, unlike in graph::upsert_node, where it is the node.
inline constexpr auto upsert_node = pyrt::coroutine_hook(
    "BaseGraphDataStore.upsert_node", "Node | None",
    "Write the node of ``label`` whose ``identifier_key`` property holds\n"
    "``identifier_value``, with ``properties``; a given ``node`` (by name) wins over\n"
    "the older arguments, which are deprecated. The Node built from the engine's\n"
    "answer, or None.",
    param("label", "str | None", nullptr), param("identifier_key", "str | None", nullptr),
    param("identifier_value", "str | None", nullptr), param("properties", kProperties, nullptr),
    keyword_only(param("node", "Node | None", nullptr)));
// edge is keyword-only for the same reason: six older arguments may be given by position, and a
// record placed before them would shift each one.
inline constexpr auto upsert_relationship = pyrt::coroutine_hook(
    "BaseGraphDataStore.upsert_relationship", "Edge | None",
    "Write one ``relation`` relationship from the source node to the target node,\n"
    "each found by its identifying property; a given ``edge`` (by name) wins over\n"
    "the older arguments, which are deprecated. The Edge built from the engine's\n"
    "answer, or None.",
    param("node_source_key", "str | None", nullptr), param("node_source_value", "str | None", nullptr),
    param("relation", "str | None", nullptr), param("node_target_key", "str | None", nullptr),
    param("node_target_value", "str | None", nullptr), param("properties", kProperties, nullptr),
    keyword_only(param("edge", "Edge | None", nullptr)));
// Returns whether a node was deleted, so a missing node is reported as False, where
// graph::delete_node leaves the result to the engine.
inline constexpr auto delete_node = pyrt::coroutine_hook(
    "BaseGraphDataStore.delete_node", "bool", "Delete the node of ``label`` whose identifying property has the value; whether one was.",
    param("label", "str"), param("identifier_key", "str"), param("identifier_value", "str"));
inline constexpr auto delete_relationship = pyrt::coroutine_hook(
    "BaseGraphDataStore.delete_relationship", "bool",
    "Delete the ``relation`` relationship between the two designated nodes; whether one was.",
    param("node_source_key", "str"), param("node_source_value", "str"), param("relation", "str"),
    param("node_target_key", "str"), param("node_target_value", "str"));
// This interface has no separate read-only hook, so reads and writes both pass through here.
inline constexpr auto query = pyrt::coroutine_hook(
    "BaseGraphDataStore.query", kRows, "Run one statement in the engine's own language; its rows, keyed by column.",
    param("query", "str"), param("parameters", kProperties, nullptr));
// In a chain A-B-C-D-E, starting at A with the default depth of 3 reaches D but not E, whichever
// way the relationships point. Empty node_properties would match every node as a start, hence the
// ValueError. A node reached by two paths is listed once.
inline constexpr auto traverse_graph = pyrt::coroutine_hook(
    "BaseGraphDataStore.traverse_graph", kTraversal,
    "From the nodes whose properties equal ``node_properties``, follow 1 to ``depth``\n"
    "relationships either way; (nodes, relationships) as maps, each once. ValueError\n"
    "for empty ``node_properties`` or ``depth`` below 1.",
    param("node_properties", "dict[str, Any]"), param("extracted_node_properties", "list[str] | None", nullptr),
    param("extracted_relationship_properties", "list[str] | None", nullptr), param("depth", "int", 3));
inline constexpr auto close = pyrt::coroutine_hook("BaseGraphDataStore.close", "None",
                                                   "Release what the store holds (driver, pool or connections).");
}  // namespace graph_store

// BaseFileCapability: the file store contract of the file data stores.
namespace file {
inline constexpr const char* kMetadata = "dict[str, Any] | None";
// A file's time to live may be a number or a text, so a back end must handle both; the key-value
// caches below take whole seconds as an int.
inline constexpr const char* kTtl = "int | str | None";
// create and update split on presence: a key that exists is an error here and a missing one is an
// error in update, so neither silently does the other's work.
inline constexpr auto create = pyrt::coroutine_hook(
    "BaseFileCapability.create", "None", "Store a new file; ValueError when the key is empty, invalid or present.",
    param("key", "str"), param("value", "Any"), param("metadata", kMetadata, nullptr), param("ttl", kTtl, nullptr),
    param("content_type", "str | None", nullptr), var_keyword());
// An expired file must look exactly like an absent one, even if its bytes are still in the store.
inline constexpr auto retrieve = pyrt::coroutine_hook(
    "BaseFileCapability.retrieve", "Any | None", "The file's content, or None when it is absent or expired.",
    param("key", "str"), var_keyword());
// Everything but the key defaults to None, so a change of metadata alone can leave value out.
inline constexpr auto update = pyrt::coroutine_hook(
    "BaseFileCapability.update", "None",
    "Change the content or metadata of an existing file; ValueError when the\n"
    "key is empty, invalid or not present.",
    param("key", "str"), param("value", "Any | None", nullptr), param("metadata", kMetadata, nullptr),
    param("ttl", kTtl, nullptr), param("content_type", "str | None", nullptr), var_keyword());
inline constexpr auto delete_ = pyrt::coroutine_hook(
    "BaseFileCapability.delete", "None", "Remove one file, or each file of a list of keys.",
    param("key", "str | list[str]"), var_keyword());
// A prefix of "logs/" removes "logs/a" but leaves "old/logs/a". An empty prefix matches every key,
// so it clears as much as None does.
inline constexpr auto clear = pyrt::coroutine_hook(
    "BaseFileCapability.clear", "None", "Remove every file whose key starts with ``prefix`` (every file when None).",
    param("prefix", "str | None", nullptr), var_keyword());
// Expired files are left out by default, which agrees with retrieve and exists; include_expired
// shows those that are still held.
inline constexpr auto list = pyrt::coroutine_hook(
    "BaseFileCapability.list", "dict[str, FileMetadata]",
    "Key -> FileMetadata of the files whose key starts with ``prefix``; expired\n"
    "files only with ``include_expired``.",
    param("prefix", "str | None", nullptr), param("include_expired", "bool", false), var_keyword());
inline constexpr auto exists = pyrt::coroutine_hook("BaseFileCapability.exists", "bool",
                                                    "Whether the file exists and has not expired.",
                                                    param("key", "str"), var_keyword());
inline constexpr auto retrieve_metadata = pyrt::coroutine_hook(
    "BaseFileCapability.retrieve_metadata", "FileMetadata | None",
    "The file's FileMetadata, or None when it is absent or expired.", param("key", "str"), var_keyword());
}  // namespace file

// BaseCache: the interface every cache implements.
namespace cache {
using namespace types;
// MatchingStrategy.EXACT, the default strategy of `cache`: set by the
// vorn_datastore.cache.base module when it makes the enum.
inline PyObject* exact_strategy = nullptr;
// Borrowing adds a reference for the returned object and leaves the one behind exact_strategy
// alone. While exact_strategy is still null the result is an empty object, so the enum must be
// made before this is called.
inline pybind11::object exact_default() { return pybind11::reinterpret_borrow<pybind11::object>(exact_strategy); }
// A plain function, not a coroutine, since a decorator is applied without await. The default
// strategy is given as a function's address because a constexpr hook cannot hold a Python object
// that is made at run time.
inline constexpr auto cache = pyrt::function_hook(
    "BaseCache.cache", "Callable[[Callable[..., Any]], Callable[..., Any]]",
    "A decorator that caches the results of the function it wraps.",
    param("key_func", "Callable[..., str] | None", nullptr), param("name", "str", ""),
    param("matching_strategy", "MatchingStrategy", &exact_default), param("matching_config", "dict[str, Any] | None", nullptr),
    var_keyword());
// None stands for a miss, so through this call a cached None looks the same as no entry.
inline constexpr auto retrieve = pyrt::coroutine_hook("BaseCache.retrieve", "Any",
                                                      "The value cached under a key matching ``key``, or None.",
                                                      param("key", "str"), var_keyword());
inline constexpr auto store = pyrt::coroutine_hook("BaseCache.store", "None", "Cache ``value`` under ``key``.",
                                                   param("key", "str"), param("value", "Any"), var_keyword());
inline constexpr auto delete_ = pyrt::coroutine_hook("BaseCache.delete", "None",
                                                     "Remove the entry of a key, or of each key of a list.",
                                                     param("key", "str | list[str]"));
inline constexpr auto clear = pyrt::coroutine_hook("BaseCache.clear", "None", "Remove every entry.");
}  // namespace cache

// BaseHybridCache: the five storage hooks every key-value cache back end implements.
namespace hybrid_cache {
// Expired keys must be left out, because these keys are what a matcher may choose from; a dead key
// chosen there would lead to a miss.
inline constexpr auto retrieve_all_keys = pyrt::coroutine_hook(
    "BaseHybridCache.retrieve_all_keys", "set[str]",
    "The keys of every live entry (expired entries left out; a back end may purge them while listing).");
inline constexpr auto clear = pyrt::coroutine_hook("BaseHybridCache._clear", "None", "Back-end removal of every entry.");
// The key is used as given, with no matching. A ttl of 60 written at second 1000 ends the entry at
// second 1060, and a second write replaces the value together with its expiry.
inline constexpr auto store = pyrt::coroutine_hook(
    "BaseHybridCache._store", "None",
    "Back-end write of ``value`` under exactly ``key``, replacing any earlier entry;\n"
    "``ttl`` is whole seconds from now, or None for no expiry.",
    param("key", "str"), param("value", "Any"), param("ttl", "int | None", nullptr));
inline constexpr auto retrieve = pyrt::coroutine_hook(
    "BaseHybridCache._retrieve", "Any", "Back-end read of the live value under exactly ``key``, or None.",
    param("key", "str"));
// For a stored None the answer is (None,), and for a miss it is None. The default cannot make that
// distinction because it goes through _retrieve, so a back end that needs it must override this
// hook.
inline constexpr auto lookup = pyrt::coroutine_hook(
    "BaseHybridCache._lookup", "tuple[Any] | None",
    "Back-end read that tells a stored None from a miss: ``(value,)`` for a live entry\n"
    "under exactly ``key``, None for a miss. The default reads ``_retrieve`` (None a miss).",
    param("key", "str"));
// The key may be one string or a list, so a back end has to test for the string first; looping
// over it would delete by single characters.
inline constexpr auto delete_ = pyrt::coroutine_hook(
    "BaseHybridCache._delete", "None", "Back-end removal of the entry of one key, or of each key of a list.",
    param("key", "str | list[str]"));
}  // namespace hybrid_cache

// BaseKeyMatcher: how a key-value cache tells its matcher of keys, and asks it for one.
namespace key_matcher {
inline constexpr auto store =
    pyrt::coroutine_hook("BaseKeyMatcher.store", "None", "Record ``key``, whose entry is being stored.", param("key", "str"));
// The answer must be taken from cached_keys, because back-end reads use the exact key: a matcher
// that returned a similar but unknown key would cause a miss.
inline constexpr auto retrieve = pyrt::coroutine_hook(
    "BaseKeyMatcher.retrieve", "str | None", "The member of ``cached_keys`` that answers ``key``, or None.",
    param("key", "str"), param("cached_keys", "set[str]"));
// Keeps the matcher in step with the cache; a key that stayed recorded after its entry was removed
// could still be considered as a match.
inline constexpr auto delete_ = pyrt::coroutine_hook(
    "BaseKeyMatcher.delete", "None", "Forget a key, or each key of a list, being removed from the cache.",
    param("key", "str | list[str]"));
inline constexpr auto clear = pyrt::coroutine_hook("BaseKeyMatcher.clear", "None", "Forget every key: the cache is being emptied.");
}  // namespace key_matcher

// BaseDataStore: the size every back end reports.
namespace store {
using namespace types;
inline constexpr auto get_size = pyrt::coroutine_hook(
    "BaseDataStore.get_size", "int", "The number of stored records that match ``filters`` (all records for None).",
    param("filters", "FilterClause | QueryFilter | None", nullptr));
}  // namespace store

// BaseSQLDataStore: the relational store's operations. Raw SQL is a
// coroutine; the record operations are synchronous, and an implementation
// adds its leading parameters (the record class, the records to create).
namespace sql_store {
// Narrower than types::kFilters: FilterClause is absent, so the SQL hooks declare QueryFilter or
// None.
inline constexpr const char* kSqlFilter = "QueryFilter | None";
// Binding by name keeps values out of the SQL text: "WHERE id = :id" goes with {"id": 7}, in
// whatever placeholder style the implementation accepts.
inline constexpr auto query = pyrt::coroutine_hook(
    "BaseSQLDataStore.query", "DataFrame", "Run one raw SQL statement with ``params`` bound by name and return its rows.",
    param("query", "str"), param("params", "dict[str, Any] | None", nullptr));
inline constexpr auto create =
    pyrt::function_hook("BaseSQLDataStore.create", "None", "Store new data described by the arguments.", var_keyword());
inline constexpr auto read = pyrt::function_hook(
    "BaseSQLDataStore.read", "DataFrame", "Return the rows that match ``filters``, shaped by ``options``.",
    param("filters", kSqlFilter, nullptr), param("options", "QueryOptions | None", nullptr), var_keyword());
// filters defaults to None and, unlike delete_, there is no flag to confirm a change to all rows.
inline constexpr auto update = pyrt::function_hook(
    "BaseSQLDataStore.update", "None", "Write ``update_values`` into the rows that match ``filters``.",
    param("update_values", "dict[str, Any]"), param("filters", kSqlFilter, nullptr), var_keyword());
// Leaving out filters is not enough to empty a table: allow_delete_all defaults to false, and an
// implementation must not remove all rows until the caller sets it to true.
inline constexpr auto delete_ = pyrt::function_hook(
    "BaseSQLDataStore.delete", "None",
    "Remove the rows that match ``filters``; without filters only when\n``allow_delete_all`` is true.",
    param("filters", kSqlFilter, nullptr), param("allow_delete_all", "bool", false), var_keyword());
}  // namespace sql_store

}  // namespace vorn::datastore::hooks
