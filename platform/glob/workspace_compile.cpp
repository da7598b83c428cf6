/*
 * Compiles a UTF-8 glob pattern in three passes. The Parser turns code points into a sequence of
 * items, where a brace item holds its alternatives as nested sequences. expand multiplies the
 * braces out into flat sequences and keeps their number within kWorkspaceGlobAlternatives. lower
 * turns each flat sequence into the step list that the matcher walks. Parse and expansion failures
 * return a message string and stop compilation, while lowering cannot fail.
 */
#include <optional>
#include <utility>

#include "platform/glob/workspace_glob.hpp"
#include "platform/json/utf8.hpp"

namespace zz::glob {
namespace {

using Step = WorkspaceGlobStep;

// The pattern before brace expansion: a sequence of items, a brace item holding its alternatives.
struct Item {
  enum class Kind { Char, AnyChar, Class, Stars, Braces };
  Kind kind = Kind::Char;
  char32_t ch = 0;
  std::vector<CharRange> ranges;
  bool negated = false;
  // The number of consecutive `*` characters collapsed into this item. Lowering treats two or more
  // as `**` only when they form a whole path component.
  std::size_t stars = 0;
  // Each alternative is its own sequence and may hold further Braces items.
  std::vector<std::vector<Item>> alternatives;
};
using Sequence = std::vector<Item>;

class Parser {
 public:
  explicit Parser(std::u32string text) : s_(std::move(text)) {}

  // Reads from i_, which is never reset, so a second call on the same Parser starts at the end and
  // returns an empty sequence.
  Expected<Sequence, std::string> parse() { return sequence(false); }

 private:
  // Items up to the end, or inside braces up to an unnested "," or "}" (left for the caller).
  Expected<Sequence, std::string> sequence(bool in_braces) {
    Sequence out;
    while (i_ < s_.size()) {
      const char32_t c = s_[i_];
      // Inside braces the `,` or `}` is left unconsumed, so the brace loop can tell which one
      // ended the alternative.
      if (in_braces && (c == U',' || c == U'}')) break;
      if (c == U'\\') {
        // An escaped character always becomes a literal Char, so `\*` matches only a star.
        if (i_ + 1 == s_.size()) return unexpected(std::string("the pattern ends with a lone `\\`"));
        out.push_back(literal(s_[i_ + 1]));
        i_ += 2;
      } else if (c == U'*') {
        // A run of stars becomes one item: `***` gives stars == 3.
        Item it;
        it.kind = Item::Kind::Stars;
        while (i_ < s_.size() && s_[i_] == U'*') ++it.stars, ++i_;
        out.push_back(std::move(it));
      } else if (c == U'?') {
        Item it;
        it.kind = Item::Kind::AnyChar;
        out.push_back(std::move(it));
        ++i_;
      } else if (c == U'[') {
        auto cls = bracket();
        if (!cls) return unexpected(std::move(cls).error());
        out.push_back(std::move(*cls));
      } else if (c == U'{') {
        // Each pass of the loop reads one alternative and then consumes the `,` or `}` after it.
        // So `{a,b}` yields [a] and [b], and `{}` yields one empty alternative.
        ++i_;
        Item it;
        it.kind = Item::Kind::Braces;
        for (;;) {
          auto alt = sequence(true);
          if (!alt) return alt;
          it.alternatives.push_back(std::move(*alt));
          // Running out of text inside braces means no `}` closed them.
          if (i_ == s_.size()) return unexpected(std::string("a `{` is never closed"));
          if (s_[i_++] == U'}') break;
        }
        out.push_back(std::move(it));
      } else {
        out.push_back(literal(c));
        ++i_;
      }
    }
    return out;
  }

  static Item literal(char32_t c) {
    Item it;
    it.ch = c;
    return it;
  }

  // A `]` right after `[`, or right after the negation mark, is taken as a member, so `[]a]` holds
  // `]` and `a`, and an empty class cannot be written.
  Expected<Item, std::string> bracket() {
    const std::string unclosed = "a `[` is never closed";
    ++i_;
    Item it;
    it.kind = Item::Kind::Class;
    if (i_ < s_.size() && (s_[i_] == U'!' || s_[i_] == U'^')) it.negated = true, ++i_;
    bool first = true;
    for (;;) {
      if (i_ == s_.size()) return unexpected(unclosed);
      if (s_[i_] == U']' && !first) {
        ++i_;
        return it;
      }
      first = false;
      auto lo = class_char();
      // class_char fails only on a trailing backslash, which also leaves the class unclosed.
      if (!lo) return unexpected(unclosed);
      char32_t hi = *lo;
      // A `-` starts a range only when something other than `]` follows it, so `[a-]` holds `a`
      // and `-`.
      if (i_ + 1 < s_.size() && s_[i_] == U'-' && s_[i_ + 1] != U']') {
        ++i_;
        auto h = class_char();
        if (!h) return unexpected(unclosed);
        hi = *h;
        // Ranges are inclusive, and `[z-a]` is refused.
        if (hi < *lo) return unexpected(std::string("a class range runs backwards"));
      }
      it.ranges.push_back({*lo, hi});
    }
  }

