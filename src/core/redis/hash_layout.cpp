/*
 * Converts between chunk data and the bytes and texts stored in a Redis hash. Vectors go to packed
 * floats and back, ids to keys and back, and metadata entries to named fields whose form depends
 * on the configured type. The field names and the "1"/"0" text of booleans have to agree with what
 * the query translation writes, or filters would miss the stored values.
 */
#include "core/redis/hash_layout.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vorn::core::redis {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string pack_float32(const std::vector<double>& components) {
  std::string out(components.size() * 4, '\0');
  for (std::size_t i = 0; i < components.size(); ++i) {
    const float f = static_cast<float>(components[i]);
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // Shifting puts the low byte first whatever the host's byte order: 1.0 has the bits 0x3F800000
    // and is stored as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::vector<float> unpack_float32(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Going through unsigned char keeps a byte such as 0x80 from being sign-extended over the
    // higher bits.
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

std::string strip_index_prefix(std::string_view doc_id, std::string_view index_name) {
  if (doc_id.empty()) return std::string(doc_id);
  // The double colon comes first: with ":" tried before it, "idx::a" would lose just "idx:" and
  // come back as ":a".
  for (std::string_view separator : {std::string_view("::"), std::string_view(":")}) {
    const std::string prefixed = std::string(index_name) + std::string(separator);
    if (starts_with(doc_id, prefixed)) return std::string(doc_id.substr(prefixed.size()));
    if (starts_with(doc_id, separator)) return std::string(doc_id.substr(separator.size()));
  }
  return std::string(doc_id);
}

std::string chunk_key(std::string_view index_name, std::string_view id) {
  std::string key(index_name);
  key += "::";
  key += id;
  return key;
}

std::string key_to_id(std::string_view key, std::string_view index_name) {
  const std::string prefix = chunk_key(index_name, "");
  if (starts_with(key, prefix)) return std::string(key.substr(prefix.size()));
  return strip_index_prefix(key, index_name);
}

// Items of a list keep Python's spelling, unlike a boolean on its own: true gives "1", but [1,
// true, "a"] gives "1,True,a".
std::string typed_text(const Value& value) {
  if (value.is_bool()) return value.as_bool() ? "1" : "0";
  if (value.is_array()) {
    std::string out;
    bool first = true;
    for (const Value& item : value.as_array()) {
      if (!first) out += ',';
      first = false;
      out += python_str(item);
    }
    return out;
  }
  return python_str(value);
}

std::vector<TypedField> typed_fields(const Value::Object& metadata, const FieldConfigs& fields) {
  std::vector<TypedField> out;
  out.reserve(metadata.size());
  for (const auto& [key, value] : metadata) {
    std::string name = "metadata_" + normalize_field_name(key);
    TypedValue typed;
    const auto type = field_type(key, fields);
    if (value.is_number() && type && *type == "numeric") {
      if (value.is_int()) typed = value.as_int();
      else typed = value.as_float();
    } else {
      typed = typed_text(value);
    }
    bool replaced = false;
    // Different keys can meet in one name: "a.b" and "a_b" both give "metadata_a_b", and a hash
    // holds one value per name.
    for (TypedField& existing : out)
      if (existing.name == name) {
        existing.value = std::move(typed);
        replaced = true;
        break;
      }
    if (!replaced) out.push_back({std::move(name), std::move(typed)});
  }
  return out;
}

}  // namespace vorn::core::redis
