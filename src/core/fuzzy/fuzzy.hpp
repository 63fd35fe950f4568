// Fuzzy word distance: the smallest edit distance between a lower-cased
// query and any run of consecutive words of a text, as many words as the
// query has. Text is Unicode code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::core::fuzzy {

// The lower-cased words of a text (maximal runs of word characters after
// full lower-casing), kept joined by single spaces so that any run of
// consecutive words is one slice.
class Words {
 public:
  explicit Words(std::u32string_view text);

  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  std::u32string_view word(std::size_t i) const { return window(i, 1); }
  // `count` >= 1 words from `first` on, joined by single spaces.
  std::u32string_view window(std::size_t first, std::size_t count) const;

 private:
  std::u32string joined_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // [begin, end) in joined_
};

// Levenshtein distance (insertion, deletion and substitution cost 1) of one
// pattern against many texts: the pattern's match masks are built once and
// each text is measured with the bit-parallel algorithm of Myers and Hyyrö,
// in O(ceil(m / 64) * n).
class LevenshteinPattern {
 public:
  explicit LevenshteinPattern(std::u32string_view pattern);
  std::size_t distance(std::u32string_view text) const;
  // The distance when it is at most `bound`; otherwise some value above
  // `bound`. The scan stops once the remaining characters can no longer
  // bring the distance down to `bound`.
  std::size_t distance(std::u32string_view text, std::size_t bound) const;
  // The same for a text of ASCII bytes only (each byte its code point), with
  // no decoding.
  std::size_t distance_ascii(std::string_view text, std::size_t bound) const;

 private:
  std::size_t other_row(char32_t c) const;  // 0 when c is not in the pattern
  const std::uint64_t* masks(char32_t c) const;
  template <typename Char>
  std::size_t bounded(std::basic_string_view<Char> text, std::size_t bound) const;
  template <typename Char>
  std::size_t distance_single_word(std::basic_string_view<Char> text, std::size_t bound) const;
  template <typename Char>
  std::size_t distance_blocks(std::basic_string_view<Char> text, std::size_t bound) const;
  std::size_t floor_of_band(const std::uint64_t* vp, const std::uint64_t* vn, std::size_t first, std::size_t end,
                            std::size_t top, std::size_t column, std::size_t text_length, std::size_t band) const;

  std::size_t length_ = 0;
  std::size_t words_ = 0;                // 64-bit blocks per mask
  std::vector<std::uint64_t> latin1_;    // 256 rows of words_ masks
  std::vector<char32_t> keys_;           // open-addressing table for other code points
  std::vector<std::uint32_t> rows_;      // row in other_ of each key
  std::vector<std::uint64_t> other_;     // rows of words_ masks; row 0 is all zeros
  unsigned hash_shift_ = 0;
};

std::size_t levenshtein(std::u32string_view a, std::u32string_view b);

// Smallest Levenshtein distance between the lower-cased `query` (as it
// stands, punctuation included) and each window of `query_word_count`
// consecutive words of `content`. Positive infinity when `query_word_count`
// is 0 or the content has fewer words.
double sliding_window_distance(std::u32string_view query, std::u32string_view content,
                               std::size_t query_word_count);
// As above, with the query's own word count.
double sliding_window_distance(std::u32string_view query, std::u32string_view content);

}  // namespace vorn::core::fuzzy
