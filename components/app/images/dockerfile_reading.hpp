// How the request checks read a Dockerfile: physical lines (split at "\n", one trailing "\r"
// removed), neither continuations nor heredocs joined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zz::images {

std::vector<std::string_view> physical_lines(std::string_view text);

// The whitespace-separated words of a line.
std::vector<std::string_view> words_of(std::string_view line);

// Whether the line's first word is `keyword`, ignoring ASCII case.
bool is_instruction(std::string_view line, std::string_view keyword);

// The last parseable value of `name` on an ENV line, examining only each line's second word
// ("NAME=value", or "NAME" followed by the value as the third word): "+" and digits, no overflow of
// `max`.
std::optional<std::uint64_t> env_number(std::string_view dockerfile, std::string_view name, std::uint64_t max);

// The trimmed text after the keyword on the last line of that instruction.
std::optional<std::string_view> find_instruction_value(std::string_view dockerfile, std::string_view keyword);

// "[" then "]" with nothing but whitespace around them.
bool is_empty_exec_form(std::string_view value);

// A line whose first word is WORKDIR (any case) followed by at least one word.
bool sets_workdir(std::string_view dockerfile);

}  // namespace zz::images
