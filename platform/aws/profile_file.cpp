/*
 * Parses the shared config and credentials files into one ProfileSet and reads both of them from
 * disk. parse_profile_file walks the text one line at a time. It tracks the open section, the last
 * property, and whether that property takes indented sub-properties. Each header goes to a
 * FileSections, which routes it to the profiles, sso-session or services map, or skips it. Only
 * after the whole file is read does merge_into settle the default profile, fold the file's
 * sections into the shared set key by key, and relink every profile to its services section.
 * load_profiles does this for the config file and then the credentials file, so the later file's
 * values overwrite earlier ones.
 */
#include "platform/aws/profile_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"

namespace zz::aws {
namespace {

using codec::ascii_lower;
using codec::trim_blanks;

// Reads a whole file; nullopt when it does not exist.
zz::Expected<std::optional<std::string>, std::string> read_file(const std::string& path) {
  // Binary mode keeps "\r\n" line ends as they are; parse_profile_file strips the trailing "\r"
  // itself.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only ENOENT counts as absence, and the empty optional lets load_profiles skip the file; any
    // other failure becomes an error carrying the system message for errno.
    if (errno == ENOENT) return std::optional<std::string>();
    return unexpected(std::string(std::strerror(errno)));
  }
  std::ostringstream out;
  // Copies the whole stream buffer in one step, so the text reaches the parser unchanged.
  out << in.rdbuf();
  return std::optional<std::string>(out.str());
}

// Only space and tab count as blanks; a "\r" at the end of a line has already been removed by the
// parser before this is asked.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The names the SDKs accept for profiles, sessions and services sections.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // For example "dev.us-east-1" passes, while "my profile" fails at the space.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("_-/.%@:+").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The line up to a "#" or ";" that follows white space: a value may hold either character inside a
// word (a URL fragment, an ARN), so only a blank before it makes a comment.
std::string_view without_comment(std::string_view line) {
  for (std::size_t i = 1; i < line.size(); ++i) {
    if ((line[i] == '#' || line[i] == ';') && is_blank(line[i - 1])) return line.substr(0, i);
  }
  return line;
}

// Splits "[prefix name]" contents at their first run of blanks.
std::pair<std::string_view, std::string_view> split_prefix(std::string_view name) {
  // For example "profile   dev" gives "profile" and "dev", and "default" has no gap, so its second
  // part is empty.
  std::size_t gap = name.find_first_of(" \t");
  if (gap == std::string_view::npos) return {name, {}};
  return {name.substr(0, gap), trim_blanks(name.substr(gap))};
}

// Merges one key at a time: a value in `from` replaces the same key in `into`, and keys that
// `from` lacks keep their values. The strings in `from` are moved out, so `from` must not be read
// afterwards.
void merge(std::map<std::string, Profile>& into, std::map<std::string, Profile>& from) {
  for (auto& [name, section] : from) {
    Profile& target = into[name];
    for (auto& [key, value] : section.values) target.values[key] = std::move(value);
    for (auto& [key, sub] : section.sub_properties) target.sub_properties[key] = std::move(sub);
  }
}

// Every profile gets the sub-properties of the services section it names, as they now stand.
void link_services(ProfileSet& set) {
  // Covers every profile in the whole set after each merge, so a profile from an earlier file also
  // sees a services section as it now stands.
  for (auto& [name, profile] : set.profiles) {
    // Cleared first, so a profile whose services value no longer names a section loses its old
    // link.
    profile.services.clear();
    auto services = profile.get("services");
    if (!services) continue;
    // Copies the section's map from service key to settings; a name that matches no section leaves
    // the profile with no services.
    if (const auto it = set.services.find(*services); it != set.services.end()) profile.services = it->second.sub_properties;
  }
}

// One file's sections, merged into the set only once the whole file has been read, because a
// "[profile default]" anywhere in the config file replaces every "[default]" of that file.
struct FileSections {
  // True when headers follow the config file's rules.
  bool config;
  ProfileSet sections;
  // A bare "[default]" in the config file is held here instead of in sections.profiles, so a
  // "[profile default]" found later in the same file can still replace it.
  std::optional<Profile> plain_default;
  bool saw_prefixed_default = false;

