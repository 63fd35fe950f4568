// One chunk in the in-memory engine's native form, and the field paths by
// which filters, the equality index and orderings name its values.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/in_memory/datum.hpp"

namespace vorn::core::in_memory {

// The converted embeddings of many rows in one allocation. Rows converted
// ahead of one write keep their values here rather than in a buffer each:
// once they are copied into a table's matrix the whole slab is freed at
// once, and goes back to the system, instead of leaving row-sized holes
// between the rows' other allocations that the process keeps.
//
// A slab shaped as a block of a table's matrix (`block_dim` set: rows of
// that many values, as many as a block holds) is taken over whole by the
// table once it is full, instead of being copied: its rows then sit at
// `first_row` onwards, and `values` is the table's.
struct VectorSlab {
  explicit VectorSlab(std::size_t capacity, std::uint32_t block_dim = 0)
      : values(new float[capacity]), capacity(capacity), block_dim(block_dim) {}
  std::unique_ptr<float[]> values;
  std::size_t capacity;
  std::size_t used = 0;
  std::uint32_t block_dim = 0;
  std::int32_t first_row = -1;  // taken over: the matrix row of its first row
  const void* owner = nullptr;  // taken over: the table that did
};

// What a similarity search raises about an unusable embedding: rare, so
// kept behind a pointer (empty until set).
class ErrorText {
 public:
  ErrorText() = default;
  ErrorText(const ErrorText& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
  ErrorText& operator=(const ErrorText& other) {
    if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
    return *this;
  }
  ErrorText(ErrorText&&) noexcept = default;
  ErrorText& operator=(ErrorText&&) noexcept = default;
  ErrorText& operator=(std::string text) {
    text_ = std::make_unique<std::string>(std::move(text));
    return *this;
  }
  const std::string& str() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }
  operator const std::string&() const { return str(); }
  bool empty() const { return !text_ || text_->empty(); }

 private:
  std::unique_ptr<std::string> text_;
};

// Values a vector keeps for itself (rare: most are converted into a slab
// and then sit in a table's matrix), behind one pointer; reads as an empty
// list until written.
class OwnValues {
 public:
  OwnValues() = default;
  OwnValues(const OwnValues& o) : v_(o.v_ ? std::make_unique<std::vector<float>>(*o.v_) : nullptr) {}
  OwnValues& operator=(const OwnValues& o) {
    if (this != &o) v_ = o.v_ ? std::make_unique<std::vector<float>>(*o.v_) : nullptr;
    return *this;
  }
  OwnValues(OwnValues&&) noexcept = default;
  OwnValues& operator=(OwnValues&&) noexcept = default;
  OwnValues& operator=(std::vector<float> values) {
    get() = std::move(values);
    return *this;
  }
  // The list itself, made on first use (for writes, and std::vector's own calls).
  std::vector<float>& get() {
    if (!v_) v_ = std::make_unique<std::vector<float>>();
    return *v_;
  }
  operator std::vector<float>&() { return get(); }
  void reserve(std::size_t n) { get().reserve(n); }
  void resize(std::size_t n) { get().resize(n); }
  void push_back(float x) { get().push_back(x); }
  template <typename It>
  void assign(It first, It last) {
    get().assign(first, last);
  }
  const float* data() const { return v_ ? v_->data() : nullptr; }
  std::size_t size() const { return v_ ? v_->size() : 0; }
  bool empty() const { return size() == 0; }
  const float* begin() const { return data(); }
  const float* end() const { return data() + size(); }
  void release() { v_.reset(); }

 private:
  std::unique_ptr<std::vector<float>> v_;
};

// A chunk's embedding: the list under metadata "vector", as float32.
// Laid out small (every row holds one): the values sit in the owning
// table's matrix once stored, so `own` and `slab` are empty then.
struct StoredVector {
  enum class State : std::uint8_t { None, Ok, Bad };
  OwnValues own;                 // the values while not in a matrix (unless in `slab`)
  std::shared_ptr<VectorSlab> slab;  // or there, `dim` values from `slab_offset`
  ErrorText error;               // Bad: what a similarity search raises
  std::int32_t matrix_row = -1;  // row of the owning table's matrix, when it sits there
  std::uint32_t slab_offset = 0;
  std::uint32_t dim = 0;
  float norm = 0;
  State state = State::None;
  bool type_error = false;       // Bad: a TypeError (else ValueError)

  // The values while not in a matrix.
  std::span<const float> values() const {
    if (slab) return {slab->values.get() + slab_offset, dim};
    return {own.data(), own.size()};
  }
  // Keeps the values in the row alone (a slab is shared with other rows).
  void own_values() {
    if (!slab) return;
    const std::span<const float> v = values();
    own.assign(v.begin(), v.end());
    slab.reset();
  }
  void drop_values() {
    own.release();
    slab.reset();
  }
};

struct Row {
  Datum id;        // Text
  Datum content;   // Text, or Null
  Datum score;     // a number, or Null
  Datum metadata;  // Map, Null, or Opaque (not a dict)
  // The length below may sit in the vector's tail padding (a row a few bytes smaller).
  [[no_unique_address]] StoredVector vector;
  std::uint32_t content_length = 0;  // code points of the content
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
