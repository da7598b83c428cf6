#include "components/edges/adapters/environment.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/json/utf8.hpp"

namespace zz::adapters {
namespace {

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = json::utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// $HOME when it is valid UTF-8, else its raw bytes when set, else the password database. A HOME
// that is set but empty or relative is an error the user made, not a cue to look elsewhere.
std::optional<std::filesystem::path> absolute_home() {
  std::string home;
  if (auto value = read_env_var("HOME")) {
    home = std::move(*value);
  } else if (const char* raw = std::getenv("HOME"); raw && *raw) {
    home = raw;
  } else {
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 512);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir) home = found->pw_dir;
  }
  if (home.empty() || home.front() != '/') return std::nullopt;
  return std::filesystem::path(home);
}

}  // namespace

std::optional<std::string> read_env_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !is_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path join_owned_path(const std::filesystem::path& base, std::string component) {
  return base / std::move(component);
}

Result<std::filesystem::path> resolve_state_dir() {
  if (auto dir = read_env_var("KESTRUN_STATE_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
  if (auto home = absolute_home()) return *home / ".kestrun" / "runs";
  return fail(ErrorKind::Precondition,
              "could not determine an absolute user home directory; set KESTRUN_STATE_DIR explicitly");
}

}  // namespace zz::adapters
