#include "platform/aws/profile_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/codec/ascii.hpp"
#include "platform/codec/text.hpp"

namespace zz::aws {
namespace {

// Reads a whole file; nullopt when it does not exist.
zz::Expected<std::optional<std::string>, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return unexpected(std::string(std::strerror(errno)));
  }
  std::ostringstream out;
  out << in.rdbuf();
  return std::optional<std::string>(out.str());
}

}  // namespace

std::optional<std::string> Profile::get(std::string_view key) const {
  auto it = values.find(std::string(key));
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

const Profile* ProfileSet::profile(std::string_view name) const {
  auto it = profiles.find(std::string(name));
  return it == profiles.end() ? nullptr : &it->second;
}

const Profile* ProfileSet::sso_session(std::string_view name) const {
  auto it = sso_sessions.find(std::string(name));
  return it == sso_sessions.end() ? nullptr : &it->second;
}

zz::Expected<void, std::string> parse_profile_file(std::string_view text, ProfileFileKind kind, std::string_view path,
                                                   ProfileSet& into) {
  std::string_view file_name = kind == ProfileFileKind::Config ? "shared config file" : "shared credentials file";
  auto malformed = [&](int line, std::string_view why) {
    return unexpected(codec::cat("the ", file_name, " ", codec::quote(path), " is malformed at line ", line, ": ", why));
  };
  Profile* section = nullptr;  // null inside a section this reader ignores
  bool in_section = false;
  bool after_property = false;  // indented lines may follow a property (sub-properties, continuations)
  int number = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    std::string_view line = codec::trim_blanks(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      if (close == std::string_view::npos) return malformed(number, "a section header without \"]\"");
      std::string_view rest = codec::trim_blanks(line.substr(close + 1));
      if (!rest.empty() && rest.front() != '#' && rest.front() != ';') return malformed(number, "text after a section header");
      std::string_view name = codec::trim_blanks(line.substr(1, close - 1));
      if (name.empty()) return malformed(number, "an empty section name");
      in_section = true;
      after_property = false;
      section = nullptr;
      if (kind == ProfileFileKind::Credentials) {
        section = &into.profiles[std::string(name)];
      } else if (name == "default") {
        section = &into.profiles["default"];
      } else if (name.rfind("profile", 0) == 0 && name.size() > 7 && (name[7] == ' ' || name[7] == '\t')) {
        section = &into.profiles[std::string(codec::trim_blanks(name.substr(8)))];
      } else if (name.rfind("sso-session", 0) == 0 && name.size() > 11 && (name[11] == ' ' || name[11] == '\t')) {
        section = &into.sso_sessions[std::string(codec::trim_blanks(name.substr(12)))];
      }
      continue;
    }
    bool indented = raw.front() == ' ' || raw.front() == '\t';
    if (indented && after_property) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return malformed(number, "expected \"[section]\" or \"name = value\"");
    std::string_view key = codec::trim_blanks(line.substr(0, eq));
    if (key.empty()) return malformed(number, "a property without a name");
    if (!in_section) return malformed(number, "a property outside any section");
    if (section) section->values[codec::ascii_lower(key)] = std::string(codec::trim_blanks(line.substr(eq + 1)));
    after_property = true;
  }
  return {};
}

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
    std::string path = env.expand_home(env.get(s.variable).value_or(s.fallback));
    auto text = read_file(path);
    if (!text) {
      return unexpected(credentials_error(CredentialsErrorKind::Invalid,
                                          codec::cat("could not read ", codec::quote(path), ": ", text.error())));
    }
    if (!*text) continue;
    auto parsed = parse_profile_file(**text, s.kind, path, set);
    if (!parsed) return unexpected(credentials_error(CredentialsErrorKind::Invalid, parsed.error()));
  }
  return set;
}

}  // namespace zz::aws
