#include "core/redis/hash_layout.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vorn::core::redis {
namespace {

void append_hex4(std::string& out, unsigned v) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 15]);
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes pass as U+FFFD.
unsigned next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : -1;
  if (extra < 0) return 0xFFFD;
  unsigned cp = b0 & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size()) return 0xFFFD;
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
    ++i;
  }
  return cp;
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0x10000)) {
      append_hex4(out, cp);
    } else if (cp >= 0x10000) {
      const unsigned v = cp - 0x10000;
      append_hex4(out, 0xD800 | (v >> 10));
      append_hex4(out, 0xDC00 | (v & 0x3FF));
    } else {
      out.push_back(static_cast<char>(cp));
    }
  }
  out.push_back('"');
}

void write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Int:
      out += std::to_string(v.as_int());
      return;
    case Value::Kind::Float: {
      const double d = v.as_float();
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += float_repr(d);
      return;
    }
    case Value::Kind::String:
      write_string(out, v.as_string());
      return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        write(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        write_string(out, key);
        out += ": ";
        write(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string json_dumps(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

std::string pack_float32(const std::vector<double>& components) {
  std::string out(components.size() * 4, '\0');
  for (std::size_t i = 0; i < components.size(); ++i) {
    const float f = static_cast<float>(components[i]);
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::vector<float> unpack_float32(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

std::string strip_index_prefix(std::string_view doc_id, std::string_view index_name) {
  if (doc_id.empty()) return std::string(doc_id);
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
