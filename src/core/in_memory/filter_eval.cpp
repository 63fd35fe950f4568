/*
 * Compiles a filter tree and decides which rows it matches, one row at a time or in blocks over
 * typed columns. Compiling parses field paths, hashes IN / NIN collections, prepares fuzzy
 * patterns and gives each clause a slot; bind() then fills per-slot column pointers, text codes
 * and membership tables for one table. Row evaluation reads a bound column where a clause has one
 * and the row itself elsewhere, while select_columns() reads columns only, so columns_apply() has
 * to hold first. What the fast loops cannot answer falls back to clause_result(), so both ways
 * must keep giving the same answers.
 */
#include "core/in_memory/filter_eval.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <type_traits>
#include <variant>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/in_memory/chunk_table.hpp"
#include "core/in_memory/tuning.hpp"
#include "core/unicode/unicode.hpp"

namespace vorn::core::in_memory {

// --- field paths -------------------------------------------------------------------

std::vector<std::string> split_dots(std::string_view path) {
  // Yields one more segment than there are dots: "a.b" gives "a" and "b", and two dots in a row
  // give an empty segment between them.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// Only the "metadata." prefix makes dots mean nesting: "metadata.a.b" walks key "a", then "b". A
// path such as "a.b" without the prefix is TopLevel and looked up as one metadata key, dot
// included. Keys are interned once here so that each lookup can pass the id along with the text.
FieldPath::FieldPath(std::string_view path) : text_(path), text_id_(intern_key(path)) {
  constexpr std::string_view prefix = "metadata.";
  if (path == "id")
    kind_ = Kind::Id;
  else if (path == "content")
    kind_ = Kind::Content;
  else if (path == "score")
    kind_ = Kind::Score;
  else if (path.starts_with(prefix)) {
    kind_ = Kind::Nested;
    segments_ = split_dots(path.substr(prefix.size()));
    for (const std::string& segment : segments_) segment_ids_.push_back(intern_key(segment));
  } else
    kind_ = Kind::TopLevel;
}

// Walks down one key per segment and stops with nullptr at the first one missing. With no segments
// the result is the root itself.
const Datum* nested_value(const Datum& root, const std::vector<std::string>& segments) {
  const Datum* current = &root;
  for (const std::string& segment : segments) {
    current = current->find(segment);
    if (!current) return nullptr;
  }
  return current;
}

// The same walk with interned keys; ids[i] belongs to segments[i], so `ids` must be at least as
// long as `segments`.
const Datum* nested_value(const Datum& root, const std::vector<std::string>& segments,
                          const std::vector<std::uint32_t>& ids) {
  const Datum* current = &root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    current = current->find(segments[i], ids[i]);
    if (!current) return nullptr;
  }
  return current;
}

namespace {
// A stored null counts as a missing field from here on: the clause rules know only "present" and
// "absent", and absent is nullptr.
const Datum* present(const Datum* d) { return d && !d->is_null() ? d : nullptr; }
}  // namespace

// The result points into the row, or is nullptr for a missing or null field, so it must not
// outlive the row.
const Datum* FieldPath::resolve(const Row& row) const {
  switch (kind_) {
    case Kind::Id:
      return present(&row.id);
    case Kind::Content:
      return present(&row.content);
    case Kind::Score:
      return present(&row.score);
    case Kind::Nested:
      return present(nested_value(row.metadata, segments_, segment_ids_));
    case Kind::TopLevel:
      return present(row.metadata.find(text_, text_id_));
  }
  return nullptr;
}

// --- predicates -------------------------------------------------------------------

std::string array_contains_message(const Datum& field) {
  return "ARRAY_CONTAINS operator requires an array field value, got " + field.type_name() +
         ". Use TEXT_CONTAINS for string fields.";
}
std::string text_contains_field_message(const Datum& field) {
  return "TEXT_CONTAINS operator requires a string field value, got " + field.type_name() +
         ". Use ARRAY_CONTAINS for array fields.";
}
std::string text_contains_value_message(const Datum& value) {
  return "TEXT_CONTAINS operator requires a string filter value, got " + value.type_name() + ".";
}

namespace {

// A tuple is hashable only if each of its items is, checked recursively: (1, 2) passes, (1, [2])
// does not.
bool hashable(const Datum& d) {
  switch (d.kind()) {
    case Datum::Kind::List:
    case Datum::Kind::Map:
    case Datum::Kind::Set:
    case Datum::Kind::Vector:
      return false;
    case Datum::Kind::Tuple:
      return std::all_of(d.items().begin(), d.items().end(), hashable);
    default:
      return true;
  }
}

// Values that order() cannot rank answer false to all four operators, so a failed Gt does not
// imply Lte. The default branch stands for Lte, the one operator left that predicate() passes
// here.
bool ordered(const Datum& f, const Datum& v, FilterOperator op) {
  const std::optional<int> c = order(f, v);
  if (!c) return false;
  switch (op) {
    case FilterOperator::Gt:
      return *c > 0;
    case FilterOperator::Lt:
      return *c < 0;
    case FilterOperator::Gte:
      return *c >= 0;
    default:
      return *c <= 0;
  }
}

// The rules for a field and a value that are both present; clause_result() settles the other cases
// beforehand. Only ArrayContains and TextContains throw, on values of the wrong kind, which is why
// compile() marks just those two as able to raise.
bool predicate(FilterOperator op, const Datum& f, const Datum& v, const FuzzyText* fuzzy) {
  switch (op) {
    case FilterOperator::Eq:
      return equals(f, v);
    case FilterOperator::Ne:
      return !equals(f, v);
    case FilterOperator::Gt:
    case FilterOperator::Lt:
    case FilterOperator::Gte:
    case FilterOperator::Lte:
      return ordered(f, v, op);
    case FilterOperator::In:
      return v.is_multi_valued() && contains(v, f);
    case FilterOperator::Nin:
      // The exact negation of In, so a value that is not multi-valued makes Nin true for every
      // present field.
      return !(v.is_multi_valued() && contains(v, f));
    case FilterOperator::Any:
      // Any needs one shared member: field [1, 2] with value [2, 5] matches through 2. Either side
      // being a single value means no match, not an error.
      if (!f.is_multi_valued() || !v.is_multi_valued()) return false;
      for (const Datum& e : f.items())
        if (contains(v, e)) return true;
      return false;
    case FilterOperator::All:
      // All needs each member of the value in the field, which may hold more: field [1, 2, 3] with
      // value [1, 2] matches. A value with no members matches every multi-valued field.
      if (!f.is_multi_valued() || !v.is_multi_valued()) return false;
      for (const Datum& e : v.items())
        if (!contains(f, e)) return false;
      return true;
    case FilterOperator::ArrayContains:
      if (!f.is_multi_valued()) throw FilterTypeError(array_contains_message(f));
      // Sets and mappings refuse an unhashable value with an error; for other multi-valued fields
      // the value goes straight to contains().
      if ((f.kind() == Datum::Kind::Set || f.kind() == Datum::Kind::Map) && !hashable(v))
        throw FilterTypeError("unhashable type: '" + v.type_name() + "'");
      return contains(f, v);
    case FilterOperator::TextContains:
      if (!f.is_text()) throw FilterTypeError(text_contains_field_message(f));
      if (!v.is_text()) throw FilterTypeError(text_contains_value_message(v));
      return f.text().find(v.text()) != std::string::npos;
    case FilterOperator::Fuzzy:
      if (!f.is_text() || !v.is_text()) return false;
      // A compiled clause brings its prepared pattern; without one, the pattern is built anew for
      // this single comparison.
      if (fuzzy) return fuzzy->matches(f.text());
      return FuzzyText(v.text()).matches(f.text());
    case FilterOperator::Exists:
      return true;
  }
  return false;
}

// Settles absent operands before predicate() may dereference them. Absent on both sides matches Eq
// alone, so "field equals null" finds rows without the field. With one side absent only Ne
// matches; in particular NIN on a missing field is false, though predicate() would treat Nin as
// the negation of In.
bool clause_result(FilterOperator op, const Datum* f, const Datum* v, const FuzzyText* fuzzy) {
  if (op == FilterOperator::Exists) return f != nullptr;
  if (!f && !v) return op == FilterOperator::Eq;
  if (!f || !v) return op == FilterOperator::Ne;
  return predicate(op, *f, *v, fuzzy);
}

// Expands a stored embedding into a list of floats, so that the ordinary list rules apply to it.
Datum materialize(const Row& row, const ChunkTable* table) {
  std::span<const float> values = vector_values(row, table);
  std::vector<Datum> items;
  items.reserve(values.size());
  for (float x : values) items.push_back(Datum::real(x));
  return Datum::sequence(Datum::Kind::List, std::move(items));
}

}  // namespace

// Evaluates one clause without a compiled tree. Null operands are turned into absent ones first,
// as resolve() does for fields read from a row.
bool evaluate_clause(FilterOperator op, const Datum* field, const Datum* value) {
  return clause_result(op, present(field), present(value), nullptr);
}

// --- fuzzy ------------------------------------------------------------------------

namespace {
std::u32string lowered(std::string_view utf8) { return unicode::to_lower(to_code_points(utf8)); }
}  // namespace

// The threshold is a quarter of the filter text's code points, rounded down but at least 1: 3
// characters allow a distance of 1, and 11 allow 2. The length is taken after lower-casing
// instead, because that can change the number of code points and matches() compares it with
// lowered field texts.
FuzzyText::FuzzyText(std::string_view filter_text)
    : threshold_(std::max<std::size_t>(1, code_point_count(filter_text) / 4)),
      length_(0),
      pattern_(lowered(filter_text)) {
  length_ = lowered(filter_text).size();
}

bool FuzzyText::matches(std::string_view field_text) const {
  // The bytes are OR-ed together, so a single byte of 0x80 or more shows up in `any` and sends the
  // text down the decoding path.
  unsigned char any = 0;
  for (const char c : field_text) any |= static_cast<unsigned char>(c);
  if (any < 0x80) {
    // ASCII: lower-cased byte by byte (what full lower-casing does to it) and
    // measured on its bytes, with no decoding.
    thread_local std::string text;
    // The buffer is kept per thread, so that repeated calls reuse its storage; assign() replaces
    // whatever the previous call left.
    text.assign(field_text);
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // An edit distance is at least the difference in lengths, so this rejects without measuring.
    // For the filter "kitten" (length 6, threshold 1) the text "kit" differs by 3 and is out at
    // once.
    const std::size_t diff = text.size() > length_ ? text.size() - length_ : length_ - text.size();
    if (diff > threshold_) return false;
    return pattern_.distance_ascii(text, threshold_) <= threshold_;
  }
  const std::u32string text = lowered(field_text);
  const std::size_t diff = text.size() > length_ ? text.size() - length_ : length_ - text.size();
  if (diff > threshold_) return false;
  return pattern_.distance(text, threshold_) <= threshold_;
}

// --- set membership -----------------------------------------------------------------

namespace {

// A number as the double it equals exactly (bools, integers up to 2^53,
// floats but NaN), with -0.0 read as 0.0; nullopt otherwise.
std::optional<double> exact_double(const Datum& d) {
  // Up to this limit each integer has its own double. Beyond it they begin to collide: 2^53 + 1
  // would round to 2^53 and be taken for a member it does not equal.
  constexpr std::int64_t kLimit = std::int64_t{1} << 53;
  switch (d.kind()) {
    case Datum::Kind::Bool:
      return d.as_bool() ? 1.0 : 0.0;
    case Datum::Kind::Int:
      // Both ends of the range are included.
      if (d.as_int() >= -kLimit && d.as_int() <= kLimit) return static_cast<double>(d.as_int()) + 0.0;
      return std::nullopt;
    case Datum::Kind::Float:
      if (std::isnan(d.as_float())) return std::nullopt;
      return d.as_float() + 0.0;
    default:
      return std::nullopt;
  }
}

// The members of an IN / NIN value, hashed: a field value is a member when
// it equals one of them (the same equality as a scan of the list). Numbers
// without an exact double (big integers, NaN) stay in a short list and are
// compared one by one.
struct Members {
  // Bools land here as 1.0 and 0.0, next to the numbers they equal.
  std::unordered_set<double> numbers;
  std::unordered_set<std::string> texts;
  std::vector<Datum> inexact;

