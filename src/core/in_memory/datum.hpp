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

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
  Datum(Datum&& other) noexcept : payload_(other.payload_), key_(other.key_), kind_(other.kind_), flags_(other.flags_) {
    other.kind_ = Kind::Null;
    other.flags_ = 0;
  }
  Datum& operator=(Datum&& other) noexcept {
    if (this != &other) {
      release();
      payload_ = other.payload_;
      key_ = other.key_;
      kind_ = other.kind_;
      flags_ = other.flags_;
      other.kind_ = Kind::Null;
      other.flags_ = 0;
    }
    return *this;
  }
  ~Datum() { release(); }

  static Datum null() { return Datum(); }
  static Datum boolean(bool b);
  static Datum integer(std::int64_t i);
  static Datum big_integer(std::string decimal, double approx);
  static Datum real(double d);
  static Datum text(std::string utf8);
  // A text as a mapping's key: shares the key table's copy, as map() makes its keys.
  static Datum key(std::string utf8);
  static Datum bytes(std::string data);
  // List, Tuple or Set with these elements.
  static Datum sequence(Kind kind, std::vector<Datum> items);
  static Datum map(std::vector<Datum> keys, std::vector<Datum> values);
  // A mapping with the very keys of the mapping `like` (its key list shared,
  // no key copied), and these values (moved in).
  static Datum map_like(const Datum& like, std::span<Datum> values);
  static Datum vector_ref(std::int64_t handle);
  static Datum opaque(std::string type_name);
  // A Text holding the very characters of the Text `owner` (no copy).
  static Datum text_alias(const Datum& owner);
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
    return is_text() || (is_number() && !(kind_ == Kind::Float && payload_.f != payload_.f));
  }

  bool as_bool() const { return payload_.b; }
  std::int64_t as_int() const { return payload_.i; }
  double as_float() const { return payload_.f; }
  std::int64_t handle() const { return payload_.i; }
  // Any number as a double (booleans as 0 and 1).
  double number() const;
  // Text, Bytes, BigInt digits, Opaque type name (empty for other kinds).
  const std::string& text() const {
    if (has_text()) return payload_.shared->text;
    if (kind_ == Kind::BigInt) return payload_.big->digits;
    return empty_text();
  }

  // Elements of a List/Tuple/Set, keys of a Map (empty otherwise).
  std::span<const Datum> items() const;
  std::span<const Datum> values() const;  // Map values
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
    if (has_composite()) __builtin_prefetch(payload_.composite);
  }
  void prefetch_text() const {
    if (has_text()) __builtin_prefetch(payload_.shared);
  }
  void prefetch_items() const {
    if (has_composite()) {
      __builtin_prefetch(payload_.composite->data());
      if (payload_.composite->keys) __builtin_prefetch(payload_.composite->keys->data());
    }
  }

  // Python's type name of the value ("str", "int", "list", "dict", ...).
  std::string type_name() const;
  // Override of type_name() for container subclasses and frozensets.
  void set_type_name(std::string name);

  // Hash consistent with equals() for scalar keys (1, 1.0 and true alike).
  std::size_t hash() const;

 private:
  // Sixteen bytes: the payload, a text's interned key id, the kind and
  // flags. Texts, big integers and containers live behind the payload
  // pointer; the members of a mapping keep their own places when the
  // mapping is moved (pointers to them stay good), and the interned texts
  // of mapping keys are shared with the key table rather than copied.
  // A mapping's keys are a list of their own, shared by the mappings made
  // with the same interned keys in the same order (the metadata of many
  // chunks alike); a mapping that gains a key takes a copy first.
  using Keys = std::vector<Datum>;
  // A counted, immutable key list (one pointer wide).
  class KeyRef {
   public:
    KeyRef() = default;
    static KeyRef make(Keys keys) { return KeyRef(new Block{{1}, std::move(keys)}); }
    KeyRef(const KeyRef& o) : block_(o.block_) {
      if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    KeyRef(KeyRef&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
    KeyRef& operator=(KeyRef o) noexcept {
      std::swap(block_, o.block_);
      return *this;
    }
    ~KeyRef() {
      if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    }
    explicit operator bool() const { return block_ != nullptr; }
    const Keys& operator*() const { return block_->keys; }
    const Keys* operator->() const { return &block_->keys; }
    bool operator==(const KeyRef& o) const { return block_ == o.block_; }

   private:
    struct Block {
      std::atomic<std::uint32_t> refs;
      Keys keys;
    };
    explicit KeyRef(Block* b) : block_(b) {}
    Block* block_ = nullptr;
  };
  // One allocation: this header, then `capacity` places for the elements
  // (List, Tuple, Set) or the values (Map), `size` of them in use.
  struct Composite {
    KeyRef keys;  // Map
    std::unique_ptr<std::string> type_name;  // absent: the kind's own
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    Datum* data() { return reinterpret_cast<Datum*>(this + 1); }
    const Datum* data() const { return reinterpret_cast<const Datum*>(this + 1); }
    static Composite* make(std::size_t capacity);
    static Composite* from(std::vector<Datum>&& items);
    static Composite* copy(const Composite& other);
    static void destroy(Composite* c) noexcept;
  };
  static KeyRef shared_keys(Keys keys);
  struct Big {
    std::string digits;
    double approx;
  };
  // Texts are immutable and shared by count: copies of a Datum, equal
  // short texts made one after another on a thread, and mapping keys (the
  // interned key table's own, which it never gives up) hold one block.
  struct SharedText {
    explicit SharedText(std::string t, std::uint32_t count = 1) : refs(count), text(std::move(t)) {}
    std::atomic<std::uint32_t> refs;
    std::string text;
    void hold() { refs.fetch_add(1, std::memory_order_relaxed); }
    void drop() {
      if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
  };
  friend struct TextShelf;
  union Payload {
    bool b;
    std::int64_t i;
    double f;
    SharedText* shared;  // Text, Bytes, Opaque
    Big* big;           // BigInt
    Composite* composite;  // List, Tuple, Set, Map
  };
  bool has_text() const { return kind_ == Kind::Text || kind_ == Kind::Bytes || kind_ == Kind::Opaque; }
  bool has_composite() const {
    return kind_ == Kind::List || kind_ == Kind::Tuple || kind_ == Kind::Set || kind_ == Kind::Map;
  }
  Composite& composite();
  static const std::string& empty_text();
  static Datum owned_text(Kind kind, std::string text);
  // Shares the key table's copy of this text when it has one.
  void intern();
  void release() noexcept {
    if (kind_ == Kind::Null || kind_ == Kind::Bool || kind_ == Kind::Int || kind_ == Kind::Float ||
        kind_ == Kind::Vector)
      return;
    release_heap();
  }
  void release_heap() noexcept;

  Payload payload_{.i = 0};
  std::uint32_t key_ = 0xFFFFFFFFu;  // Text: the interned key id, or kNoKey
  Kind kind_ = Kind::Null;
  std::uint8_t flags_ = 0;  // spare
};
static_assert(sizeof(Datum) == 16, "a stored value is sixteen bytes");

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
