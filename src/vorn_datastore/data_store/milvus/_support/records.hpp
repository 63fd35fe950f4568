// Row and record helpers every Milvus module shares: map reads, the metadata
// merge of updates, rows to chunks and the in-process ordering key.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pyrt/imports.hpp"
#include "pyrt/optional.hpp"

namespace vorn::datastore::milvus {

namespace py = pybind11;

inline pyrt::Lazy pymilvus_DataType{pyrt::optional::pymilvus, "DataType"};
inline pyrt::Lazy pymilvus_AsyncMilvusClient{pyrt::optional::pymilvus, "AsyncMilvusClient"};

// mapping.get(key, fallback) (a dict directly, other mappings by their get).
py::object get_or(py::handle mapping, py::handle key, py::handle fallback);
py::object get_or(py::handle mapping, const char* key, py::handle fallback);
// A search-hit entity's field: a non-None attribute of that name, else a
// dict's value under it, else `fallback`.
py::object extract_entity_field(py::handle entity, py::handle field_name, py::handle fallback);
// Metadata as stored: `metadata` itself, or a new empty dict when None or empty.
py::object stored_metadata(py::handle metadata);
// The row's metadata as stored (see stored_metadata).
py::object row_metadata(py::handle row);
// A new dict: `current`'s entries, then `updates`' on top (one level deep).
py::dict merge_metadata(py::handle current, py::handle updates);
// The metadata entries an update sets: its "metadata" map, then every
// top-level key other than "content", "metadata" and "vector".
py::dict prepare_metadata_updates(py::handle update_values);
// Chunk(id=str(row["id"]), content=str(row.get(field, "")), metadata=...).
py::object row_to_chunk(py::handle row, py::handle query_field);
// The value at a dot-separated path of nested dicts, or None.
py::object nested_value(py::handle obj, py::handle path);
// The four-part ordering key of a chunk under one OrderSpec.
py::tuple sort_key(py::handle chunk, py::handle spec);
// The chunks ordered by the OrderSpec list (stable; the first spec decides first).
py::list order_chunks(py::handle chunks, py::handle order);
// The chunks ordered, offset and limited by the options (the list itself when nothing applies).
py::object apply_query_options(py::object chunks, py::object options);

}  // namespace vorn::datastore::milvus