  // The section a header opens, or null when the file's kind skips it.
  Profile* open(std::string_view name) {
    auto [prefix, rest] = split_prefix(name);
    // In the credentials file only single-word identifier names open a section; "[profile x]"
    // yields null, so its lines are still checked but then dropped.
    if (!config) return rest.empty() && is_identifier(name) ? &sections.profiles[std::string(name)] : nullptr;
    if (rest.empty()) {
      // In the config file, a bare name other than "default" is skipped.
      if (name != "default") return nullptr;
      // Repeated "[default]" headers share one held section, so their keys build up in it.
      if (!plain_default) plain_default.emplace();
      return &*plain_default;
    }
    // A prefixed header with an invalid name is skipped, for example "[profile a b]", whose name
    // "a b" holds a blank.
    if (!is_identifier(rest)) return nullptr;
    if (prefix == "profile") {
      saw_prefixed_default = saw_prefixed_default || rest == "default";
      return &sections.profiles[std::string(rest)];
    }
    if (prefix == "sso-session") return &sections.sso_sessions[std::string(rest)];
    if (prefix == "services") return &sections.services[std::string(rest)];
    // Any other prefix, for example "[foo bar]", is skipped.
    return nullptr;
  }

  void merge_into(ProfileSet& set) {
    // For example a config file holding "[default]" with region, plus "[profile default]" with
    // output, ends with a default profile that has only output.
    if (plain_default && !saw_prefixed_default) sections.profiles["default"] = std::move(*plain_default);
    merge(set.profiles, sections.profiles);
    merge(set.sso_sessions, sections.sso_sessions);
    merge(set.services, sections.services);
    link_services(set);
  }
};

}  // namespace