  // Reads one class member and drops a backslash escape; callers have already checked that i_ is
  // in range.
  std::optional<char32_t> class_char() {
    if (s_[i_] == U'\\') {
      if (i_ + 1 == s_.size()) return std::nullopt;
      i_ += 2;
      return s_[i_ - 1];
    }
    return s_[i_++];
  }

  std::u32string s_;
  std::size_t i_ = 0;
};

// Every flat sequence the braces stand for, refused past the bound.
Expected<std::vector<Sequence>, std::string> expand(const Sequence& seq) {
  // Starts from one empty sequence, so the first items have a head to append to; a pattern without
  // braces comes out as exactly one sequence.
  std::vector<Sequence> out(1);
  for (const Item& it : seq) {
    if (it.kind != Item::Kind::Braces) {
      for (Sequence& s : out) s.push_back(it);
      continue;
    }
    std::vector<Sequence> choices;
    for (const Sequence& alt : it.alternatives) {
      auto inner = expand(alt);
      if (!inner) return inner;
      for (Sequence& s : *inner) choices.push_back(std::move(s));
      // Stops gathering once the choices alone pass the bound; the product check below then
      // refuses the pattern.
      if (choices.size() > kWorkspaceGlobAlternatives) break;
    }
    // The product is the number of sequences the cross product would create. With 3 sequences so
    // far and a brace of 400 choices, 1200 exceeds 1024 and the pattern is refused.
    if (choices.size() * out.size() > kWorkspaceGlobAlternatives) {
      return unexpected("the braces expand to more than " + std::to_string(kWorkspaceGlobAlternatives) +
                        " alternatives");
    }
    // Heads form the outer loop, so `{a,b}{c,d}` gives ac, ad, bc, bd in that order.
    std::vector<Sequence> next;
    for (const Sequence& head : out) {
      for (const Sequence& tail : choices) {
        Sequence s = head;
        s.insert(s.end(), tail.begin(), tail.end());
        next.push_back(std::move(s));
      }
    }
    out = std::move(next);
  }
  return out;
}

// An escaped `\/` also counts, since escapes become Char items.
bool is_slash(const Sequence& seq, std::size_t i) {
  return i < seq.size() && seq[i].kind == Item::Kind::Char && seq[i].ch == U'/';
}

Step char_step(char32_t c) {
  Step s;
  s.ch = c;
  return s;
}
Step kind_step(Step::Kind k) {
  Step s;
  s.kind = k;
  return s;
}

// A `**` component becomes an optional group: "**/" is "" or "<anything>/", a trailing "/**" is ""
// or "/<anything>"; the Skip step jumps over the group.
std::vector<Step> lower(const Sequence& seq) {
  std::vector<Step> out;
  // True at the start of the pattern and after each literal `/`.
  bool at_component_start = true;
  for (std::size_t i = 0; i < seq.size(); ++i) {
    const Item& it = seq[i];
    switch (it.kind) {
      case Item::Kind::Char:
        out.push_back(char_step(it.ch));
        // Char items set the flag themselves and skip the reset at the bottom of the loop.
        at_component_start = it.ch == U'/';
        continue;
      case Item::Kind::AnyChar: out.push_back(kind_step(Step::Kind::AnyChar)); break;
      case Item::Kind::Class: {
        Step s = kind_step(Step::Kind::Class);
        s.ranges = it.ranges;
        s.negated = it.negated;
        out.push_back(std::move(s));
        break;
      }
      case Item::Kind::Braces: break;  // expanded before lowering
      case Item::Kind::Stars: {
        const bool whole = it.stars >= 2 && at_component_start && (i + 1 == seq.size() || is_slash(seq, i + 1));
        // A non-whole run, or a `**` that is the entire pattern, becomes one Star step, which
        // matches any run of characters including slashes.
        if (!whole || (i == 0 && i + 1 == seq.size())) {
          out.push_back(kind_step(Step::Kind::Star));
        } else if (i + 1 < seq.size()) {
          Step skip = kind_step(Step::Kind::Skip);
          skip.skip_to = out.size() + 3;
          out.push_back(skip);
          out.push_back(kind_step(Step::Kind::Star));
          out.push_back(char_step(U'/'));
          ++i;  // the "/" is part of the group
          at_component_start = true;
          continue;
        } else {
          out.pop_back();  // the "/" before a trailing `**` joins its group
          Step skip = kind_step(Step::Kind::Skip);
          skip.skip_to = out.size() + 3;
          out.push_back(skip);
          out.push_back(char_step(U'/'));
          out.push_back(kind_step(Step::Kind::Star));
        }
        break;
      }
    }
    // Classes, single characters, single Stars and trailing groups all leave the next item in the
    // middle of a component.
    at_component_start = false;
  }
  return out;
}

}  // namespace

// Each resulting alternative is one fully expanded brace choice, lowered independently of the
// others.
Expected<WorkspaceGlob, std::string> compile_workspace_glob(std::string_view pattern) {
  Parser parser(json::utf8_code_points(pattern));
  auto seq = parser.parse();
  if (!seq) return unexpected(std::move(seq).error());
  auto flat = expand(*seq);
  if (!flat) return unexpected(std::move(flat).error());
  WorkspaceGlob glob;
  glob.alternatives.reserve(flat->size());
  for (const Sequence& s : *flat) glob.alternatives.push_back(lower(s));
  return glob;
}

}  // namespace zz::glob