  explicit Members(const Datum& value) {
    for (const Datum& e : value.items()) {
      if (const auto x = exact_double(e))
        numbers.insert(*x);
      else if (e.is_text())
        texts.insert(e.text());
      else if (e.is_number())
        inexact.push_back(e);
      // any other member equals neither a number nor a text
    }
  }
  // Whether `f` is a member, when it is a number or a text; nullopt for
  // other kinds (the caller scans the list).
  std::optional<bool> holds(const Datum& f) const {
    // The short list is checked even when the field value has an exact double: the float 2^60 is
    // exact, while an integer member 2^60 is past the limit and sits in `inexact`. A field number
    // with no exact double gives nullopt here, and the caller compares it through contains().
    if (const auto x = exact_double(f)) return numbers.count(*x) > 0 || holds_inexact(f);
    if (f.is_text()) return texts.count(f.text()) > 0;
    return std::nullopt;
  }
  bool holds_inexact(const Datum& f) const {
    for (const Datum& e : inexact)
      if (equals(e, f)) return true;
    return false;
  }
};

// Tells which values get a Members table in compile(); IN / NIN over any other value stays with
// predicate().
bool hashed_values(const Datum& value) {
  switch (value.kind()) {
    case Datum::Kind::List:
    case Datum::Kind::Tuple:
    case Datum::Kind::Set:
    case Datum::Kind::Map:
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- compiled trees ----------------------------------------------------------------

struct CompiledFilter::Node {
  // One comparison, ready to run many times: the path is parsed, the value converted, and the
  // fuzzy pattern or member table built at most once. `fuzzy` and `members` stay empty where the
  // operator or the kind of the value does not call for them.
  struct Clause {
    FilterOperator op;
    FieldPath path;
    Datum value;
    std::optional<FuzzyText> fuzzy;
    // Indexes the per-clause vectors of a Binding; given by number() after the whole tree is
    // compiled.
    std::size_t slot = 0;  // in a Binding
    std::shared_ptr<const Members> members;  // IN / NIN over a collection
  };

  // The IN / NIN answer through the clause's hashed members, for a present
  // field value that is a number or a text (nullopt otherwise).
  static std::optional<bool> membership(const Clause& c, const Datum& f) {
    if (!c.members) return std::nullopt;
    const std::optional<bool> in = c.members->holds(f);
    if (!in) return std::nullopt;
    return c.op == FilterOperator::In ? *in : !*in;
  }
  FilterCondition condition = FilterCondition::And;
  // Index 0 is a clause and index 1 a nested group; the code below tests index() against these
  // numbers, so the order of the alternatives matters.
  std::vector<std::variant<Clause, std::unique_ptr<Node>>> children;
  // Set when a clause in this group, or in any group below it, may throw on a field of the wrong
  // kind.
  bool can_raise = false;

  // What one row's evaluation needs. `position` is read only together with `binding`; without a
  // binding each clause resolves its field from the row.
  struct Context {
    const Row& row;
    const ChunkTable* table;
    std::uint32_t position;
    const Binding* binding;
  };

  bool evaluate(const Row& row, const ChunkTable* table) const {
    return evaluate(Context{row, table, 0, nullptr});
  }

  bool evaluate(const Context& ctx) const {
    // A group without entries matches every row, whatever its condition; block_flags() does the
    // same.
    if (children.empty()) return true;
    // Without a clause that can raise, a decided outcome needs no more
    // entries; otherwise every entry runs so that its error surfaces.
    bool result = condition != FilterCondition::Or;
    bool decided = false;
    for (std::size_t i = 0; i < children.size(); ++i) {
      // In an OR of a clause that matched and a TEXT_CONTAINS, the second still runs and may
      // throw, but it no longer changes the result.
      if (decided && !can_raise) break;
      const bool r = evaluate_child(children[i], ctx);
      if (decided) continue;
      switch (condition) {
        case FilterCondition::And:
          if (!r) result = false, decided = true;
          break;
        case FilterCondition::Or:
          if (r) result = true, decided = true;
          break;
        case FilterCondition::Not:
          result = !r;
          decided = true;
          break;
      }
    }
    return result;
  }

  static bool evaluate_child(const std::variant<Clause, std::unique_ptr<Node>>& child, const Context& ctx) {
    if (child.index() == 1) return std::get<1>(child)->evaluate(ctx);
    const Clause& c = std::get<0>(child);
    // A bound clause is answered from its column, without touching the row; a null column pointer
    // sends the clause to the row path below.
    const Column* column = ctx.binding ? ctx.binding->columns[c.slot] : nullptr;
    if (column) return column_clause(c, *column, ctx.position, ctx.binding->codes[c.slot]);
    const Row& row = ctx.row;
    const ChunkTable* table = ctx.table;
    const Datum* f = c.path.resolve(row);
    // Declared outside the branch because `f` may point at it until the clause has been decided.
    Datum vector;
    if (f && f->kind() == Datum::Kind::Vector) {
      vector = materialize(row, table);
      f = &vector;
    }
    // The hashed answer comes first; nullopt means there is no member table or the value is of a
    // kind it cannot judge, and the general rules then scan the list.
    if (f)
      if (const auto in = membership(c, *f)) return *in;
    return clause_result(c.op, f, c.value.is_null() ? nullptr : &c.value, c.fuzzy ? &*c.fuzzy : nullptr);
  }

  // A clause read from a column: numbers and texts compared in the cells,
  // anything else through the stored value itself (same rules).
  static bool column_clause(const Clause& c, const Column& column, std::uint32_t position, std::uint32_t code) {
    const Column::Cell& cell = column.cells[position];
    using K = Column::Cell::Kind;
    const Datum* v = c.value.is_null() ? nullptr : &c.value;
    // These cases are settled before predicate() would need a fuzzy pattern, so none is passed.
    if (cell.kind == K::Absent || !v || c.op == FilterOperator::Exists)
      return clause_result(c.op, cell.kind == K::Absent ? nullptr : cell.value, v, nullptr);
    if (cell.kind == K::Number && v->is_number() && v->kind() != Datum::Kind::BigInt) {
      // Integers up to 2^53 and every float are exact doubles: compared as
      // doubles they compare as the host compares them.
      constexpr std::int64_t kLimit = std::int64_t{1} << 53;
      const double x = cell.number, y = v->number();
      const bool exact = v->kind() != Datum::Kind::Int || (v->as_int() >= -kLimit && v->as_int() <= kLimit);
      // An integer value such as 2^53 + 1 is not compared as a double; it falls through to the
      // stored value at the end.
      if (exact) {
        switch (c.op) {
          case FilterOperator::Eq: return x == y;
          case FilterOperator::Ne: return x != y;
          case FilterOperator::Gt: return x > y;
          case FilterOperator::Gte: return x >= y;
          case FilterOperator::Lt: return x < y;
          case FilterOperator::Lte: return x <= y;
          default: break;
        }
      }
    } else if (cell.kind == K::Text && v->is_text() && (c.op == FilterOperator::Eq || c.op == FilterOperator::Ne)) {
      // The column gives each distinct text a code, so equal texts have equal codes and no
      // characters are compared. Ordering of texts cannot use this and goes to the general rules.
      const bool same = code == cell.code;
      return c.op == FilterOperator::Eq ? same : !same;
    } else if ((cell.kind == K::Number || cell.kind == K::Text) && c.members) {
      if (const auto in = membership(c, *cell.value)) return *in;
    } else if (cell.kind == K::Number && (v->is_text() || v->is_multi_valued())) {
      switch (c.op) {  // a number never equals a text or a list, nor orders against one
        case FilterOperator::Eq:
        case FilterOperator::Gt:
        case FilterOperator::Gte:
        case FilterOperator::Lt:
        case FilterOperator::Lte: return false;
        case FilterOperator::Ne: return true;
        default: break;
      }
    }
    return clause_result(c.op, cell.value, v, c.fuzzy ? &*c.fuzzy : nullptr);
  }

  // Operators a column can answer. The others (fuzzy, text and array tests, ANY, ALL) read the
  // row, and one such clause is enough to rule out select_columns().
  static bool columnar(FilterOperator op) {
    switch (op) {
      case FilterOperator::Eq:
      case FilterOperator::Ne:
      case FilterOperator::Gt:
      case FilterOperator::Gte:
      case FilterOperator::Lt:
      case FilterOperator::Lte:
      case FilterOperator::In:
      case FilterOperator::Nin:
      case FilterOperator::Exists:
        return true;
      default:
        return false;
    }
  }

  // Fills the binding's entries for each clause below this group. The binding keeps pointers to
  // the table's columns, so it is good only while those columns stay as they were when bound.
  void bind(const ChunkTable& table, Binding& binding) const {
    for (const auto& child : children) {
      if (child.index() == 1) {
        std::get<1>(child)->bind(table, binding);
        continue;
      }
      const Clause& c = std::get<0>(child);
      // Columns cover metadata paths (their values live in metadata blocks),
      // but not the stored embedding, which a clause reads as a list.
      const bool metadata = c.path.kind() == FieldPath::Kind::Nested || c.path.kind() == FieldPath::Kind::TopLevel;
      const bool use = columnar(c.op) && metadata && c.path.text() != "vector" && c.path.text() != "metadata.vector";
      binding.columns[c.slot] = use ? &table.column(c.path) : nullptr;
      if (use && c.value.is_text()) {
        const auto& codes = binding.columns[c.slot]->codes;
        auto it = codes.find(c.value.text());
        // A text no cell of the column holds keeps the preset code, so that Eq matches none of the
        // text cells and Ne all of them.
        if (it != codes.end()) binding.codes[c.slot] = it->second;
      }
      if (use) {
        const Column& column = *binding.columns[c.slot];
        // The answer for a row without the field is the same for the whole column, so it is worked
        // out once: 1 for Ne with a non-null value, for instance.
        binding.absent[c.slot] = clause_result(c.op, nullptr, c.value.is_null() ? nullptr : &c.value, nullptr);
        if (c.members) {
          std::vector<std::uint8_t>& text_in = binding.text_in[c.slot];
          // Maps each text code to 0 or 1, turning membership of a text cell into one array read.
          // With codes red 0, blue 1, green 2, the value ["blue", "black"] gives 0, 1, 0; "black"
          // has no code and is skipped.
          text_in.assign(column.codes.size(), 0);
          for (const std::string& t : c.members->texts) {
            auto it = column.codes.find(t);
            if (it != column.codes.end()) text_in[it->second] = 1;
          }
        }
      }
      // One clause without a column clears this for the whole tree, nested groups included.
      binding.columns_only = binding.columns_only && use;
    }
  }

  // --- a block of rows at a time, from the columns' typed arrays ---

  // Calls fn(i) for each i < n with flags[i] set (flags hold 0 or 1), in
  // order: eight flags are read as one word, a word of zeros costs one
  // test and a set flag one step.
  template <typename Fn>
  static void for_each_set(const std::uint8_t* flags, std::size_t n, Fn&& fn) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, flags + i, 8);
      if constexpr (std::endian::native == std::endian::little) {
        while (word) {
          // A flag of 1 in byte j sets bit 8 * j, and dividing by 8 gives j back: flags at 2 and 7
          // set bits 16 and 56. Each flag is a single bit, so clearing the lowest set bit moves on
          // to the next one. A flag other than 0 or 1 would break both steps.
          fn(i + (static_cast<std::size_t>(std::countr_zero(word)) >> 3));
          word &= word - 1;
        }
      } else if (word) {
        for (std::size_t j = i; j < i + 8; ++j)
          if (flags[j]) fn(j);
      }
    }
    for (; i < n; ++i)
      if (flags[i]) fn(i);
  }

