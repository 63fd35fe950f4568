// One chunk in the in-memory engine's native form, and the field paths by
// which filters, the equality index and orderings name its values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/in_memory/datum.hpp"

namespace vorn::core::in_memory {

// A chunk's embedding: the list under metadata "vector", as float32.
struct StoredVector {
  enum class State : std::uint8_t { None, Ok, Bad };
  State state = State::None;
  std::int32_t matrix_row = -1;  // row of the owning table's matrix, when it sits there
  std::vector<float> own;        // the values while not in a matrix
  std::uint32_t dim = 0;
  float norm = 0;
  bool type_error = false;       // Bad: a TypeError (else ValueError)
  std::string error;             // Bad: what a similarity search raises
};

struct Row {
  Datum id;        // Text
  Datum content;   // Text, or Null
  Datum score;     // a number, or Null
  Datum metadata;  // Map, Null, or Opaque (not a dict)
  std::uint32_t content_length = 0;  // code points of the content
  StoredVector vector;
};

// "id", "content", "score", "metadata.<dotted path>" (nested mappings), or
// any other text naming one top-level metadata entry by its whole text.
class FieldPath {
 public:
  enum class Kind : std::uint8_t { Id, Content, Score, Nested, TopLevel };
  explicit FieldPath(std::string_view path);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& segments() const { return segments_; }
  // The value at this path, or nullptr for absent (a stored null included).
  const Datum* resolve(const Row& row) const;

 private:
  Kind kind_;
  std::string text_;
  std::uint32_t text_id_;
  std::vector<std::string> segments_;  // Nested: the path after "metadata." split at dots
  std::vector<std::uint32_t> segment_ids_;
};

// Walks nested maps along `segments`; nullptr when a step is missing or not a map.
const Datum* nested_value(const Datum& root, const std::vector<std::string>& segments);
const Datum* nested_value(const Datum& root, const std::vector<std::string>& segments,
                          const std::vector<std::uint32_t>& ids);
std::vector<std::string> split_dots(std::string_view path);

}  // namespace vorn::core::in_memory