std::optional<std::string> Profile::get(std::string_view key) const {
  auto it = values.find(std::string(key));
  // A blank value reads as unset, so a property that only parents sub-properties ("s3 =") returns
  // nothing.
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Profile::service_setting(std::string_view service_key, std::string_view key) const {
  // Both lookups are exact. The parser lower-cases property and sub-property names, so callers
  // must pass them in lower case.
  auto service = services.find(std::string(service_key));
  if (service == services.end()) return std::nullopt;
  auto it = service->second.find(std::string(key));
  if (it == service->second.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

const Profile* ProfileSet::profile(std::string_view name) const {
  auto it = profiles.find(std::string(name));
  // The pointer refers into the set's map and is null when the name is absent.
  return it == profiles.end() ? nullptr : &it->second;
}

const Profile* ProfileSet::sso_session(std::string_view name) const {
  auto it = sso_sessions.find(std::string(name));
  return it == sso_sessions.end() ? nullptr : &it->second;
}

zz::Expected<void, std::string> parse_profile_file(std::string_view text, ProfileFileKind kind, std::string_view path,
                                                   ProfileSet& into) {
  const bool config = kind == ProfileFileKind::Config;
  std::string_view file_name = config ? "shared config file" : "shared credentials file";
  auto malformed = [&](int line, std::string_view why) {
    return unexpected(codec::cat("the ", file_name, " ", codec::quote(path), " is malformed at line ", line, ": ", why));
  };
  // Brace initialisation leaves saw_prefixed_default false.
  FileSections file{config, {}, std::nullopt};
  Profile* section = nullptr;  // null inside a section that is skipped
  // Stays true inside a skipped section too, so its properties are still checked even though they
  // are dropped.
  bool in_section = false;
  std::string property;        // the last property of the section, which indented lines extend
  // Set when the current property's value was blank, so that indented lines under it are read as
  // "key = value" pairs instead of text.
  bool has_sub_properties = false;
  int number = 0;
  std::size_t pos = 0;
  // The "<=" reads a last line that has no newline. Text ending in "\n" gives one more empty line
  // here, for example "a\n" gives "a" and then "", and the empty line is skipped.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    // Handles CRLF files.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = trim_blanks(raw);
    // Blank lines and whole-line comments keep the current property, so an indented continuation
    // may still follow them.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      if (close == std::string_view::npos) return malformed(number, "a section header without \"]\"");
      std::string_view rest = trim_blanks(line.substr(close + 1));
      // Only a comment may follow the "]": "[dev] # x" passes, "[dev] x" fails.
      if (!rest.empty() && rest.front() != '#' && rest.front() != ';') return malformed(number, "text after a section header");
      std::string_view name = trim_blanks(line.substr(1, close - 1));
      if (name.empty()) return malformed(number, "an empty section name");
      in_section = true;
      // Clearing the property makes an indented line right after a header parse as an ordinary
      // property, not as a continuation.
      property.clear();
      section = file.open(name);
      continue;
    }
    // Indentation is judged on the untrimmed line. It is not empty because its trimmed form is not
    // empty.
    const bool indented = is_blank(raw.front());
    // An indented line with no property above it falls through and is read as an ordinary
    // property.
    if (indented && !property.empty()) {
      if (!has_sub_properties) {
        // A continuation keeps its text whole: comment characters in it belong to the value.
        if (section) section->values[property] += codec::cat("\n", line);
        continue;
      }
      std::string_view sub = trim_blanks(without_comment(line));
      std::size_t eq = sub.find('=');
      if (eq == std::string_view::npos) return malformed(number, "expected \"name = value\" in a sub-property");
      std::string_view key = trim_blanks(sub.substr(0, eq));
      if (key.empty()) return malformed(number, "a sub-property without a name");
      // For example "s3 =" followed by "  Max_Concurrent_Requests = 20" stores
      // sub_properties["s3"]["max_concurrent_requests"] = "20".
      if (section) section->sub_properties[property][ascii_lower(key)] = std::string(trim_blanks(sub.substr(eq + 1)));
      continue;
    }
    line = trim_blanks(without_comment(line));
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return malformed(number, "expected \"[section]\" or \"name = value\"");
    std::string_view key = trim_blanks(line.substr(0, eq));
    if (key.empty()) return malformed(number, "a property without a name");
    // This check comes after the "=" and name checks, so a stray line before any header reports
    // the missing "=" first.
    if (!in_section) return malformed(number, "a property outside any section");
    // Names are lower-cased and values keep their case.
    property = ascii_lower(key);
    std::string value(trim_blanks(line.substr(eq + 1)));
    has_sub_properties = value.empty();
    if (section) {
      section->values[property] = std::move(value);
      // A repeated property in the same section drops the sub-properties of its earlier
      // occurrence.
      section->sub_properties.erase(property);
    }
  }
  // Reached only when every line parsed; an error returns earlier and leaves `into` without
  // anything from this file.
  file.merge_into(into);
  return {};
}

// Any AWS_PROFILE value is used as given, without checking that it names a profile.
std::string selected_profile_name(const Environment& env) { return env.get("AWS_PROFILE").value_or("default"); }

CredentialsResult<ProfileSet> load_profiles(const Environment& env) {
  ProfileSet set;
  struct Source {
    ProfileFileKind kind;
    const char* variable;
    const char* fallback;
  };
  // The config file first, so that the credentials file's values win.
  for (const Source& s : {Source{ProfileFileKind::Config, "AWS_CONFIG_FILE", "~/.aws/config"},
                          Source{ProfileFileKind::Credentials, "AWS_SHARED_CREDENTIALS_FILE", "~/.aws/credentials"}}) {
    // Uses the variable when it is set, else the fallback under the home directory, then expands a
    // leading "~".
    std::string path = env.expand_home(env.get(s.variable).value_or(s.fallback));
    auto text = read_file(path);
    if (!text) {
      return unexpected(credentials_error(CredentialsErrorKind::Invalid,
                                          codec::cat("could not read ", codec::quote(path), ": ", text.error())));
    }
    // A missing file adds nothing; when both are missing the set stays empty.
    if (!*text) continue;
    auto parsed = parse_profile_file(**text, s.kind, path, set);
    // A parse error in the credentials file also discards what the config file had already merged,
    // because `set` is never returned.
    if (!parsed) return unexpected(credentials_error(CredentialsErrorKind::Invalid, parsed.error()));
  }
  return set;
}

}  // namespace zz::aws
