/*
 * Reads an ignore file into patterns. Each line has its carriage return and surrounding blanks
 * trimmed and is skipped when empty or a `#` comment. Otherwise it loses a leading `!`, which
 * marks an exception, and is then normalized into folded segments and compiled with compile_glob.
 * The first line that fails stops the read and returns its message.
 */
#include <vector>

#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"
#include "platform/glob/glob.hpp"

namespace zz::glob {

std::string normalize_ignore_pattern(std::string_view pattern) {
  const bool rooted = !pattern.empty() && pattern.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view segment = pattern.substr(start, end - start);
    start = end + 1;
    // Examples: "a/./b/../c" gives "a/c", "../x" stays "../x", and "/../x" gives "x"; the leading
    // `/` of a rooted pattern never reaches the output.
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A `..` that follows a kept `..` stacks instead of cancelling it, so "../../x" stays as
      // written.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }
  if (kept.empty()) return rooted ? "/" : ".";
  std::string out;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k) out.push_back('/');
    out.append(kept[k]);
  }
  return out;
}

Expected<std::vector<IgnorePattern>, std::string> read_ignore_patterns(std::string_view text) {
  // Editors on Windows open files with a byte order mark; left in place it would glue itself to the
  // first pattern, which would then match nothing and let the file it names into the artifact.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  std::vector<IgnorePattern> patterns;
  std::size_t start = 0;
  // The `<=` makes one more pass after a final line feed; that pass sees an empty line, which is
  // skipped as blank.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = codec::trim_blanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    IgnorePattern pattern;
    std::string_view body = trimmed;
    if (body.front() == '!') {
      pattern.exception = true;
      body.remove_prefix(1);
      if (body.empty()) {
        return unexpected(std::string("illegal exclusion pattern \"!\": an exception needs a pattern after the `!`."));
      }
    }
    auto tokens = compile_glob(normalize_ignore_pattern(body));
    if (!tokens) {
      return unexpected(codec::cat("the ignore pattern ", codec::quote(trimmed), " is malformed: ", tokens.error()));
    }
    pattern.tokens = std::move(*tokens);
    patterns.push_back(std::move(pattern));
  }
  return patterns;
}

bool has_exception(const std::vector<IgnorePattern>& patterns) {
  for (const IgnorePattern& p : patterns) {
    if (p.exception) return true;
  }
  return false;
}

}  // namespace zz::glob
