// Names of VMs, filed on local disk so that another process (or the command-line tool) can adopt
// a running VM by name: the record, the VM name rules, and the storage port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "components/core/prelude/error.hpp"

namespace zz {

// Everything an adopt needs, in the stored file's key order.
struct NameRecord {
  std::string name;
  std::string zizorir_id;
  std::string endpoint;
  std::string agent_token;  // the daemon's bearer credential
  std::string region;
  std::uint64_t at = 0;  // Unix seconds when the name was registered
  std::optional<std::string> identity_host_seed;      // standard base64
  std::optional<std::string> identity_vm_public_key;  // standard base64
  std::optional<std::string> egress_posture;          // carried as text, never checked

  friend bool operator==(const NameRecord&, const NameRecord&) = default;
};

// 1 to 128 bytes of ASCII letters, digits, "-" and "_", not starting with an id prefix; the
// refusal's text otherwise.
std::optional<std::string> validate_vm_name(std::string_view name);

// Kind InvalidArg with the rule's text.
Status check_vm_name(std::string_view name);

class NameStore {
 public:
  virtual ~NameStore() = default;
  // The record filed under the name, or none.
  virtual Result<std::optional<NameRecord>> read(std::string_view name) = 0;
  // Inserts or replaces the record filed under its name.
  virtual Status create(const NameRecord& record) = 0;
  // True when a file was removed.
  virtual Result<bool> remove(std::string_view name) = 0;
  // Every readable record, sorted by name.
  virtual Result<std::vector<NameRecord>> list() = 0;
  // Where the records live, as display text; empty when the store could not be placed.
  virtual std::string directory() const = 0;

  // Removes every record that points at the VM, each only after reading it again and finding it
  // still names that VM (another process may have refiled the name meanwhile); the removed names,
  // sorted.
  virtual Result<std::vector<std::string>> release_by_vm(std::string_view zizorir_id) = 0;
};

}  // namespace zz