  static constexpr std::uint8_t kAbsentCell = static_cast<std::uint8_t>(Column::Cell::Kind::Absent);
  static constexpr std::uint8_t kNumberCell = static_cast<std::uint8_t>(Column::Cell::Kind::Number);
  static constexpr std::uint8_t kTextCell = static_cast<std::uint8_t>(Column::Cell::Kind::Text);

  // out[i] = the clause on the cell at pos[i], for n <= kFilterBlockRows rows: the
  // common shapes (a text compared for equality, set membership, a number
  // compared) from the arrays in tight loops; every cell they cannot
  // answer goes through column_clause(), as the row path reads it.
  // Positions first, first + 1, ...: the loops read the arrays in order.
  struct Run {
    // Stands in for a position array in the loops: pos[i] is computed rather than loaded.
    std::uint32_t first;
    std::uint32_t operator[](std::size_t i) const { return first + static_cast<std::uint32_t>(i); }
  };

  static void clause_block(const Clause& c, const Column& column, std::uint32_t code, const Binding& binding,
                           const std::uint32_t* pos, std::size_t n, bool run, std::uint8_t* out) {
    // Chooses the instantiation once per block. With `run` set only pos[0] is used, so the caller
    // must have checked that the positions are consecutive and that there is at least one.
    if (run)
      clause_block(c, column, code, binding, Run{pos[0]}, n, out);
    else
      clause_block(c, column, code, binding, pos, n, out);
  }

