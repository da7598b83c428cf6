/*
 * Derives the content-addressed names of images. A context digest hashes the binary, the
 * Dockerfile, the optional ecosystem manifest and lockfile, and, when there are entries, each
 * context entry streamed in order. The ensure key hashes that digest together with labelled
 * request options. The image name joins a cleaned prefix to the key's first 12 characters. All
 * hashing goes through FieldHasher's length-prefixed fields, so field order is part of every
 * digest.
 */
#include "components/app/images/image_names.hpp"

#include <memory>

#include "components/app/images/field_hasher.hpp"
#include "platform/codec/text.hpp"
#include "platform/json/utf8.hpp"

namespace zz::images {
namespace {

constexpr std::size_t kPrefixChars = 51;
constexpr std::size_t kKeyChars = 12;

}  // namespace

// The entry count is hashed, under a fixed label field, only when there are entries. A zero count
// adds nothing, which is why an empty context digests like no context.
ContextDigest::ContextDigest(std::string_view binary, std::string_view dockerfile,
                             const std::optional<ProjectFiles>& project_files, std::size_t context_entries)
    : hasher_(std::make_unique<FieldHasher>()) {
  FieldHasher& h = *hasher_;
  h.field(binary);
  h.field(dockerfile);
  if (project_files) {
    // The ecosystem's own manifest and lockfile values are hashed before each file's bytes, so the
    // ecosystem itself takes part in the digest.
    const EcosystemFiles f = ecosystem_files(project_files->ecosystem);
    h.field(f.manifest);
    h.field(project_files->manifest);
    h.field(f.lockfile);
    h.field(project_files->lockfile);
  }
  if (context_entries > 0) {
    h.field("zezoruzi-build-context/1");
    h.u64(context_entries);
  }
}

ContextDigest::~ContextDigest() = default;

// data appends raw bytes with no length prefix, so the size hashed here is what delimits the
// entry's bytes in the stream.
void ContextDigest::begin_entry(std::string_view name, std::uint32_t mode, std::uint64_t size) {
  hasher_->field(name);
  hasher_->u32(mode);
  hasher_->u64(size);
}

void ContextDigest::data(std::string_view bytes) { hasher_->raw(bytes.data(), bytes.size()); }

std::string ContextDigest::hex() { return hasher_->hex(); }

std::string build_context_digest(std::string_view binary, std::string_view dockerfile,
                                 const std::optional<ProjectFiles>& project_files, const BuildContext* context) {
  ContextDigest d(binary, dockerfile, project_files, context ? context->entries.size() : 0);
  if (context) {
    for (const ContextEntry& e : context->entries) {
      d.begin_entry(e.name, e.mode, e.data.size());
      d.data(e.data);
    }
  }
  return d.hex();
}

std::string ensure_image_key(std::string_view context_digest, const ImageBuildRequest& r) {
  FieldHasher h;
  // Each option follows a fixed label field. Changing any option's value, or the order of the
  // fields, changes every key and so every image name.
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
    // Only ASCII letters, digits and underscore survive. Every other code point, each non-ASCII
    // one included, becomes a single '-', so "my task!" becomes "my-task-".
    const bool kept = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
    cleaned.push_back(kept ? static_cast<char>(c) : '-');
  }
  // Leading and trailing dashes are trimmed: "--a--" gives "a", and a result made only of dashes
  // becomes empty.
  const std::size_t first = cleaned.find_first_not_of('-');
  if (first == std::string::npos) {
    cleaned.clear();
  } else {
    cleaned = cleaned.substr(first, cleaned.find_last_not_of('-') - first + 1);
  }
  // Cutting to 51 characters can leave a trailing dash again, so dashes are stripped after the cut
  // too. The 51 characters plus "-" plus 12 key characters keep the name at 64 or fewer.
  if (cleaned.size() > kPrefixChars) cleaned.resize(kPrefixChars);
  while (!cleaned.empty() && cleaned.back() == '-') cleaned.pop_back();
  if (cleaned.empty()) {
    return fail(invalid_arg_error(codec::cat(
        "the image name prefix ", codec::quote(name_prefix),
        " has no character the service's ImageName pattern admits ([a-zA-Z0-9-_]), so the name would be a bare hash. "
        "Pass a prefix that says what the image is for, such as the task's name.")));
  }
  // substr takes the whole key when it is shorter than 12 characters.
  return codec::cat(cleaned, "-", key.substr(0, kKeyChars));
}

}  // namespace zz::images
