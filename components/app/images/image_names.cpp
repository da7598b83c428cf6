#include "components/app/images/image_names.hpp"

#include <openssl/evp.h>

#include <memory>

#include "platform/base/panic.hpp"
#include "platform/codec/base64.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::images {
namespace {

constexpr std::size_t kPrefixChars = 51;
constexpr std::size_t kKeyChars = 12;

// SHA-256 over fields: each a big-endian 64-bit length and its bytes.
class FieldHasher {
 public:
  FieldHasher() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) panic("SHA-256 is unavailable");
  }
  void raw(const void* data, std::size_t size) {
    if (size && EVP_DigestUpdate(ctx_.get(), data, size) != 1) panic("SHA-256 update failed");
  }
  void u64(std::uint64_t v) {
    unsigned char b[8];
    for (int k = 0; k < 8; ++k) b[k] = static_cast<unsigned char>(v >> (56 - 8 * k));
    raw(b, 8);
  }
  void u32(std::uint32_t v) {
    unsigned char b[4];
    for (int k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>(v >> (24 - 8 * k));
    raw(b, 4);
  }
  void field(std::string_view bytes) {
    u64(bytes.size());
    raw(bytes.data(), bytes.size());
  }
  void u32_field(std::uint32_t v) {
    u64(4);
    u32(v);
  }
  void byte_field(unsigned char v) {
    u64(1);
    raw(&v, 1);
  }
  void optional_field(const std::optional<std::string>& v) {
    byte_field(v ? 1 : 0);
    if (v) field(*v);
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) panic("SHA-256 final failed");
    return codec::hex_encode(std::span<const unsigned char>(digest, size));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace

std::string build_context_digest(std::string_view binary, std::string_view dockerfile,
                                 const std::optional<ProjectFiles>& project_files, const BuildContext* context) {
  FieldHasher h;
  h.field(binary);
  h.field(dockerfile);
  if (project_files) {
    const EcosystemFiles f = ecosystem_files(project_files->ecosystem);
    h.field(f.manifest);
    h.field(project_files->manifest);
    h.field(f.lockfile);
    h.field(project_files->lockfile);
  }
  if (context && !context->entries.empty()) {
    h.field("zezoruzi-build-context/1");
    h.u64(context->entries.size());
    for (const ContextEntry& e : context->entries) {
      h.field(e.name);
      h.u32(e.mode);
      h.field(e.data);
    }
  }
  return h.hex();
}

std::string ensure_image_key(std::string_view context_digest, const ImageBuildRequest& r) {
  FieldHasher h;
  h.field("zezoruzi-ensure-image/2");
  h.field(context_digest);
  h.field(r.base_image.name);
  h.u32_field(r.size.baseline_mib());
  h.field("baseImageVersion");
  h.optional_field(r.base_image_version);
  h.field("repairGuestIdentity");
  h.byte_field(r.repair_guest_identity ? 1 : 0);
  h.field("inheritWorkdir");
  h.byte_field(r.inherit_workdir ? 1 : 0);
  h.field("zizorirHooks");
  h.u32_field(r.run_hook_timeout.seconds());
  h.field("zizorirImageHooks");
  h.u32_field(r.build_hook_timeout.seconds());
  h.field("logGroup");
  h.optional_field(r.log_group);
  h.field("logStream");
  h.optional_field(r.log_stream);
  return h.hex();
}

Result<std::string> image_name_from_prefix(std::string_view name_prefix, std::string_view key) {
  std::string cleaned;
  for (char32_t c : json::utf8_code_points(name_prefix)) {
    const bool kept = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
    cleaned.push_back(kept ? static_cast<char>(c) : '-');
  }
  const std::size_t first = cleaned.find_first_not_of('-');
  if (first == std::string::npos) {
    cleaned.clear();
  } else {
    cleaned = cleaned.substr(first, cleaned.find_last_not_of('-') - first + 1);
  }
  if (cleaned.size() > kPrefixChars) cleaned.resize(kPrefixChars);
  while (!cleaned.empty() && cleaned.back() == '-') cleaned.pop_back();
  if (cleaned.empty()) {
    return fail(invalid_arg_error(codec::cat(
        "the image name prefix ", codec::quote(name_prefix),
        " has no character the service's ImageName pattern admits ([a-zA-Z0-9-_]), so the name would be a bare hash. "
        "Pass a prefix that says what the image is for, such as the task's name.")));
  }
  return codec::cat(cleaned, "-", key.substr(0, kKeyChars));
}

}  // namespace zz::images