  template <typename Positions>
  static void clause_block(const Clause& c, const Column& column, std::uint32_t code, const Binding& binding,
                           Positions pos, std::size_t n, std::uint8_t* out) {
    const std::uint8_t* kinds = column.kinds.data();
    const double* numbers = column.numbers.data();
    const std::uint32_t* text_codes = column.text_codes.data();
    const Datum& v = c.value;
    const bool absent = binding.absent[c.slot];
    // Cells of a kind the loop below leaves to column_clause().
    auto finish = [&](auto needs_rule) {
      // A second pass over the block, overwriting just the entries whose kind the fast loop could
      // not judge. The loops call it only after meeting such a cell.
      for (std::size_t i = 0; i < n; ++i)
        if (needs_rule(kinds[pos[i]])) out[i] = column_clause(c, column, pos[i], code);
    };
    if (v.is_text() && (c.op == FilterOperator::Eq || c.op == FilterOperator::Ne)) {
      const std::uint8_t eq = c.op == FilterOperator::Eq;
      std::uint8_t other = 0;
      std::size_t i = 0;
#ifdef __SSE2__
      // Only a run has its cells side by side in memory, as vector loads need; scattered positions
      // use the scalar loop alone.
      if constexpr (std::is_same_v<Positions, Run>) {
        // Sixteen cells at a time: kinds compared as bytes, codes as words
        // packed down to bytes.
        const std::uint8_t* k16 = kinds + pos.first;
        const std::uint32_t* c16 = text_codes + pos.first;
        const __m128i want = _mm_set1_epi32(static_cast<int>(code));
        const __m128i text = _mm_set1_epi8(static_cast<char>(kTextCell));
        const __m128i flip = eq ? _mm_setzero_si128() : _mm_set1_epi8(-1);
        const __m128i one = _mm_set1_epi8(1);
        int others = 0;
        for (; i + 16 <= n; i += 16) {
          const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k16 + i));
          auto codes4 = [&](std::size_t at) {
            return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c16 + i + at)), want);
          };
          // Each code comparison gives a word of all ones or all zeros, and the signed packing
          // keeps these values while narrowing 32 bits to 16 and then to 8. The result is one byte
          // per cell, in order, lined up with the kind bytes.
          const __m128i same = _mm_packs_epi16(_mm_packs_epi32(codes4(0), codes4(4)), _mm_packs_epi32(codes4(8), codes4(12)));
          // The flip inverts the match for Ne. Masking with 1 then turns 0xFF into the 0 / 1 flags
          // that the rest of the block code counts and combines.
          const __m128i match = _mm_xor_si128(_mm_and_si128(same, _mm_cmpeq_epi8(k, text)), flip);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_and_si128(match, one));
          others |= _mm_movemask_epi8(_mm_cmpgt_epi8(k, text));
        }
        other = others != 0;
      }
