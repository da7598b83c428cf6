// An ignore file's rules compiled once for a whole walk. Each relative name is decided in one pass
// over its characters, for the name and all its ancestor directories together, with the same answer
// as trying every pattern on every ancestor (`excluded_by`).
//
// Rules made of literal characters only are looked up by text: a name's ancestor matches one exactly
// when its text equals the rule's. The others run together in one automaton over classes of
// characters, built lazily: a state is the set of places the wildcard rules can be at, and each state
// knows the last rule that accepts there. Its states and transitions are cached in the matcher, so a
// walk over many similar names soon steps through a table; the cache is bounded and starts over when
// full. A matcher is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/glob/glob.hpp"

namespace zz::glob {

class IgnoreMatcher {
 public:
  // `cache_cells` bounds the automaton's transition table; past it the cache starts over.
  explicit IgnoreMatcher(std::vector<IgnorePattern> patterns, std::size_t cache_cells = std::size_t{1} << 20);

  // True when the last pattern that matches the name or one of its ancestors is a plain one.
  bool excluded(std::string_view relative_name);

  // Whether any pattern is an exception, which may re-include something below an excluded directory.
  bool has_exception() const { return has_exception_; }

  // How often the automaton's cache started over (for tests).
  std::uint64_t cache_resets() const { return resets_; }

 private:
  static constexpr std::int32_t kNone = -1;
  static constexpr std::int32_t kUnknown = -2;

  // One place of the nondeterministic automaton: before token `token` of a wildcard rule, or inside
  // a segment that a `**` of that rule is skipping.
  struct Place {
    std::uint32_t rule;
    std::uint32_t token;
    bool inside;
  };
  struct State {
    std::vector<std::uint32_t> places;  // indices into places_, sorted, closed under empty moves
    std::int32_t last_accepting = kNone;  // the highest rule index accepting here
  };

  std::uint32_t char_class(char32_t c) const;
  std::int32_t state_of(std::vector<std::uint32_t> places);
  std::int32_t step(std::int32_t state, std::uint32_t cls);
  void add_closed(std::vector<std::uint32_t>& out, std::uint32_t place) const;
  std::int32_t last_wildcard_match(std::string_view name, std::vector<std::size_t>& ends, bool& ill_formed);
  std::int32_t last_literal_match(std::string_view name, const std::vector<std::size_t>& ends,
                                  std::int32_t best) const;
  void reset_cache();

  std::vector<IgnorePattern> patterns_;
  std::size_t cache_cells_;
  std::uint64_t resets_ = 0;
  bool has_exception_ = false;

  // Literal rules: text -> the highest rule index with that text; which text lengths occur.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> literal_rules_;
  std::vector<bool> literal_lengths_;
  std::int32_t last_literal_rule_ = kNone;

  // The wildcard rules' places; place_index_[rule] is the index of (rule, token 0, outside).
  std::vector<std::uint32_t> wildcard_rules_;
  std::vector<Place> places_;
  std::vector<std::uint32_t> place_index_;

  // Characters split into classes on which every token behaves alike: `bounds_` holds the first
  // character of each class, ascending; ASCII goes through a table.
  std::vector<char32_t> bounds_;
  std::uint8_t ascii_class_[128] = {};
  std::uint32_t class_count_ = 0;
  std::vector<char32_t> class_sample_;  // one member of each class

  // The lazily built deterministic automaton.
  std::vector<State> states_;
  std::vector<std::int32_t> transitions_;  // states_.size() * class_count_, kUnknown until computed
  std::map<std::vector<std::uint32_t>, std::int32_t> state_ids_;
  std::int32_t start_ = kNone;
  std::vector<std::size_t> ends_;  // scratch: where the name's ancestors end
};

}  // namespace zz::glob
