/*
 * Appends the ridivo stanza to a task's Dockerfile, but only once the appended lines are sure to
 * run as instructions of their own. wrap_dockerfile walks the physical lines once. It joins
 * continuations using the escape character the parser directives choose, remembers the last USER,
 * and queues the heredoc openers that scan_heredocs finds in RUN, COPY and ADD, skipping their
 * bodies. An unclosed heredoc, a trailing continuation, or a bad keepalive, port or workdir is
 * refused before any output is built.
 */
#include "components/app/images/wrap_dockerfile.hpp"

#include <vector>

#include "components/app/control/model/launch_check.hpp"
#include "components/app/images/base_image.hpp"
#include "components/app/images/dockerfile_reading.hpp"
#include "components/app/images/stanza.hpp"
#include "components/app/images/validate_request.hpp"
#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::images {
namespace {

using codec::cat;

// A terminator is a letter or underscore followed by letters, digits or underscores: EOF and _end1
// pass, while 1EOF and EOF; fail.
bool is_terminator(std::string_view t) {
  if (t.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!(letter(t.front()) || t.front() == '_')) return false;
  for (char c : t) {
    if (!(letter(c) || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The escape character chosen by the parser directives at the top of the file.
char escape_character(const std::vector<std::string_view>& lines) {
  // Only the leading directive lines count. The first blank line, line not starting with #, line
  // without =, or key other than syntax, check or escape ends the scan with the backslash. A line
  // # escape=` yields a backtick, and any other escape value yields the backslash.
  for (std::string_view raw : lines) {
    const std::string_view line = codec::trim_blanks(raw);
    if (line.empty() || line.front() != '#') break;
    const std::string_view rest = line.substr(1);
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    const std::string key = codec::ascii_lower(codec::trim_blanks(rest.substr(0, eq)));
    if (key == "escape") return codec::trim_blanks(rest.substr(eq + 1)) == "`" ? '`' : '\\';
    if (key != "syntax" && key != "check") break;
  }
  return '\\';
}

// A character as a literal in single quotes, a backslash escaped.
std::string char_literal(char c) { return c == '\\' ? "'\\\\'" : cat("'", c, "'"); }

// Needs a non-empty workdir, since front() is read without a check; the caller guards it with
// !dir.empty(). Refuses a path not starting with /, any C0 or C1 control, and any Unicode white
// space: /work dir fails and /workspace passes.
bool bad_workdir(std::string_view workdir) {
  if (workdir.front() != '/') return true;
  for (char32_t c : json::utf8_code_points(workdir)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // White space as Unicode counts it.
    if (c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
        c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Words after << (but not <<<) are candidates. A - marks the tab-stripping form, and one pair of
// matching quotes is removed before is_terminator decides. So <<-'EOF' gives {EOF, true}, while
// <<<EOF and <<EOF; give nothing.
std::deque<HeredocOpener> scan_heredocs(std::string_view words_after_keyword) {
  std::deque<HeredocOpener> found;
  for (std::string_view word : words_of(words_after_keyword)) {
    if (word.substr(0, 2) != "<<") continue;
    std::string_view rest = word.substr(2);
    if (!rest.empty() && rest.front() == '<') continue;
    bool strip = false;
    if (!rest.empty() && rest.front() == '-') {
      strip = true;
      rest.remove_prefix(1);
    }
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
      rest = rest.substr(1, rest.size() - 2);
    } else if (rest.size() >= 2 && rest.front() == '\'' && rest.back() == '\'') {
      rest = rest.substr(1, rest.size() - 2);
    }
    if (!is_terminator(rest)) continue;
    found.push_back({std::string(rest), strip});
  }
  return found;
}

Result<std::string> wrap_dockerfile(std::string_view task, std::uint16_t port, std::optional<std::string_view> workdir,
                                    bool inherit_workdir) {
  if (!dockerfile_from_image(task)) {
    return fail(invalid_arg_error(
        "the task Dockerfile has no FROM, so there is no image to append the ridivo stanza to and no base image to "
        "pair with it. Wrap the Dockerfile the task builds from, or pass `FROM <image>` for a task that names only an "
        "image."));
  }
  const std::vector<std::string_view> lines = physical_lines(task);
  const char escape = escape_character(lines);

  std::deque<HeredocOpener> pending;
  std::string accumulated;
  bool continued = false;
  std::optional<std::string> last_user;
  for (std::string_view line : lines) {
    // A body line only tests the front opener. Leading tabs are stripped for <<-, and trailing
    // carriage returns are always stripped, so a CRLF file still closes on EOF. Two openers on one
    // RUN close in order.
    if (!pending.empty()) {
      std::string_view body = line;
      if (pending.front().strip_tabs) {
        while (!body.empty() && body.front() == '\t') body.remove_prefix(1);
      }
      while (!body.empty() && body.back() == '\r') body.remove_suffix(1);
      if (body == pending.front().terminator) pending.pop_front();
      continue;
    }
    const std::string_view trimmed = codec::trim_blanks(line);
    // Blank and comment lines are dropped even in the middle of a continuation, so they neither
    // end nor join an instruction.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    std::string_view kept = line;
    while (!kept.empty() && codec::is_ascii_space(kept.back())) kept.remove_suffix(1);
    // A trailing escape character, found after any trailing ASCII white space is removed, is
    // dropped, and a space joins the next line.
    if (!kept.empty() && kept.back() == escape) {
      kept.remove_suffix(1);
      accumulated.append(kept);
      accumulated.push_back(' ');
      continued = true;
      continue;
    }
    accumulated.append(kept);
    // The moved-from string is cleared so the next instruction starts empty.
    const std::string instruction = std::move(accumulated);
    accumulated.clear();
    continued = false;
    const auto words = words_of(instruction);
    if (words.empty()) continue;
    const std::string keyword = codec::ascii_lower(words.front());
    // A USER without an argument clears last_user.
    if (keyword == "user") {
      last_user = words.size() > 1 ? std::optional<std::string>(words[1]) : std::nullopt;
    } else if (keyword == "run" || keyword == "copy" || keyword == "add") {
      // The text past the keyword, located by the first word's pointer offset in instruction, so
      // only the arguments are scanned for openers.
      const std::string_view after = std::string_view(instruction).substr(
          static_cast<std::size_t>(words.front().data() - instruction.data()) + words.front().size());
      for (HeredocOpener& h : scan_heredocs(after)) pending.push_back(std::move(h));
    }
  }
  if (!pending.empty()) {
    return fail(invalid_arg_error(cat(
        "the task Dockerfile ends inside a heredoc that is never terminated (no line ", codec::quote(pending.front().terminator),
        " closes it), so every line appended after it — the whole ridivo stanza — would become the heredoc's body. "
        "The image would build with no daemon in it and fail as a run-hook timeout. Terminate the heredoc.")));
  }
  if (continued) {
    return fail(invalid_arg_error(cat(
        "the task Dockerfile's last instruction ends with a line continuation (", char_literal(escape),
        "), so the first line appended after it — the ridivo stanza's `COPY ridivo /ridivo` — would be joined into "
        "that instruction instead of running. The image would build with no daemon in it and fail as a run-hook "
        "timeout. Finish the instruction, or drop the trailing ",
        char_literal(escape), ".")));
  }
  if (auto s = check_sse_keepalive_env(task); !s) return fail(std::move(s).error());
  if (auto s = control::check_port_number("port", port); !s) return fail(std::move(s).error());
  const std::string_view dir = workdir.value_or("");
  if (!dir.empty() && bad_workdir(dir)) {
    return fail(invalid_arg_error(cat(
        "the workdir ", codec::quote(dir), " is not one absolute path. The stanza writes it as `RUN mkdir -p ", dir,
        "` and `WORKDIR ", dir,
        "`: a relative path resolves against whatever WORKDIR the task left, whitespace splits the mkdir into several "
        "directories, and a line break writes an instruction nobody reviewed. Pass an absolute path such as "
        "/workspace.")));
  }
  if (dir.empty() && inherit_workdir && !sets_workdir(task)) {
    return fail(invalid_arg_error(
        "inherit_workdir was requested but the task Dockerfile sets no WORKDIR and no workdir option was given, so "
        "there is nothing to inherit: every exec with no cwd would run in `/`, and every relative path in it would "
        "resolve there. Pass a workdir, or set WORKDIR in the task Dockerfile."));
  }
  std::string out(task);
  // The final newline keeps the appended lines from continuing the task's last line.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // Only the part before a colon is compared: app:app adds USER root, while root:staff and 0:0 add
  // nothing.
  if (last_user) {
    const std::string_view user = std::string_view(*last_user).substr(0, last_user->find(':'));
    if (user != "root" && user != "0") out += "USER root\n";
  }
  out += ridivo_stanza(port, dir.empty() ? std::nullopt : std::optional<std::string_view>(dir), std::nullopt);
  return out;
}

}  // namespace zz::images
