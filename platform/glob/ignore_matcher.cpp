/*
 * Splits the rules into a text map, for rules made only of literal characters, and a
 * nondeterministic automaton for the rest, then answers excluded one name at a time.
 * last_wildcard_match walks the name's bytes once, stepping a lazily built deterministic automaton
 * over character classes. At each `/` and at the end it records the highest accepting rule and
 * where that ancestor ends. last_literal_match then looks those prefixes up in the map, and the
 * higher rule index wins. States persist across calls until the table outgrows cache_cells_, when
 * reset_cache rebuilds from the start state.
 */
#include "platform/glob/ignore_matcher.hpp"

#include <algorithm>

#include "platform/json/utf8.hpp"

namespace zz::glob {
namespace {

using Kind = GlobToken::Kind;

bool is_literal_rule(const IgnorePattern& p) {
  return std::all_of(p.tokens.begin(), p.tokens.end(), [](const GlobToken& t) { return t.kind == Kind::Literal; });
}

std::string literal_text(const IgnorePattern& p) {
  std::string out;
  for (const GlobToken& t : p.tokens) json::append_utf8(out, t.literal);
  return out;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  // Assembles the code point from an n-byte sequence: the lead byte's payload bits, then six bits
  // from each continuation byte; a length of 4 falls to the default case.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The text with every byte that starts no well-formed sequence replaced by U+FFFD, as the
// character-level matcher reads it.
std::string well_formed(std::string_view s) {
  std::string out;
  for (char32_t c : json::utf8_code_points(s)) json::append_utf8(out, c);
  return out;
}

}  // namespace

IgnoreMatcher::IgnoreMatcher(std::vector<IgnorePattern> patterns, std::size_t cache_cells)
    : patterns_(std::move(patterns)), cache_cells_(cache_cells) {
  has_exception_ = glob::has_exception(patterns_);
  std::vector<char32_t> bounds = {0, U'/', U'/' + 1};
  // Rules are visited in ascending index, so a repeated literal text keeps the highest index, and
  // last_literal_rule_ ends at the highest literal rule.
  for (std::uint32_t r = 0; r < patterns_.size(); ++r) {
    const IgnorePattern& p = patterns_[r];
    if (is_literal_rule(p)) {
      std::string text = literal_text(p);
      // Indexed by the byte length of the UTF-8 text, matching the byte offsets that
      // last_literal_match checks.
      if (literal_lengths_.size() <= text.size()) literal_lengths_.resize(text.size() + 1, false);
      literal_lengths_[text.size()] = true;
      literal_rules_[std::move(text)] = static_cast<std::int32_t>(r);
      last_literal_rule_ = static_cast<std::int32_t>(r);
      continue;
    }
    wildcard_rules_.push_back(r);
    place_index_.resize(patterns_.size(), 0);
    place_index_[r] = static_cast<std::uint32_t>(places_.size());
    // Two places per token position, including one past the last token, outside then inside, so
    // (rule, t, inside) sits at place_index_[rule] + 2t + inside; step's id + 1, id + 2 and id - 1
    // moves rely on this layout.
    for (std::uint32_t t = 0; t <= p.tokens.size(); ++t) {
      places_.push_back({r, t, false});
      places_.push_back({r, t, true});
    }
    // A literal c adds bounds c and c + 1, and a range adds first and last + 1, so no class
    // straddles a point where some token's answer changes; the seeds 0, `/` and `/` + 1 make `/` a
    // class of its own.
    for (const GlobToken& t : p.tokens) {
      if (t.kind == Kind::Literal) {
        bounds.push_back(t.literal);
        bounds.push_back(t.literal + 1);
      } else if (t.kind == Kind::Class) {
        for (const CharRange& range : t.ranges) {
          bounds.push_back(range.first);
          bounds.push_back(range.last + 1);
        }
      }
    }
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  bounds_ = std::move(bounds);
  class_count_ = static_cast<std::uint32_t>(bounds_.size());
  // The first character of each class belongs to it, so the bounds themselves serve as samples.
  class_sample_ = bounds_;
  // Fits in uint8_t: at most 128 bounds lie below 128, so no ASCII character's class index exceeds
  // 127.
  for (char32_t c = 0; c < 128; ++c) ascii_class_[c] = static_cast<std::uint8_t>(char_class(c));
  reset_cache();
}

// Example: with bounds {0, `/`, `0`, `a`, `b`}, `a` has its upper_bound at `b` (index 4), so the
// function returns class 3.
std::uint32_t IgnoreMatcher::char_class(char32_t c) const {
  // The class whose first character is the last bound at or below c; bounds_[0] is 0.
  return static_cast<std::uint32_t>(std::upper_bound(bounds_.begin(), bounds_.end(), c) - bounds_.begin() - 1);
}

void IgnoreMatcher::reset_cache() {
  states_.clear();
  transitions_.clear();
  state_ids_.clear();
  std::vector<std::uint32_t> start;
  // The start state holds every wildcard rule at token 0, outside, closed over empty moves.
  for (std::uint32_t r : wildcard_rules_) add_closed(start, place_index_[r]);
  start_ = state_of(std::move(start));
}

// Adds the place and every place an empty move reaches from it: past a `*` or `**` that takes
// nothing.
void IgnoreMatcher::add_closed(std::vector<std::uint32_t>& out, std::uint32_t place) const {
  for (;;) {
    out.push_back(place);
    const Place& p = places_[place];
    // Inside places and rule ends have no empty moves; DoubleStarAtEnd is not stepped past because
    // the state already accepts there.
    if (p.inside) return;
    const auto& tokens = patterns_[p.rule].tokens;
    if (p.token == tokens.size()) return;
    const Kind k = tokens[p.token].kind;
    if (k != Kind::Star && k != Kind::DoubleStar) return;
    place += 2;  // the same rule's next token, outside
  }
}

std::int32_t IgnoreMatcher::state_of(std::vector<std::uint32_t> places) {
  // Sorting and deduplicating make the place set canonical, so equal sets reached along different
  // paths share one state.
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  if (auto it = state_ids_.find(places); it != state_ids_.end()) return it->second;
  State s;
  for (std::uint32_t id : places) {
    const Place& p = places_[id];
    if (p.inside) continue;
    const auto& tokens = patterns_[p.rule].tokens;
    // A rule accepts when it has read all its tokens or stands before a trailing `**`, which takes
    // any remainder.
    const bool accepts = p.token == tokens.size() || tokens[p.token].kind == Kind::DoubleStarAtEnd;
    if (accepts) s.last_accepting = std::max(s.last_accepting, static_cast<std::int32_t>(p.rule));
  }
  s.places = places;
  const auto id = static_cast<std::int32_t>(states_.size());
  states_.push_back(std::move(s));
  // Each new state gets a row of class_count_ cells, all kUnknown.
  transitions_.resize(transitions_.size() + class_count_, kUnknown);
  state_ids_.emplace(std::move(places), id);
  return id;
}

std::int32_t IgnoreMatcher::step(std::int32_t state, std::uint32_t cls) {
  std::int32_t& cell = transitions_[static_cast<std::size_t>(state) * class_count_ + cls];
  if (cell != kUnknown) return cell;
  // Any member of the class can stand for the whole class, because every token answers alike
  // across it.
  const char32_t c = class_sample_[cls];
  std::vector<std::uint32_t> next;
  for (std::uint32_t id : states_[static_cast<std::size_t>(state)].places) {
    const Place& p = places_[id];
    if (p.inside) {
      // A segment that a `**` skips ends at its "/".
      if (c == U'/') {
        // id - 1 is the outside place of the same `**`; its closure lets the `**` either stop
        // after this `/` or start skipping another segment.
        add_closed(next, id - 1);
      } else {
        next.push_back(id);
      }
      continue;
    }
    const auto& tokens = patterns_[p.rule].tokens;
    if (p.token == tokens.size()) continue;
    const GlobToken& tok = tokens[p.token];
    switch (tok.kind) {
      case Kind::Literal:
        if (c == tok.literal) add_closed(next, id + 2);
        break;
      case Kind::AnyChar:
        if (c != U'/') add_closed(next, id + 2);
        break;
      case Kind::Class:
        if (tok.class_holds(c)) add_closed(next, id + 2);
        break;
      case Kind::Star:
        // add_closed on the star itself keeps the star and also offers the next token; a `/`
        // leaves no successor from this place.
        if (c != U'/') add_closed(next, id);
        break;
      case Kind::DoubleStar:
        // A `/` met outside keeps the `**` where it is; any other character begins a segment to
        // skip, tracked by the inside place id + 1.
        if (c == U'/') {
          add_closed(next, id);
        } else {
          next.push_back(id + 1);
        }
        break;
      case Kind::DoubleStarAtEnd:
        next.push_back(id);
        break;
    }
  }
  const std::int32_t target = state_of(std::move(next));
  // state_of may have grown transitions_: index again.
  transitions_[static_cast<std::size_t>(state) * class_count_ + cls] = target;
  return target;
}

// The highest wildcard rule that matches the name or an ancestor, or kNone; `ends` gets the
// length of every ancestor, then the name's; `ill_formed` is set when some byte starts no
// well-formed sequence.
std::int32_t IgnoreMatcher::last_wildcard_match(std::string_view name, std::vector<std::size_t>& ends,
                                                bool& ill_formed) {
  // The check runs only between names, so state ids stay valid while one name is being walked.
  if (states_.size() * class_count_ > cache_cells_) {
    ++resets_;
    reset_cache();
  }
  const std::int32_t last_rule = wildcard_rules_.empty() ? kNone : static_cast<std::int32_t>(wildcard_rules_.back());
  std::int32_t best = kNone;
  std::int32_t state = start_;
  bool alive = !wildcard_rules_.empty();
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    std::uint32_t cls;
    std::size_t n = 1;
    if (b < 0x80) {
      if (b == '/') {
        ends.push_back(i);
        // The state before this `/` has read exactly the ancestor that ends here, so its accepting
        // rules are the ones that match that ancestor.
        if (alive) best = std::max(best, states_[static_cast<std::size_t>(state)].last_accepting);
      }
      cls = ascii_class_[b];
    } else {
      n = json::utf8_sequence_length(name, i);
      // A length of zero marks a byte that starts no well-formed sequence; that byte is read as
      // U+FFFD and skipped on its own.
      if (n == 0) {
        ill_formed = true;
        cls = char_class(U'\uFFFD');
        n = 1;
      } else {
        cls = char_class(decode(name, i, n));
      }
    }
    i += n;
    // Once the highest wildcard rule has matched, or no place is left, best cannot rise further;
    // the loop keeps scanning only to fill ends and ill_formed.
    if (alive && best != last_rule) {
      state = step(state, cls);
      alive = !states_[static_cast<std::size_t>(state)].places.empty();
    }
  }
  ends.push_back(name.size());
  if (alive) best = std::max(best, states_[static_cast<std::size_t>(state)].last_accepting);
  return best;
}

std::int32_t IgnoreMatcher::last_literal_match(std::string_view name, const std::vector<std::size_t>& ends,
                                               std::int32_t best) const {
  for (std::size_t end : ends) {
    // ends is in ascending order, so once one offset is past the longest literal text, all later
    // ones are too.
    if (end >= literal_lengths_.size()) break;
    if (!literal_lengths_[end]) continue;
    if (auto it = literal_rules_.find(name.substr(0, end)); it != literal_rules_.end()) best = std::max(best, it->second);
  }
  return best;
}

bool IgnoreMatcher::excluded(std::string_view relative_name) {
  ends_.clear();
  bool ill_formed = false;
  std::int32_t best = last_wildcard_match(relative_name, ends_, ill_formed);
  // A literal lookup can only change the answer when some literal rule ranks above the best
  // wildcard match.
  if (last_literal_rule_ > best) {
    if (!ill_formed) {
      best = last_literal_match(relative_name, ends_, best);
    } else {
      // Literal rules compare text: compare the characters the matcher read, U+FFFD for each byte
      // that starts no well-formed sequence.
      const std::string fixed = well_formed(relative_name);
      ends_.clear();
      // Offsets are recomputed on the fixed text, because each replaced byte grows to three bytes
      // there.
      for (std::size_t k = 0; k < fixed.size(); ++k) {
        if (fixed[k] == '/') ends_.push_back(k);
      }
      ends_.push_back(fixed.size());
      best = last_literal_match(fixed, ends_, best);
    }
  }
  // kNone means no rule matched, so the name is kept.
  return best != kNone && !patterns_[static_cast<std::size_t>(best)].exception;
}

}  // namespace zz::glob
