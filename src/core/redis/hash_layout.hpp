// The chunk hash of the Redis back end: its key, the JSON text of the
// metadata, the packed vector and the typed metadata fields the search index
// filters and sorts on. Plain C++, no Python.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/redis/query_syntax.hpp"
#include "core/value/value.hpp"

namespace vorn::core::redis {

// The components as little-endian IEEE-754 single-precision floats, end to end.
std::string pack_float32(const std::vector<double>& components);
// The inverse; the byte count must be a multiple of 4.
std::vector<float> unpack_float32(std::string_view bytes);

// The id without one leading "<index>::", "<index>:", "::" or ":".
std::string strip_index_prefix(std::string_view doc_id, std::string_view index_name);
// "<index>::<id>", the id unchanged.
std::string chunk_key(std::string_view index_name, std::string_view id);
// The chunk id of a hash key: the key without exactly "<index>::"; a key of
// another form goes through strip_index_prefix.
std::string key_to_id(std::string_view key, std::string_view index_name);

// A typed metadata field's value: a number stays a number (for a numeric
// field), everything else is text.
using TypedValue = std::variant<std::string, std::int64_t, double>;
struct TypedField {
  std::string name;
  TypedValue value;
};
// "metadata_" + key ("." -> "_") for each top-level entry, in order; a later
// key that names the same field replaces the value in the first one's place.
std::vector<TypedField> typed_fields(const Value::Object& metadata, const FieldConfigs& fields);
// The stored text form of one entry's value (no numeric field).
std::string typed_text(const Value& value);

}  // namespace vorn::core::redis
