/*
 * Builds, copies, compares and hashes tagged values that follow Python's rules for numbers,
 * containers and type names. Scalars sit inside the value; texts, bytes and opaque names sit in
 * reference-counted blocks, and containers own one heap block with their members in a row. Mapping
 * keys go through a process-wide intern table, then through a small per-thread list of recent key
 * lists, so that mappings of the same shape share one key list and keys can be matched by id. The
 * same exact number comparison serves equality, the partial order and the total sort order, which
 * differ in how they treat kinds that do not compare.
 */
#include "core/in_memory/datum.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "core/in_memory/tuning.hpp"

namespace vorn::core::in_memory {

namespace {


// 2**63, the first double above the int64 range. It is exact as a double, while the largest int64
// is not, so range checks against it have no rounding.
constexpr double kTwo63 = 9223372036854775808.0;

// Exact comparison of an integer with a double, as Python compares them.
std::optional<int> compare_int_float(std::int64_t i, double f) {
  // The range checks come before the cast below because casting an out-of-range double to int64 is
  // undefined. Converting the integer instead would lose digits: 2**53 + 1 would compare equal to
  // the double 2**53.
  if (std::isnan(f)) return std::nullopt;
  if (f >= kTwo63) return -1;
  if (f < -kTwo63) return 1;
  const double t = std::trunc(f);
  const auto ti = static_cast<std::int64_t>(t);
  // The whole parts decide first, then the fraction. For 2 against 2.5 both whole parts are 2 and
  // the fraction makes the integer smaller (-1); for -2 against -2.5 truncation gives -2 and the
  // integer is larger (1).
  if (i != ti) return i < ti ? -1 : 1;
  if (f > t) return -1;
  if (f < t) return 1;
  return 0;
}

bool integral_kind(Datum::Kind k) { return k == Datum::Kind::Bool || k == Datum::Kind::Int; }

// Only for kinds that integral_kind() accepts; True and False count as 1 and 0, so they compare
// and hash as those integers.
std::int64_t integral(const Datum& d) { return d.kind() == Datum::Kind::Bool ? (d.as_bool() ? 1 : 0) : d.as_int(); }

template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Decimal integers ("-123", "456") compared by value.
int decimal_compare(std::string_view a, std::string_view b) {
  // Needs digits without leading zeros or a plus sign, since a longer run of digits is taken as
  // the larger magnitude. "-123" against "-45" has the larger magnitude, which is turned round at
  // the end to -1.
  const bool na = !a.empty() && a[0] == '-', nb = !b.empty() && b[0] == '-';
  if (na != nb) return na ? -1 : 1;
  if (na) {
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  int magnitude = a.size() != b.size() ? (a.size() < b.size() ? -1 : 1) : a.compare(b);
  magnitude = magnitude < 0 ? -1 : (magnitude > 0 ? 1 : 0);
  return na ? -magnitude : magnitude;
}

// An integer beyond 64 bits (held as its decimal digits) against any number,
// exactly as Python compares them; nullopt against NaN.
std::optional<int> big_order(const Datum& big, const Datum& other) {
  const bool negative = big.text()[0] == '-';
  switch (other.kind()) {
    case Datum::Kind::BigInt:
      return decimal_compare(big.text(), other.text());
    case Datum::Kind::Float: {
      const double f = other.as_float();
      if (std::isnan(f)) return std::nullopt;
      // Settled before printing, as an infinity has no decimal digits to compare.
      if (std::isinf(f)) return f > 0 ? -1 : 1;
      // Below 2**63 in magnitude the float lies inside the 64-bit range that
      // `big` is outside of; beyond it, every double is an integer, printed exactly.
      if (std::fabs(f) < kTwo63) return negative ? -1 : 1;
      // Room to spare: the largest double has 309 digits before the point, plus a sign and the
      // terminator.
      char digits[400];
      std::snprintf(digits, sizeof digits, "%.0f", f);
      return decimal_compare(big.text(), digits);
    }
    default:  // Bool, Int: inside the 64-bit range
      return negative ? -1 : 1;
  }
}

// Picks the comparison that loses no digits for the two kinds: integers as int64, anything with a
// big integer by digits, an integer against a float by whole part and fraction. Only two floats
// are compared as doubles. nullopt means a NaN is involved. The helpers take the integer side
// first, so swapped operands have their result negated.
std::optional<int> number_order(const Datum& a, const Datum& b) {
  if (integral_kind(a.kind()) && integral_kind(b.kind())) return three_way(integral(a), integral(b));
  if (a.kind() == Datum::Kind::BigInt) return big_order(a, b);
  if (b.kind() == Datum::Kind::BigInt) {
    auto r = big_order(b, a);
    if (!r) return std::nullopt;
    return -*r;
  }
  if (integral_kind(a.kind())) {
    const double f = b.number();
    if (std::isnan(f)) return std::nullopt;
    return compare_int_float(integral(a), f);
  }
  if (integral_kind(b.kind())) {
    auto r = compare_int_float(integral(b), a.number());
    if (!r) return std::nullopt;
    return -*r;
  }
  const double x = a.number(), y = b.number();
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  return three_way(x, y);
}

// Bytes compare as unsigned values, and UTF-8 keeps code point order bytewise, so texts order by
// code point: "z" (0x7A) comes before "é" (0xC3 0xA9).
int bytes_compare(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The total order's classes of kinds.
int sort_rank(const Datum& d) {
  switch (d.kind()) {
    case Datum::Kind::Bool:
    case Datum::Kind::Int:
    case Datum::Kind::BigInt:
      return 0;
    case Datum::Kind::Float:
      // NaN gets a class of its own, after all other numbers. Left among them it would have no
      // order against any, and a sort needs a consistent one.
      return std::isnan(d.as_float()) ? 1 : 0;
    case Datum::Kind::Text:
      return 2;
    case Datum::Kind::Bytes:
      return 3;
    case Datum::Kind::List:
      return 4;
    case Datum::Kind::Tuple:
      return 5;
    default:
      return 6;
  }
}

}  // namespace

namespace {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct KeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace

// Where texts come from: the interned key table and this thread's recent
// short texts.
struct TextShelf {
  using Block = Datum::SharedText;
  // What a lookup gives back. The block is borrowed from the table, so whoever keeps it must take
  // a count with hold(). The defaults mean the text is not interned.
  struct Interned {
    std::uint32_t id = kNoKey;
    Block* block = nullptr;
  };
  static Interned intern(std::string_view text) {
    // Too long a text, or a new one once the table is full, gets no id. Callers must therefore
    // handle kNoKey by comparing the text itself.
    if (text.size() > kMaxInternedLength) return {};
    static std::mutex mu;
    // Allocated and never freed, so ids and blocks stay valid even while other threads and static
    // objects are being torn down.
    static auto* table = new std::unordered_map<std::string_view, Interned, KeyHash, KeyEqual>();
    std::lock_guard<std::mutex> lock(mu);
    auto it = table->find(text);
    if (it != table->end()) return it->second;
    if (table->size() >= kMaxInternedTexts) return {};
    auto* block = new Block(std::string(text));  // the table's count, never given up
    // Ids count up from 0 in order of arrival: the size before the insertion is the new id.
    // Entries are never removed, so no id is used twice.
    const Interned made{static_cast<std::uint32_t>(table->size()), block};
    // The map's key is a view into the block's own text, which stays valid because the table keeps
    // its count on the block.
    table->emplace(std::string_view(block->text), made);
    return made;
  }

  // A text's block: shared with the last equal short text made on this
  // thread when it is still in its slot (metadata values repeat from chunk
  // to chunk), else a new one. Texts longer than kMaxSharedTextLength are
  // never shared.
  struct Recent {
    // One count is held for each filled slot; the destructor gives them back when the thread ends,
    // while values still using a block keep it through their own counts.
    Block* slots[kSharedTextSlots] = {};
    Recent() = default;
    Recent(const Recent&) = delete;
    Recent& operator=(const Recent&) = delete;
    ~Recent() {
      for (Block* b : slots)
        if (b) b->drop();
    }
  };
  // Returns a block with one count that belongs to the caller. Texts, bytes and opaque names all
  // come through here and may share a block, since the kind is kept in the value and not in the
  // block.
  static Block* make(std::string text) {
    if (text.size() > kMaxSharedTextLength) return new Block(std::move(text));
    thread_local Recent recent;
    // The mask picks a slot only if kSharedTextSlots is a power of two.
    Block*& slot = recent.slots[std::hash<std::string_view>{}(text) & (kSharedTextSlots - 1)];
    if (slot && slot->text == text) {
      slot->hold();
      return slot;
    }
    // Allocated before the slot's old block is dropped, so a failed allocation leaves the slot as
    // it was. Two different texts that land in one slot just replace each other there.
    auto* block = new Block(std::move(text), 2);  // the caller's count and the slot's
    if (slot) slot->drop();
    slot = block;
    return block;
  }
};

std::uint32_t intern_key(std::string_view text) { return TextShelf::intern(text).id; }

const std::string& Datum::empty_text() {
  static const std::string empty;
  return empty;
}

// Texts are shared by taking a count, while big integers and containers are copied. Copying a
// mapping copies its values but shares its key list.
Datum::Datum(const Datum& other) : key_(other.key_), kind_(other.kind_), flags_(other.flags_) {
  if (has_text()) {
    payload_.shared = other.payload_.shared;
    payload_.shared->hold();
  } else if (kind_ == Kind::BigInt) {
    payload_.big = new Big(*other.payload_.big);
  } else if (has_composite()) {
    payload_.composite = Composite::copy(*other.payload_.composite);
  } else {
    payload_ = other.payload_;
  }
}

Datum& Datum::operator=(const Datum& other) {
  if (this != &other) {
    // The full copy comes first: if it throws, the target keeps its value, and `other` may be a
    // member of the very container being assigned to.
    Datum copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Datum::release_heap() noexcept {
  if (has_text()) {
    payload_.shared->drop();
  } else if (kind_ == Kind::BigInt) {
    delete payload_.big;
  } else if (has_composite()) {
    Composite::destroy(payload_.composite);
  }
  // Back to Null, so that a second call finds nothing to free.
  kind_ = Kind::Null;
  flags_ = 0;
}

Datum::Composite& Datum::composite() { return *payload_.composite; }

// Allocates the header and room for `capacity` members as one block, with no member built yet. The
// caller constructs members in order and raises `size` with each, because destroy() runs
// destructors for exactly `size` of them. The assertion keeps the members behind the header
// aligned.
Datum::Composite* Datum::Composite::make(std::size_t capacity) {
  static_assert(sizeof(Composite) % alignof(Datum) == 0);
  // The capacity is kept in 32 bits; a larger count would be cut short in the header.
  if (capacity > 0xFFFFFFFFu) throw std::length_error("too many members");
  void* memory = ::operator new(sizeof(Composite) + capacity * sizeof(Datum));
  auto* c = new (memory) Composite();
  c->capacity = static_cast<std::uint32_t>(capacity);
  return c;
}

Datum::Composite* Datum::Composite::from(std::vector<Datum>&& items) {
  Composite* c = make(items.size());
  for (Datum& d : items) new (c->data() + c->size++) Datum(std::move(d));
  return c;
}

Datum::Composite* Datum::Composite::copy(const Composite& other) {
  Composite* c = make(other.size);
  try {
    for (std::uint32_t i = 0; i < other.size; ++i) {
      new (c->data() + i) Datum(other.data()[i]);
      // Raised only after the member exists. If the third copy throws, `size` is 2 and the handler
      // destroys just those two.
      c->size = i + 1;
    }
    c->keys = other.keys;
    if (other.type_name) c->type_name = std::make_unique<std::string>(*other.type_name);
  } catch (...) {
    destroy(c);
    throw;
  }
  return c;
}

void Datum::Composite::destroy(Composite* c) noexcept {
  for (std::uint32_t i = 0; i < c->size; ++i) c->data()[i].~Datum();
  // The storage came from a plain operator new, so the header is destroyed by hand and the memory
  // returned the same way.
  c->~Composite();
  ::operator delete(c);
}

Datum Datum::owned_text(Kind kind, std::string text) {
  Datum d;
  // The kind is set only once the block exists. If the allocation throws, the value is still Null
  // and its destructor frees nothing.
  d.payload_.shared = TextShelf::make(std::move(text));
  d.kind_ = kind;
  return d;
}

// Gives a text its id and swaps its block for the table's, so that two interned texts are equal
// exactly when their block pointers are. shared_keys() relies on this. A text the table does not
// take keeps its own block and kNoKey.
void Datum::intern() {
  if (kind_ != Kind::Text || key_ != kNoKey) return;  // (a key made by key() is interned already)
  const TextShelf::Interned k = TextShelf::intern(payload_.shared->text);
  key_ = k.id;
  if (k.block && k.block != payload_.shared) {
    // The new count is taken before the old one is given up, and the pointer changes last.
    k.block->hold();
    payload_.shared->drop();
    payload_.shared = k.block;
  }
}

Datum Datum::boolean(bool b) {
  Datum d;
  d.kind_ = Kind::Bool;
  d.payload_.b = b;
  return d;
}
Datum Datum::integer(std::int64_t i) {
  Datum d;
  d.kind_ = Kind::Int;
  d.payload_.i = i;
  return d;
}
Datum Datum::big_integer(std::string decimal, double approx) {
  Datum d;
  d.payload_.big = new Big{std::move(decimal), approx};
  d.kind_ = Kind::BigInt;
  return d;
}
Datum Datum::real(double f) {
  Datum d;
  d.kind_ = Kind::Float;
  d.payload_.f = f;
  return d;
}
Datum Datum::text(std::string utf8) { return owned_text(Kind::Text, std::move(utf8)); }
Datum Datum::key(std::string utf8) {
  Datum d = text(std::move(utf8));
  d.intern();
  return d;
}
Datum Datum::bytes(std::string data) { return owned_text(Kind::Bytes, std::move(data)); }
Datum Datum::opaque(std::string type_name) { return owned_text(Kind::Opaque, std::move(type_name)); }
Datum Datum::text_alias(const Datum& owner) {
  if (owner.kind_ != Kind::Text) throw std::logic_error("an alias shares a text");
  return owner;
}
Datum Datum::sequence(Kind kind, std::vector<Datum> items) {
  if (kind != Kind::List && kind != Kind::Tuple && kind != Kind::Set)
    throw std::logic_error("a sequence is a list, a tuple or a set");
  Datum d;
  d.payload_.composite = Composite::from(std::move(items));
  d.kind_ = kind;
  return d;
}
// Returns a key list equal to `keys`, reusing a recent one where possible. Order counts: the keys
// a, b and b, a make two lists.
Datum::KeyRef Datum::shared_keys(Keys keys) {
  // The last few key lists made on this thread: mappings written together
  // mostly repeat one. Only lists of interned texts are shared (equal lists
  // then hold the very same text pointers).
  thread_local KeyRef recent[kRecentKeyLists];
  thread_local std::size_t next = 0;
  const bool interned = std::all_of(keys.begin(), keys.end(), [](const Datum& k) { return k.key_ != kNoKey; });
  if (!interned) return KeyRef::make(std::move(keys));
  for (const auto& r : recent) {
    if (!r || r->size() != keys.size()) continue;
    bool same = true;
    // Comparing pointers is enough here, as every key in both lists is interned.
    for (std::size_t i = 0; i < keys.size() && same; ++i) same = (*r)[i].payload_.shared == keys[i].payload_.shared;
    if (same) return r;
  }
  KeyRef made = KeyRef::make(std::move(keys));
  recent[next] = made;
  // Round robin: with the array full, the oldest list makes way.
  next = (next + 1) % kRecentKeyLists;
  return made;
}

// Value i belongs to key i. Repeated keys are kept as given, and find() answers with the first.
// Keys are interned before the list is looked up, since only interned lists can be shared.
Datum Datum::map(std::vector<Datum> keys, std::vector<Datum> values) {
  if (keys.size() != values.size()) throw std::logic_error("a mapping has as many keys as values");
  for (Datum& k : keys) k.intern();
  KeyRef shared = shared_keys(std::move(keys));
  Datum d;
  d.payload_.composite = Composite::from(std::move(values));
  d.payload_.composite->keys = std::move(shared);
  d.kind_ = Kind::Map;
  return d;
}
// The cheap way to make many mappings of one shape: the key list is taken from `like` with no
// interning or search. The values are moved out of the caller's span, in the order of those keys.
Datum Datum::map_like(const Datum& like, std::span<Datum> values) {
  if (like.kind_ != Kind::Map || like.payload_.composite->size != values.size())
    throw std::logic_error("a mapping like another has as many values as it has keys");
  Composite* c = Composite::make(values.size());
  for (Datum& v : values) new (c->data() + c->size++) Datum(std::move(v));
  c->keys = like.payload_.composite->keys;
  Datum d;
  d.payload_.composite = c;
  d.kind_ = Kind::Map;
  return d;
}
Datum Datum::vector_ref(std::int64_t handle) {
  Datum d;
  d.kind_ = Kind::Vector;
  d.payload_.i = handle;
  return d;
}

// Converts a whole tree by recursion, arrays to lists and objects to mappings in the object's own
// iteration order.
Datum Datum::from_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return Datum();
    case Value::Kind::Bool:
      return boolean(value.as_bool());
    case Value::Kind::Int:
      return integer(value.as_int());
    case Value::Kind::BigInt: {
      // the nearest double, as Python's float(int) gives it (infinite past the range)
      const std::string& digits = value.big_int_digits();
      return big_integer(digits, std::strtod(digits.c_str(), nullptr));
    }
    case Value::Kind::Float:
      return real(value.as_float());
    case Value::Kind::String:
      return text(value.as_string());
    case Value::Kind::Array: {
      std::vector<Datum> items;
      items.reserve(value.as_array().size());
      for (const Value& v : value.as_array()) items.push_back(from_value(v));
      return sequence(Kind::List, std::move(items));
    }
    case Value::Kind::Object: {
      std::vector<Datum> keys, values;
      for (const auto& [k, v] : value.as_object()) {
        keys.push_back(text(k));
        values.push_back(from_value(v));
      }
      return map(std::move(keys), std::move(values));
    }
  }
  return Datum();
}

// Only containers have a place for a name of their own; for other kinds the call does nothing.
void Datum::set_type_name(std::string name) {
  if (has_composite()) composite().type_name = std::make_unique<std::string>(std::move(name));
}

// The value as a double, which rounds integers beyond 2**53. Comparisons that need exactness go
// through number_order() instead. Kinds that are not numbers give 0.
double Datum::number() const {
  switch (kind_) {
    case Kind::Bool:
      return payload_.b ? 1.0 : 0.0;
    case Kind::Int:
      return static_cast<double>(payload_.i);
    case Kind::BigInt:
      return payload_.big->approx;
    case Kind::Float:
      return payload_.f;
    default:
      return 0.0;
  }
}

std::span<const Datum> Datum::items() const {
  if (!has_composite()) return {};
  // A mapping's items are its keys, so contains() on a mapping tests keys, as Python's `in` does.
  if (kind_ == Kind::Map) return *payload_.composite->keys;
  return {payload_.composite->data(), payload_.composite->size};
}
std::span<const Datum> Datum::values() const {
  if (kind_ != Kind::Map) return {};
  return {payload_.composite->data(), payload_.composite->size};
}

// Interns `key` on the way, which takes the table's lock and may add an entry. To search many
// mappings for one key, call intern_key() once and pass the id to the other overload.
const Datum* Datum::find(std::string_view key) const { return find(key, intern_key(key)); }

// Returns true when an existing member was replaced, false when one was added. Adding may move all
// members to a new block, so pointers from an earlier find() or values() must not be used
// afterwards.
bool Datum::set_member(std::string_view key, Datum value) {
  if (kind_ != Kind::Map) throw std::logic_error("set_member on a value that is no mapping");
  Composite& c = composite();
  if (const Datum* found = find(key, kNoKey)) {  // compared as text: no look-up of the key's id
    const auto at = static_cast<std::size_t>(found - c.data());
    c.data()[at] = std::move(value);
    return true;
  }
  Datum k = text(std::string(key));
  k.intern();
  Keys keys = *c.keys;  // shared with other mappings: changed in a copy
  keys.push_back(std::move(k));
  // Built before anything in the mapping changes, so that a failed allocation here leaves it
  // whole.
  KeyRef grown_keys = KeyRef::make(std::move(keys));
  if (c.size == c.capacity) {  // moved to a larger block
    // Grows by about a quarter, so repeated additions do not each move everything: 8 members get
    // room for 11, and an empty mapping gets room for 1.
    Composite* grown = Composite::make(c.size + 1 + c.size / 4);
    for (std::uint32_t i = 0; i < c.size; ++i) new (grown->data() + grown->size++) Datum(std::move(c.data()[i]));
    grown->type_name = std::move(c.type_name);
    Composite::destroy(payload_.composite);
    payload_.composite = grown;
  }
  // Fetched again because `c` refers to the freed block if the mapping has just grown.
  Composite& room = composite();
  new (room.data() + room.size++) Datum(std::move(value));
  room.keys = std::move(grown_keys);
  return false;
}

// Finds the first text key that matches. Two ids settle it without reading the text, equal or not;
// when either side has none, the texts are compared. Passing kNoKey is therefore always correct,
// only slower.
const Datum* Datum::find(std::string_view key, std::uint32_t id) const {
  if (kind_ != Kind::Map) return nullptr;
  const auto& keys = *payload_.composite->keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Datum& k = keys[i];
    if (k.kind_ != Kind::Text) continue;
    const std::uint32_t kid = k.key_;
    if (id != kNoKey && kid != kNoKey) {
      if (kid == id) return payload_.composite->data() + i;
    } else if (k.payload_.shared->text == key) {
      return payload_.composite->data() + i;
    }
  }
  return nullptr;
}

// A name given through set_type_name() wins; otherwise the Python name of the kind. An opaque
// value's text is its type name.
std::string Datum::type_name() const {
  if (has_composite() && payload_.composite->type_name) return *payload_.composite->type_name;
  switch (kind_) {
    case Kind::Null:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
    case Kind::BigInt:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Text:
      return "str";
    case Kind::Bytes:
      return "bytes";
    case Kind::List:
    case Kind::Vector:
      return "list";
    case Kind::Tuple:
      return "tuple";
    case Kind::Set:
      return "set";
    case Kind::Map:
      return "dict";
    case Kind::Opaque:
      return payload_.shared->text;
  }
  return "object";
}

// Values that equals() calls equal must hash alike: True, 1 and 1.0 all hash as the integer 1.
std::size_t Datum::hash() const {
  switch (kind_) {
    case Kind::Bool:
    case Kind::Int:
      return std::hash<std::int64_t>{}(integral(*this));
    case Kind::Float: {
      const double f = payload_.f;
      if (f == std::trunc(f) && f >= -kTwo63 && f < kTwo63) return std::hash<std::int64_t>{}(static_cast<std::int64_t>(f));
      return std::hash<double>{}(f);
    }
    case Kind::BigInt:
      // A float equal to a big integer is that integer's nearest double, so both hash the same
      // double.
      return std::hash<double>{}(payload_.big->approx);
    case Kind::Text:
    case Kind::Bytes:
      return std::hash<std::string_view>{}(payload_.shared->text) ^ static_cast<std::size_t>(kind_);
    default:
      // Containers and the remaining kinds hash by kind alone. That stays consistent with
      // equals(), but all lists, for one, share a single hash value.
      return static_cast<std::size_t>(kind_) * 0x9E3779B97F4A7C15ull;
  }
}

bool equals(const Datum& a, const Datum& b) {
  using K = Datum::Kind;
  if (a.is_number() && b.is_number()) {
    auto r = number_order(a, b);
    // No order means a NaN is involved, and NaN equals nothing, itself included.
    return r && *r == 0;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Null:
      return true;
    case K::Text:
    case K::Bytes:
      return a.text() == b.text();
    case K::List:
    case K::Tuple: {
      const auto &x = a.items(), &y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!equals(x[i], y[i])) return false;
      return true;
    }
    case K::Set: {
      if (a.items().size() != b.items().size()) return false;
      // With equal sizes and distinct members, one direction is enough.
      for (const Datum& e : a.items())
        if (!contains(b, e)) return false;
      return true;
    }
    case K::Map: {
      // Order does not matter: each key of one side is searched among the other's, so the cost
      // grows with the product of the sizes. Keys match by equals(), so 1 finds 1.0.
      const auto &keys = a.items(), &values = a.values();
      if (keys.size() != b.items().size()) return false;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        bool found = false;
        for (std::size_t j = 0; j < b.items().size(); ++j) {
          if (equals(keys[i], b.items()[j])) {
            found = equals(values[i], b.values()[j]);
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    default:
      // Vector handles and opaque values are never equal here, not even to themselves.
      return false;
  }
}

// The partial order behind less-than comparisons: nullopt for a NaN, for kinds that do not mix and
// for kinds without an order.
std::optional<int> order(const Datum& a, const Datum& b) {
  using K = Datum::Kind;
  if (a.is_number() && b.is_number()) return number_order(a, b);
  if (a.kind() != b.kind()) return std::nullopt;
  switch (a.kind()) {
    case K::Text:
    case K::Bytes:
      return bytes_compare(a.text(), b.text());
    case K::List:
    case K::Tuple: {
      const auto &x = a.items(), &y = b.items();
      const std::size_t n = std::min(x.size(), y.size());
      // The first unequal pair decides, even when it has no order: [1, "a"] against [1, 2] gives
      // nullopt. When one is a prefix of the other, the shorter is less.
      for (std::size_t i = 0; i < n; ++i)
        if (!equals(x[i], y[i])) return order(x[i], y[i]);
      return three_way(x.size(), y.size());
    }
    default:
      return std::nullopt;
  }
}

// A total order for sorting, which never fails: values of different classes order by sort_rank(),
// and members of sequences follow the same rule, so [1, 2] comes before [1, "a"] where order() has
// no answer.
int sort_compare(const Datum& a, const Datum& b) {
  const int ra = sort_rank(a), rb = sort_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0:
      return number_order(a, b).value_or(0);
    case 2:
    case 3:
      return bytes_compare(a.text(), b.text());
    case 4:
    case 5: {
      const auto &x = a.items(), &y = b.items();
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i)
        if (int c = sort_compare(x[i], y[i]); c != 0) return c;
      return three_way(x.size(), y.size());
    }
    default:
      // NaNs tie with each other, as do nulls, mappings, sets and the other kinds of the last
      // class; a stable sort leaves such values in their incoming order.
      return 0;
  }
}

bool contains(const Datum& collection, const Datum& x) {
  for (const Datum& e : collection.items())
    if (equals(e, x)) return true;
  return false;
}

std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  append_code_points(s, out);
  return out;
}

void append_code_points(std::string_view s, std::u32string& out) {
  // Each byte gives at most one code point, so this is room enough.
  out.reserve(out.size() + s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; 0 marks a byte that cannot start a sequence, such
    // as a stray continuation byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      // Only one byte is skipped after bad input, so decoding picks up again at the next valid
      // lead byte. E2 82 41 gives two replacement characters and then "A".
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
      // 0x20AC, the euro sign.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
}

// Counts the bytes that are not continuation bytes, without decoding. It matches the length of
// to_code_points() for well-formed UTF-8; for the malformed E2 82 41 it gives 2 where decoding
// gives 3.
std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace vorn::core::in_memory
