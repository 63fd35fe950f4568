#include "core/fuzzy/fuzzy.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "core/unicode/unicode.hpp"

namespace vorn::core::fuzzy {

namespace {
constexpr char32_t kNoKey = 0xFFFFFFFF;  // not a code point
constexpr std::size_t kLatin1 = 256;
char32_t code_point(char32_t c) { return c; }
char32_t code_point(char c) { return static_cast<unsigned char>(c); }
}  // namespace

Words::Words(std::u32string_view text) {
  std::u32string lowered = unicode::to_lower(text);
  joined_.reserve(lowered.size());
  std::size_t i = 0;
  while (i < lowered.size()) {
    if (!unicode::is_word(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < lowered.size() && unicode::is_word(lowered[end])) ++end;
    if (!joined_.empty()) joined_.push_back(U' ');
    const std::size_t begin = joined_.size();
    joined_.append(lowered, i, end - i);
    spans_.emplace_back(begin, joined_.size());
    i = end;
  }
}

std::u32string_view Words::window(std::size_t first, std::size_t count) const {
  const std::size_t begin = spans_[first].first;
  const std::size_t end = spans_[first + count - 1].second;
  return std::u32string_view(joined_).substr(begin, end - begin);
}

LevenshteinPattern::LevenshteinPattern(std::u32string_view pattern)
    : length_(pattern.size()), words_((pattern.size() + 63) / 64) {
  if (length_ == 0) return;
  latin1_.assign(kLatin1 * words_, 0);

  std::u32string others;
  for (char32_t c : pattern)
    if (c >= kLatin1) others.push_back(c);
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  other_.assign(words_, 0);  // row 0: code points absent from the pattern
  if (!others.empty()) {
    const std::size_t capacity = std::bit_ceil(others.size() * 2);
    hash_shift_ = 32 - static_cast<unsigned>(std::countr_zero(capacity));
    keys_.assign(capacity, kNoKey);
    rows_.assign(capacity, 0);
    for (char32_t c : others) {
      std::size_t slot = (static_cast<std::uint32_t>(c) * 0x9E3779B1u) >> hash_shift_;
      while (keys_[slot] != kNoKey) slot = (slot + 1) & (capacity - 1);
      keys_[slot] = c;
      rows_[slot] = static_cast<std::uint32_t>(other_.size() / words_);
      other_.resize(other_.size() + words_, 0);
    }
  }

  for (std::size_t i = 0; i < length_; ++i) {
    const char32_t c = pattern[i];
    std::uint64_t* row = c < kLatin1 ? &latin1_[c * words_] : &other_[other_row(c) * words_];
    row[i / 64] |= std::uint64_t{1} << (i % 64);
  }
}

std::size_t LevenshteinPattern::other_row(char32_t c) const {
  if (keys_.empty()) return 0;
  const std::size_t mask = keys_.size() - 1;
  std::size_t slot = (static_cast<std::uint32_t>(c) * 0x9E3779B1u) >> hash_shift_;
  while (keys_[slot] != c) {
    if (keys_[slot] == kNoKey) return 0;
    slot = (slot + 1) & mask;
  }
  return rows_[slot];
}

const std::uint64_t* LevenshteinPattern::masks(char32_t c) const {
  return c < kLatin1 ? &latin1_[c * words_] : &other_[other_row(c) * words_];
}

std::size_t LevenshteinPattern::distance(std::u32string_view text) const {
  return distance(text, std::numeric_limits<std::size_t>::max() / 2);
}

std::size_t LevenshteinPattern::distance(std::u32string_view text, std::size_t bound) const {
  return bounded(text, bound);
}

std::size_t LevenshteinPattern::distance_ascii(std::string_view text, std::size_t bound) const {
  return bounded(text, bound);
}

template <typename Char>
std::size_t LevenshteinPattern::bounded(std::basic_string_view<Char> text, std::size_t bound) const {
  if (length_ == 0) return text.size();
  if (text.empty()) return length_;
  // Each text character moves the distance by at most one.
  const std::size_t gap = length_ > text.size() ? length_ - text.size() : text.size() - length_;
  if (gap > bound) return gap;
  return words_ == 1 ? distance_single_word(text, bound) : distance_blocks(text, bound);
}

// Column-wise vertical deltas VP/VN of the DP matrix, advanced one text
// character at a time; the score follows the last pattern row.
template <typename Char>
std::size_t LevenshteinPattern::distance_single_word(std::basic_string_view<Char> text, std::size_t bound) const {
  std::uint64_t vp = ~std::uint64_t{0};
  std::uint64_t vn = 0;
  const std::uint64_t last = std::uint64_t{1} << (length_ - 1);
  std::size_t score = length_;
  std::size_t remaining = text.size();
  for (const Char ch : text) {
    --remaining;
    const std::uint64_t x = *masks(code_point(ch));
    const std::uint64_t d0 = (((x & vp) + vp) ^ vp) | x | vn;
    std::uint64_t hp = vn | ~(d0 | vp);
    std::uint64_t hn = d0 & vp;
    score += (hp & last) != 0;
    score -= (hn & last) != 0;
    if (score > bound + remaining) return score - remaining;
    hp = (hp << 1) | 1;
    hn <<= 1;
    vp = hn | ~(d0 | hp);
    vn = hp & d0;
  }
  return score;
}

// The smallest value + |rows left - columns left| over the cells of blocks
// [first, end) (and the row above them) within the band at `column`.
std::size_t LevenshteinPattern::floor_of_band(const std::uint64_t* vp, const std::uint64_t* vn, std::size_t first,
                                              std::size_t end, std::size_t top, std::size_t column,
                                              std::size_t text_length, std::size_t band) const {
  const std::size_t columns_left = text_length - column;
  auto sum = [&](std::size_t row, std::size_t value) {
    const std::size_t rows_left = length_ - row;
    return value + (rows_left > columns_left ? rows_left - columns_left : columns_left - rows_left);
  };
  std::size_t row = 64 * first;
  std::size_t value = top;
  std::size_t lowest = std::numeric_limits<std::size_t>::max();
  auto in_band = [&](std::size_t r) { return (r > column ? r - column : column - r) <= band; };
  if (in_band(row)) lowest = sum(row, value);
  for (std::size_t w = first; w < end; ++w) {
    for (unsigned b = 0; b < 64 && row < length_; ++b) {
      ++row;
      value += (vp[w] >> b) & 1;
      value -= (vn[w] >> b) & 1;
      if (in_band(row)) lowest = std::min(lowest, sum(row, value));
    }
  }
  return lowest;
}

// The same recurrence over blocks of 64 pattern rows; the horizontal delta
// leaving one block's top row enters the next block's bottom row.
//
// Only the blocks that meet the band of diagonals |row - column| <= bound
// are advanced: a cell outside it is more than `bound` from the start, and
// no path of cost <= bound passes through one. A block above the band is
// left for good, and the block below it then takes +1 as the horizontal
// delta entering it (as from the matrix's top row); a block below the band
// waits with the +1 vertical deltas of the first column. Both stand-ins are
// never below the true cells, so every cell of the band whose true value is
// <= bound comes out exact, and every other one no smaller than its true
// value. The work per text character is the band's width, not the pattern's.
template <typename Char>
std::size_t LevenshteinPattern::distance_blocks(std::basic_string_view<Char> text, std::size_t bound) const {
  // Patterns of up to 8 blocks (512 code points) keep their state on the stack.
  constexpr std::size_t kStackWords = 8;
  std::uint64_t stack_vp[kStackWords], stack_vn[kStackWords];
  std::vector<std::uint64_t> heap_vp, heap_vn;
  std::uint64_t* vp = stack_vp;
  std::uint64_t* vn = stack_vn;
  if (words_ > kStackWords) {
    heap_vp.resize(words_);
    heap_vn.resize(words_);
    vp = heap_vp.data();
    vn = heap_vn.data();
  }
  std::fill(vp, vp + words_, ~std::uint64_t{0});
  std::fill(vn, vn + words_, std::uint64_t{0});
  const std::uint64_t last = std::uint64_t{1} << ((length_ - 1) % 64);
  const std::size_t band = std::min(bound, length_ + text.size());  // no overflow below
  std::size_t first = 0;  // first block not yet left above the band
  std::size_t top = 0;    // the value at the row just above block `first`
  std::size_t column = 0;
  for (const Char ch : text) {
    ++column;
    // Leave the blocks whose last row (64 * (w + 1)) lies above the band.
    while (first < words_ && 64 * (first + 1) + band < column) {
      top += static_cast<std::size_t>(__builtin_popcountll(vp[first])) -
             static_cast<std::size_t>(__builtin_popcountll(vn[first]));
      ++first;
    }
    if (first == words_) return column - length_;  // every row is farther than the band
    // The last block whose first row (64 * w + 1) lies within the band.
    const std::size_t reach = (column + band - 1) / 64;
    const std::size_t end = std::min(words_, reach + 1);
    const std::uint64_t* row = masks(code_point(ch));
    std::uint64_t hp_carry = 1;
    std::uint64_t hn_carry = 0;
    ++top;  // the row above the first block moves by +1 per column
    for (std::size_t w = first; w < end; ++w) {
      const std::uint64_t x = row[w] | hn_carry;
      const std::uint64_t d0 = (((x & vp[w]) + vp[w]) ^ vp[w]) | x | vn[w];
      std::uint64_t hp = vn[w] | ~(d0 | vp[w]);
      std::uint64_t hn = d0 & vp[w];
      const std::uint64_t hp_in = hp_carry;
      const std::uint64_t hn_in = hn_carry;
      if (w + 1 < words_) {
        hp_carry = hp >> 63;
        hn_carry = hn >> 63;
      } else {
        hp_carry = (hp & last) != 0;
        hn_carry = (hn & last) != 0;
      }
      hp = (hp << 1) | hp_in;
      hn = (hn << 1) | hn_in;
      vp[w] = hn | ~(d0 | hp);
      vn[w] = hp & d0;
    }
    // Now and then, stop once no cell of the band can still lead to the end
    // within the bound: every path to the end crosses this column at some
    // row, and costs at least the cell's value plus the difference of the
    // remaining lengths. Cells of true value <= bound are exact here, so a
    // smallest sum above the bound proves the distance is above it too.
    if (column % 64 == 0 && column < text.size()) {
      const std::size_t lower = floor_of_band(vp, vn, first, end, top, column, text.size(), band);
      if (lower > bound) return lower;
    }
  }
  // The last row: the value above block `first` plus the vertical deltas
  // below it (the last block's rows past the pattern's end not counted).
  std::size_t score = top;
  for (std::size_t w = first; w < words_; ++w) {
    std::uint64_t keep = ~std::uint64_t{0};
    if (w + 1 == words_ && length_ % 64 != 0) keep = (std::uint64_t{1} << (length_ % 64)) - 1;
    score += static_cast<std::size_t>(__builtin_popcountll(vp[w] & keep));
    score -= static_cast<std::size_t>(__builtin_popcountll(vn[w] & keep));
  }
  return score;
}

std::size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  if (a.size() < b.size()) std::swap(a, b);  // shorter one as the pattern
  return LevenshteinPattern(b).distance(a);
}

double sliding_window_distance(std::u32string_view query, std::u32string_view content,
                               std::size_t query_word_count) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  if (query_word_count == 0) return kInfinity;
  const Words content_words(content);
  if (content_words.size() < query_word_count) return kInfinity;
  const LevenshteinPattern pattern(unicode::to_lower(query));
  std::size_t best = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i + query_word_count <= content_words.size(); ++i)
    best = std::min(best, pattern.distance(content_words.window(i, query_word_count)));
  return static_cast<double>(best);
}

double sliding_window_distance(std::u32string_view query, std::u32string_view content) {
  return sliding_window_distance(query, content, Words(query).size());
}

}  // namespace vorn::core::fuzzy