#endif
      // Takes the cells left after the last full sixteen, or all of them without SSE2.
      for (; i < n; ++i) {
        const std::uint32_t p = pos[i];
        const std::uint8_t k = kinds[p];
        // Comparing with `eq` covers both operators: a match is 1, so it passes for Eq (1 == 1)
        // and fails for Ne (1 == 0). Absent and number cells never match, which gives 0 for Eq and
        // 1 for Ne, as clause_result() would.
        out[i] = static_cast<std::uint8_t>((k == kTextCell) & (text_codes[p] == code)) == eq;
        other |= k > kTextCell;
      }
      if (other) finish([](std::uint8_t k) { return k > kTextCell; });
      return;
    }
    if (c.members) {
      const Members& members = *c.members;
      const std::vector<std::uint8_t>& text_in = binding.text_in[c.slot];
      const std::uint8_t in = c.op == FilterOperator::In;
      // With big integers or NaN among the members, a number cell missing from the hash set could
      // still equal one of them, so number cells are then left to column_clause().
      const bool hashed_numbers = members.inexact.empty();
      bool rest = false;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t p = pos[i];
        const std::uint8_t k = kinds[p];
        // Comparing with `in` inverts the answer for NIN. Absent cells are not handled here: a
        // missing field fails both IN and NIN, so they go to the second pass instead of being
        // inverted.
        if (k == kTextCell)
          out[i] = text_in[text_codes[p]] == in;
        else if (k == kNumberCell && hashed_numbers)
          out[i] = static_cast<std::uint8_t>(members.numbers.count(numbers[p] + 0.0) > 0) == in;
        else
          rest = true;
      }
      if (rest)
        finish([hashed_numbers](std::uint8_t k) { return k != kTextCell && (k != kNumberCell || !hashed_numbers); });
      return;
    }
    constexpr std::int64_t kLimit = std::int64_t{1} << 53;
    const bool exact_number = v.is_number() && v.kind() != Datum::Kind::BigInt &&
                              (v.kind() != Datum::Kind::Int || (v.as_int() >= -kLimit && v.as_int() <= kLimit));
    auto compare = [&](auto cmp) {
      const double y = v.number();
      std::uint8_t other = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t p = pos[i];
        const std::uint8_t k = kinds[p];
        // Relies on the order of the cell kinds: a kind not above Number is either Number or
        // Absent. Higher kinds get a provisional flag here, which the second pass replaces.
        out[i] = k == kNumberCell ? static_cast<std::uint8_t>(cmp(numbers[p], y)) : static_cast<std::uint8_t>(absent);
        other |= k > kNumberCell;
      }
      if (other) finish([](std::uint8_t k) { return k > kNumberCell; });
    };
    if (exact_number) {
      // The operator is chosen outside the loop, so each comparison gets its own loop without a
      // switch per cell. Operators not listed fall to the general loop below.
      switch (c.op) {
        case FilterOperator::Eq: return compare([](double x, double y) { return x == y; });
        case FilterOperator::Ne: return compare([](double x, double y) { return x != y; });
        case FilterOperator::Gt: return compare([](double x, double y) { return x > y; });
        case FilterOperator::Gte: return compare([](double x, double y) { return x >= y; });
        case FilterOperator::Lt: return compare([](double x, double y) { return x < y; });
        case FilterOperator::Lte: return compare([](double x, double y) { return x <= y; });
        default: break;
      }
    }
    // Whatever no fast loop took, such as a null value, a big integer or an ordering of texts, is
    // answered cell by cell.
    for (std::size_t i = 0; i < n; ++i) out[i] = column_clause(c, column, pos[i], code);
  }

  // out[i] = this group on the row at pos[i], for n <= kFilterBlockRows rows.
  // Room for narrowing a block to its rows still matching (top level only,
  // so that nested groups keep small frames).
  struct Narrowing {
    // Maps each surviving row back to its place in the block. 16 bits are enough as long as a
    // block has at most 65536 rows.
    std::uint16_t index[kFilterBlockRows];
    std::uint32_t positions[kFilterBlockRows];
    std::uint8_t flags[kFilterBlockRows];
  };

  void block_flags(const std::uint32_t* pos, std::size_t n, bool run, const Binding& binding, std::uint8_t* out,
                   Narrowing* narrowing = nullptr) const {
    if (children.empty()) {
      std::fill(out, out + n, std::uint8_t{1});
      return;
    }
    // Holds a later entry's flags until they are merged into `out`. Each nested group has its own,
    // so a child writing its result cannot disturb its parent's.
    std::uint8_t part[kFilterBlockRows];
    bool first = true;
    for (const auto& child : children) {
      if (!first && condition == FilterCondition::And && narrowing) {
        // Later entries of an AND read only the rows still matching, when
        // few are (each row's answer is the same either way).
        std::size_t m = 0;
        for_each_set(out, n, [&](std::size_t i) { narrowing->index[m++] = static_cast<std::uint16_t>(i); });
        // No row is left, so `out` is all zeros already and no further AND entry could change
        // that.
        if (m == 0) return;
        if (m * kAndNarrowingShare < n) {
          for (std::size_t j = 0; j < m; ++j) narrowing->positions[j] = pos[narrowing->index[j]];
          // The surviving positions are read as a list, never as a run, since they may have gaps.
          // If rows 3 and 9 are left, flags[0] and flags[1] go back to out[3] and out[9].
          child_flags(child, narrowing->positions, m, false, binding, narrowing->flags);
          for (std::size_t j = 0; j < m; ++j) out[narrowing->index[j]] = narrowing->flags[j];  // the rest are 0
          continue;
        }
      }
      // The first entry writes straight into `out`, which gives AND and OR their starting value
      // without a separate fill.
      std::uint8_t* dst = first ? out : part;
      child_flags(child, pos, n, run, binding, dst);
      if (condition == FilterCondition::Not) {
        for (std::size_t i = 0; i < n; ++i) out[i] = !dst[i];
        return;  // a NOT group holds one entry
      }
      if (!first) {
        if (condition == FilterCondition::And)
          for (std::size_t i = 0; i < n; ++i) out[i] &= part[i];
        else
          for (std::size_t i = 0; i < n; ++i) out[i] |= part[i];
      }
      first = false;
    }
  }

  static void child_flags(const std::variant<Clause, std::unique_ptr<Node>>& child, const std::uint32_t* pos,
                          std::size_t n, bool run, const Binding& binding, std::uint8_t* out) {
    if (child.index() == 1) {
      // No narrowing room is passed on, so nested groups read their whole block for every entry.
      std::get<1>(child)->block_flags(pos, n, run, binding, out);
    } else {
      const Clause& c = std::get<0>(child);
      // A clause marked as answered is taken to hold for every position given, and its column is
      // not read. Whoever sets the mark must therefore pass only positions where the clause is
      // true.
      if (!binding.answered.empty() && binding.answered[c.slot]) {
        std::fill(out, out + n, std::uint8_t{1});
        return;
      }
      clause_block(c, *binding.columns[c.slot], binding.codes[c.slot], binding, pos, n, run, out);
    }
  }


  // Hands out slots depth first, without gaps: AND(a, OR(b, c), d) gets a 0, b 1, c 2 and d 3.
  static void number(Node& node, std::size_t& next) {
    for (auto& child : node.children) {
      if (child.index() == 1)
        number(*std::get<1>(child), next);
      else
        std::get<0>(child).slot = next++;
    }
  }

  // Builds the group bottom up, since can_raise must include what the groups below report. A NOT
  // with several entries is refused here, which lets the evaluators stop after its first one; a
  // NOT with no entry is accepted and matches like any empty group.
  static std::unique_ptr<Node> compile(const FilterTree& tree) {
    if (tree.condition == FilterCondition::Not && tree.children.size() > 1)
      throw std::invalid_argument("NOT condition must have exactly one filter, got " +
                                  std::to_string(tree.children.size()));
    auto node = std::make_unique<Node>();
    node->condition = tree.condition;
    for (const FilterNode& child : tree.children) {
      if (child.is_clause()) {
        const FilterClause& fc = child.clause();
        Clause c{fc.op, FieldPath(fc.key), Datum::from_value(fc.value), std::nullopt, 0, nullptr};
        // With a value that is not a text no pattern is built, and predicate() answers false
        // before asking for one.
        if (fc.op == FilterOperator::Fuzzy && c.value.is_text()) c.fuzzy.emplace(c.value.text());
        if ((fc.op == FilterOperator::In || fc.op == FilterOperator::Nin) && hashed_values(c.value))
          c.members = std::make_shared<const Members>(c.value);
        if (fc.op == FilterOperator::TextContains || fc.op == FilterOperator::ArrayContains) node->can_raise = true;
        node->children.emplace_back(std::move(c));
      } else {
        auto sub = compile(child.tree());
        node->can_raise = node->can_raise || sub->can_raise;
        node->children.emplace_back(std::move(sub));
      }
    }
    return node;
  }
};

