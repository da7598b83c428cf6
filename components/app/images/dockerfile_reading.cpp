/*
 * Reads Dockerfiles line by line without a full parser. physical_lines splits on newlines,
 * words_of splits on ASCII whitespace, and is_instruction matches the first word
 * case-insensitively. Each physical line is judged on its own. env_number and
 * find_instruction_value keep the last matching line, while sets_workdir stops at the first.
 */
#include "components/app/images/dockerfile_reading.hpp"

#include "platform/codec/ascii.hpp"

namespace zz::images {

std::vector<std::string_view> physical_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The <= lets a trailing newline yield a final empty line, and lets empty text yield one empty
  // line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // CRLF line endings lose their CR.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && codec::is_ascii_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !codec::is_ascii_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool is_instruction(std::string_view line, std::string_view keyword) {
  const auto words = words_of(line);
  return !words.empty() && codec::ascii_lower(words.front()) == codec::ascii_lower(keyword);
}

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  // One leading plus sign is accepted; a minus sign, other characters or empty text give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Accepts the digit only while value*10+digit stays at or below max. With max 100, value 10
    // and digit 1 give (100-1)/10 = 9, which is below 10, so it is refused; digit 0 gives 10 and
    // is accepted.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Only the second word is read, as NAME=value or as NAME followed by value, so in ENV A=1 B=2 only
// A is found. A later parsable setting replaces an earlier one, and an unparsable value keeps the
// earlier one.
std::optional<std::uint64_t> env_number(std::string_view dockerfile, std::string_view name, std::uint64_t max) {
  std::optional<std::uint64_t> found;
  for (std::string_view line : physical_lines(dockerfile)) {
    if (!is_instruction(line, "ENV")) continue;
    const auto words = words_of(line);
    if (words.size() < 2) continue;
    const std::string_view word = words[1];
    std::optional<std::string_view> value;
    if (const std::size_t eq = word.find('='); eq != std::string_view::npos) {
      if (word.substr(0, eq) == name) value = word.substr(eq + 1);
    } else if (word == name && words.size() > 2) {
      value = words[2];
    }
    if (!value) continue;
    if (auto number = parse_number(*value, max)) found = number;
  }
  return found;
}

std::optional<std::string_view> find_instruction_value(std::string_view dockerfile, std::string_view keyword) {
  std::optional<std::string_view> found;
  for (std::string_view line : physical_lines(dockerfile)) {
    if (!is_instruction(line, keyword)) continue;
    std::string_view rest = codec::trim_blanks(line);
    // is_instruction already found a first word. Dropping it leaves the trimmed arguments, and the
    // last matching line wins.
    rest.remove_prefix(words_of(rest).front().size());
    found = codec::trim_blanks(rest);
  }
  return found;
}

bool is_empty_exec_form(std::string_view value) {
  value = codec::trim_blanks(value);
  // Both "[]" and "[ ]" count as empty, while ["sh"] does not.
  if (value.size() < 2 || value.front() != '[') return false;
  value.remove_prefix(1);
  value = codec::trim_blanks(value);
  return value == "]";
}

bool sets_workdir(std::string_view dockerfile) {
  for (std::string_view line : physical_lines(dockerfile)) {
    // A WORKDIR with no argument does not count.
    if (is_instruction(line, "WORKDIR") && words_of(line).size() >= 2) return true;
  }
  return false;
}

}  // namespace zz::images
