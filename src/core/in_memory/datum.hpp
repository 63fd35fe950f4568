// A stored chunk value of the in-memory engine: what a chunk's id, content,
// score and metadata hold, converted once when the chunk is written. It keeps
// the kinds a Python host tells apart (text, bytes, list, tuple, set,
// mapping, big integers, and objects the engine cannot look into), and the
// comparison rules of the filter model:
//   - equality: booleans, integers and floats by numeric value (1 == 1.0 ==
//     true), text by code points, containers element by element; a list
//     never equals a tuple, a scalar or text; opaque objects equal nothing;
//   - ordering: numbers numerically, text and bytes by their code units,
//     lists and tuples lexicographically; any other pair cannot be ordered;
//   - sort order: a total order over every kind for listings (numbers, then
//     texts, bytes, lists, tuples, then everything else as equals).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value/value.hpp"

namespace vorn::core::in_memory {

class Datum {
 public:
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Int,
    BigInt,  // an integer beyond 64 bits: decimal text in text(), approximation in number()
    Float,
    Text,    // UTF-8
    Bytes,
    List,
    Tuple,
    Set,
    Map,     // keys and values, in insertion order
    Vector,  // a chunk's stored embedding, kept outside (see ChunkTable); handle()
    Opaque,  // an object the engine cannot look into; text() is its type name
  };

  Datum() = default;
  Datum(const Datum& other);
  Datum& operator=(const Datum& other);
  Datum(Datum&&) noexcept = default;
  Datum& operator=(Datum&&) noexcept = default;

  static Datum null() { return Datum(); }
  static Datum boolean(bool b);
  static Datum integer(std::int64_t i);
  static Datum big_integer(std::string decimal, double approx);
  static Datum real(double d);
  static Datum text(std::string utf8);
  static Datum bytes(std::string data);
  // List, Tuple or Set with these elements.
  static Datum sequence(Kind kind, std::vector<Datum> items);
  static Datum map(std::vector<Datum> keys, std::vector<Datum> values);
  static Datum vector_ref(std::int64_t handle);
  static Datum opaque(std::string type_name);
  // Clause values of the filter model (objects become maps with text keys).
  static Datum from_value(const Value& value);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_number() const {
    return kind_ == Kind::Bool || kind_ == Kind::Int || kind_ == Kind::BigInt || kind_ == Kind::Float;
  }
  bool is_text() const { return kind_ == Kind::Text; }
  // Lists, tuples, sets and mappings (a mapping's elements are its keys).
  bool is_multi_valued() const {
    return kind_ == Kind::List || kind_ == Kind::Tuple || kind_ == Kind::Set || kind_ == Kind::Map ||
           kind_ == Kind::Vector;
  }
  // Text, numbers but NaN: what an equality index can record (NaN equals
  // nothing, itself included, so it can never be looked up).
  bool is_scalar_key() const {
    return is_text() || (is_number() && !(kind_ == Kind::Float && scalar_.f != scalar_.f));
  }

  bool as_bool() const { return scalar_.b; }
  std::int64_t as_int() const { return scalar_.i; }
  double as_float() const { return scalar_.f; }
  std::int64_t handle() const { return scalar_.i; }
  // Any number as a double (booleans as 0 and 1).
  double number() const;
  const std::string& text() const { return text_; }  // Text, Bytes, BigInt digits, Opaque type name

  // Elements of a List/Tuple/Set, keys of a Map (empty otherwise).
  const std::vector<Datum>& items() const;
  const std::vector<Datum>& values() const;  // Map values
  // Map member under a text key, or nullptr. `id` is the key's interned id
  // (intern_key), which makes the scan compare integers.
  const Datum* find(std::string_view key) const;
  const Datum* find(std::string_view key, std::uint32_t id) const;
  // Map: the member under the text `key` becomes `value`. True when it was
  // there (it keeps its place in memory, so pointers to it stay good);
  // false when it was added at the end (pointers to any member may move).
  bool set_member(std::string_view key, Datum value);

  // Cache hints for scans: the members block, then the keys and values.
  void prefetch_members() const {
    if (composite_) __builtin_prefetch(composite_.get());
  }
  void prefetch_items() const {
    if (composite_) {
      __builtin_prefetch(composite_->items.data());
      __builtin_prefetch(composite_->values.data());
    }
  }

  // Python's type name of the value ("str", "int", "list", "dict", ...).
  std::string type_name() const;
  // Override of type_name() for container subclasses and frozensets.
  void set_type_name(std::string name);

  // Hash consistent with equals() for scalar keys (1, 1.0 and true alike).
  std::size_t hash() const;

 private:
  struct Composite {
    std::vector<Datum> items;
    std::vector<Datum> values;
    std::string type_name;  // empty: the kind's own
  };
  Kind kind_ = Kind::Null;
  union {
    bool b;
    std::int64_t i;
    double f;
  } scalar_{.i = 0};
  std::string text_;
  std::unique_ptr<Composite> composite_;
};

// Equality of the filter model (see the header comment).
bool equals(const Datum& a, const Datum& b);
// Three-way ordering of the filter model: -1, 0, 1, or nullopt when the pair
// cannot be ordered (a text against a number, mappings, NaN, ...).
std::optional<int> order(const Datum& a, const Datum& b);
// Total order of every kind, for listings: <0, 0, >0.
int sort_compare(const Datum& a, const Datum& b);
// Membership of `x` in a multi-valued `collection` (a mapping's keys).
bool contains(const Datum& collection, const Datum& x);

struct DatumHash {
  std::size_t operator()(const Datum& d) const { return d.hash(); }
};
struct DatumEqual {
  bool operator()(const Datum& a, const Datum& b) const { return equals(a, b); }
};

// Mapping keys are interned: one id per distinct short text, so a field path
// resolved once per query finds its key by an integer compare. Texts too
// long, or past the table's bound, get kNoKey and are compared as text.
inline constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;
std::uint32_t intern_key(std::string_view text);

// UTF-8 to code points (invalid bytes become U+FFFD).
std::u32string to_code_points(std::string_view utf8);
// The same code points appended to `out` (a buffer reused across texts).
void append_code_points(std::string_view utf8, std::u32string& out);
std::size_t code_point_count(std::string_view utf8);

}  // namespace vorn::core::in_memory
