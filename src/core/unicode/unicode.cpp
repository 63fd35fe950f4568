/*
 * Classifies and lower-cases code points through generated lookup tables, with ASCII answered
 * directly. Other characters go through record, whose flags and delta give the answer, except
 * capital sigma, whose lower-case form depends on its neighbours.
 */
#include "core/unicode/unicode.hpp"

#include <cstdint>

namespace vorn::core::unicode {
namespace {

#include "core/unicode/tables.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kSmallFinalSigma = 0x03C2;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Two-stage lookup: the high bits select a block, the low bits a place in it, and the entry found
// there indexes kRecords. The range check must come first, since it bounds the kStage1 index.
const CharRecord& record(char32_t cp) {
  if (cp > kMaxCodePoint) return kRecords[0];  // not a character: no properties
  const unsigned block = kStage1[cp >> kBlockShift];
  return kRecords[kStage2[block * kBlockSize + (cp & (kBlockSize - 1))]];
}

bool is_case_ignorable(char32_t cp) { return (record(cp).flags & kCaseIgnorable) != 0; }
bool is_cased(char32_t cp) { return (record(cp).flags & kCased) != 0; }

// A capital sigma lower-cases to the final form when a cased letter precedes
// it and none follows (case-ignorable characters are skipped both ways).
char32_t lower_sigma(std::u32string_view text, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(text[j - 1])) --j;
  if (j == 0 || !is_cased(text[j - 1])) return kSmallSigma;
  std::size_t k = i + 1;
  while (k < text.size() && is_case_ignorable(text[k])) ++k;
  // In "ΟΔΟΣ" the last sigma follows a cased letter and ends the text, so it becomes "ς"; a lone
  // "Σ" becomes "σ".
  return (k == text.size() || !is_cased(text[k])) ? kSmallFinalSigma : kSmallSigma;
}

}  // namespace

const char* version() { return kUnicodeVersion; }

bool is_word(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
  return (record(cp).flags & kWord) != 0;
}

// Sigma sees only `text`, not what `out` already holds, so splitting a word over two calls can
// change the result.
void append_lower(std::u32string_view text, std::u32string& out) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t cp = text[i];
    if (cp < 0x80) {
      out.push_back((cp >= 'A' && cp <= 'Z') ? cp + 32 : cp);
      continue;
    }
    if (cp == kCapitalSigma) {
      out.push_back(lower_sigma(text, i));
      continue;
    }
    const CharRecord& r = record(cp);
    if (r.flags & kSpecialLower) {
      for (char32_t c : kSpecialLowerMap[r.special_index]) {
        // A zero ends a mapping shorter than its row.
        if (c == 0) break;
        out.push_back(c);
      }
    } else {
      out.push_back(static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.lower_delta));
    }
  }
}

std::u32string to_lower(std::u32string_view text) {
  std::u32string out;
  append_lower(text, out);
  return out;
}

}  // namespace vorn::core::unicode
