// The partial-pattern grammar: a hand-written recursive descent over the
// bytes, refusing at the first byte that the grammar does not allow.
#include "core/cypher/pattern.hpp"

namespace vorn::core::cypher {
namespace {

bool name_head(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_tail(char c) { return name_head(c) || (c >= '0' && c <= '9'); }

// Good for one run() only: pos_ and out_ carry over and are not reset.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  PatternParse run() {
    blanks();
    if (!element('(', ')', out_.node_variables)) return out_;
    // Each pass takes one relationship and the node that must follow it, so "(a)-[r]->" fails at
    // offset 9, the end of the text, expecting '('.
    for (;;) {
      blanks();
      if (pos_ == text_.size()) break;
      if (!relationship()) return out_;
      blanks();
      if (!element('(', ')', out_.node_variables)) return out_;
    }
    out_.ok = true;
    return out_;
  }

 private:
  // Records pos_ as the error offset, so call it before moving past the refused byte. Variables
  // gathered up to then stay in out_.
  bool fail(const char* expected) {
    out_.ok = false;
    out_.error_offset = pos_;
    out_.error = expected;
    return false;
  }
  void blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  // On a mismatch or at the end of the text pos_ stays put, so the caller can try something else
  // or fail at that byte.
  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool at_name() const { return pos_ < text_.size() && name_head(text_[pos_]); }
  std::string name() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && name_tail(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // "(" [name] [":" name] ")" or the same between "[" and "]".
  bool element(char open, char close, std::vector<std::string>& variables) {
    if (!eat(open)) return fail(open == '(' ? "'('" : "'['");
    blanks();
    // Repeats are kept: "(a)-[r]->(a)" lists a twice among the node variables.
    if (at_name()) variables.push_back(name());
    blanks();
    if (eat(':')) {
      blanks();
      if (!at_name()) return fail(open == '(' ? "a label" : "a relationship type");
      // Called only to move past the label or type; the text is dropped.
      name();
      blanks();
    }
    if (!eat(close)) return fail(close == ')' ? "')'" : "']'");
    return true;
  }

  // "-[...]->", "<-[...]-" or "-[...]-"
  bool relationship() {
    const bool incoming = eat('<');
    if (!eat('-')) return fail(incoming ? "'-'" : "'-' or '<-'");
    blanks();
    if (!element('[', ']', out_.relationship_variables)) return false;
    blanks();
    if (!eat('-')) return fail("'-'");
    // Looks before consuming, so that for "<-[r]->" the error offset is that of the '>' itself.
    if (pos_ < text_.size() && text_[pos_] == '>') {
      if (incoming) return fail("'-' (a relationship has one direction)");
      ++pos_;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  PatternParse out_;
};

}  // namespace

PatternParse parse_pattern(std::string_view text) { return Parser(text).run(); }

}  // namespace vorn::core::cypher
