// The hook contracts of the Graphiti graph-RAG store, declared once
// (pyrt/hooks.hpp): the base registers them abstract, each graph back end
// overrides them.
#pragma once

#include <pybind11/pybind11.h>

#include "pyrt/hooks.hpp"

namespace vorn::datastore::hooks::graphiti {

using pyrt::param;

// Describes the coroutine methods by which the store ties its own ids to the engine's episodes.
// One contract records a chunk id and a document id on an episode, two find episodes again from
// either id, and the last runs a raw statement. Each constant carries the method's qualified name,
// result type, doc text and parameters in call order.
inline constexpr auto store_custom_ids_on_episode = pyrt::coroutine_hook(
    "GraphitiGraphRAGDataStore._store_custom_ids_on_episode", "None",
    "Record the chunk id and the document id on the engine's node of the episode.", param("episode_uuid", "str"),
    param("chunk_id", "str"), param("document_id", "str"));
// Yields a single uuid even if several episodes carry the chunk id; the document lookup returns
// them all.
inline constexpr auto get_episode_uuid_by_chunk_id = pyrt::coroutine_hook(
    "GraphitiGraphRAGDataStore._get_episode_uuid_by_chunk_id", "str | None",
    "The uuid of an episode that carries the chunk id, or None.", param("chunk_id", "str"));
inline constexpr auto get_episode_uuids_by_document_id = pyrt::coroutine_hook(
    "GraphitiGraphRAGDataStore._get_episode_uuids_by_document_id", "list[str]",
    "The uuids of every episode that carries the document id.", param("document_id", "str"));
inline constexpr auto execute_native_query = pyrt::coroutine_hook(
    "GraphitiGraphRAGDataStore._execute_native_query", "list[dict[str, Any]]",
    "Run one statement of the graph back end; one mapping per result row.", param("query", "str"),
    param("parameters", "dict[str, Any]"));

}  // namespace vorn::datastore::hooks::graphiti