// Slots are numbered only once the tree is complete; the final counter is the number of clauses
// and sizes each vector of a Binding.
CompiledFilter::CompiledFilter(const FilterTree& tree) : root_(Node::compile(tree)) {
  std::size_t next = 0;
  Node::number(*root_, next);
  clause_count_ = next;
}

CompiledFilter::Binding CompiledFilter::bind(const ChunkTable& table) const {
  Binding binding;
  binding.columns.assign(clause_count_, nullptr);
  // The preset code of a clause whose text is not in its column.
  binding.codes.assign(clause_count_, UINT32_MAX);
  binding.text_in.resize(clause_count_);
  binding.absent.assign(clause_count_, 0);
  binding.columns_only = true;
  root_->bind(table, binding);
  return binding;
}

// The guard for select_columns(), which dereferences a column for each clause not marked as
// answered and has no way to surface a clause's error. The size test turns away a binding that was
// never filled for a tree with clauses.
bool CompiledFilter::columns_apply(const Binding& binding) const {
  return binding.columns_only && !root_->can_raise && binding.columns.size() == clause_count_;
}

// Appends base + i for each matching positions[i]: the place in the given list, not the table
// position itself. Results keep the order of the list, block after block.
void CompiledFilter::select_columns(const std::uint32_t* positions, std::size_t n, std::size_t base,
                                    const Binding& binding, std::vector<std::size_t>& out) const {
  std::uint8_t flags[kFilterBlockRows];
  Node::Narrowing narrowing;
  // Room for every row at once: growing the list as rows match would copy
  // it again and again (the room no row takes is never touched).
  out.reserve(out.size() + n);
  for (std::size_t start = 0; start < n; start += kFilterBlockRows) {
    const std::size_t m = std::min(kFilterBlockRows, n - start);
    const std::uint32_t* pos = positions + start;
    std::uint32_t gaps = 0;  // a block of consecutive positions is read without the list
    // Each position is compared with the one a run would have there; any difference leaves a bit
    // in `gaps`. Positions 5, 6, 7 leave 0, while 5, 6, 8 do not.
    for (std::size_t i = 0; i < m; ++i) gaps |= pos[i] ^ (pos[0] + static_cast<std::uint32_t>(i));
    root_->block_flags(pos, m, gaps == 0, binding, flags, &narrowing);
    const std::size_t at = base + start;
    std::size_t set = 0;
    // Adding the flags up counts the matches, which again needs them to be 0 or 1.
    for (std::size_t i = 0; i < m; ++i) set += flags[i];
    if (set * kSparseBlockShare < m) {
      Node::for_each_set(flags, m, [&](std::size_t i) { out.push_back(at + i); });
    } else {
      // Many match: every row is written and the matching ones kept, with
      // no branch to mispredict.
      std::size_t kept[kFilterBlockRows];
      std::size_t k = 0;
      for (std::size_t i = 0; i < m; ++i) {
        // Writes each candidate and moves on only if it matched, so the next one overwrites a
        // miss. With `at` 10 and flags 1, 0, 1 the array ends as 10, 12 and k as 2. As k never
        // exceeds i, the writes stay inside the array.
        kept[k] = at + i;
        k += flags[i] != 0;
      }
      out.insert(out.end(), kept, kept + k);
    }
  }
}

// Mixes both sources: bound clauses read the column cell at `position`, the rest read `row`. The
// two must describe the same row, or the clauses would judge different ones.
bool CompiledFilter::matches(const Row& row, const ChunkTable* table, std::uint32_t position,
                             const Binding& binding) const {
  return root_->evaluate(Node::Context{row, table, position, &binding});
}
// Defaulted here because destroying the tree needs the complete Node type, which only this file
// defines.
CompiledFilter::~CompiledFilter() = default;
CompiledFilter::CompiledFilter(CompiledFilter&&) noexcept = default;

bool CompiledFilter::matches(const Row& row, const ChunkTable* table) const { return root_->evaluate(row, table); }
bool CompiledFilter::can_raise() const { return root_->can_raise; }

// Lists the text equalities that every matching row must satisfy, so a caller can use them to pick
// candidates. This holds only for direct entries of a top-level AND; under OR or NOT a matching
// row may fail such a clause. The returned pointers lead into the compiled tree and are valid only
// while it lives.
std::vector<CompiledFilter::TextConjunct> CompiledFilter::text_conjuncts(const Binding& binding) const {
  std::vector<TextConjunct> out;
  if (root_->condition != FilterCondition::And) return out;
  for (const auto& child : root_->children) {
    if (child.index() != 0) continue;
    const Node::Clause& c = std::get<0>(child);
    // Clauses without a bound column are left out, as is everything when the binding was never
    // filled.
    if (c.op == FilterOperator::Eq && c.value.is_text() && c.slot < binding.columns.size() && binding.columns[c.slot])
      out.push_back({c.slot, &c.path, &c.value.text()});
  }
  return out;
}

}  // namespace vorn::core::in_memory
