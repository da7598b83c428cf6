/*
 * Builds the zip build artifact and its context digest in one pass. pack_artifact runs
 * check_artifact_inputs and then pack_artifact_unchecked. That function lays out the fixed entries
 * and moves the context entries into zip entries, wrapping lazily opened ones so that a read error
 * keeps its kind. The zip writer then reports each entry's content back through a callback that
 * feeds ContextDigest. The wrappers at the end narrow the result to the zip bytes.
 */
#include "components/app/images/artifact.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "components/app/images/image_names.hpp"

#include "components/app/images/stanza.hpp"
#include "components/app/provision/daemon_binary.hpp"
#include "platform/archive/zip_writer.hpp"
#include "platform/codec/text.hpp"
#include "platform/runtime/runtime.hpp"

namespace zz::images {

// hardware_concurrency may return 0 when the count is unknown, so the clamp keeps the result
// between 1 and 16.
unsigned artifact_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

Status check_artifact_inputs(std::string_view binary, const std::optional<ProjectFiles>& project_files,
                             const BuildContext* context) {
  using codec::cat;
  // The binary is checked first, so a bad daemon is refused before any context collision is looked
  // at.
  if (auto s = provision::check_daemon_binary(
          std::span(reinterpret_cast<const unsigned char*>(binary.data()), binary.size()));
      !s) {
    return s;
  }
  // The collision check runs only when both project files and a context are given. It compares
  // root entry names with the ecosystem's manifest and lockfile names.
  if (project_files && context) {
    const EcosystemFiles f = ecosystem_files(project_files->ecosystem);
    for (const ContextEntry& e : context->entries) {
      if (e.name == f.manifest || e.name == f.lockfile) {
        return fail(invalid_arg_error(cat("the build context has ", codec::quote(e.name),
                                          " at its root, which the project files already carry;              drop "
                                          "one of the two.")));
      }
    }
  }
  return {};
}

Result<PackedArtifact> pack_artifact(std::string_view binary, std::string_view dockerfile,
                                     const std::optional<ProjectFiles>& project_files,
                                     std::optional<BuildContext> context, unsigned threads) {
  // Passing a null context pointer when there is no context skips the collision check.
  ZZ_CHECK(check_artifact_inputs(binary, project_files, context ? &*context : nullptr));
  return pack_artifact_unchecked(binary, dockerfile, project_files, std::move(context), threads);
}

Result<PackedArtifact> pack_artifact_unchecked(std::string_view binary, std::string_view dockerfile,
                                               const std::optional<ProjectFiles>& project_files,
                                               std::optional<BuildContext> context, unsigned threads) {
  using codec::cat;
  const std::size_t context_entries = context ? context->entries.size() : 0;
  std::vector<archive::ZipEntry> entries;
  // Two fixed entries, up to two project files, then one entry per context entry.
  entries.reserve(4 + context_entries);
  entries.push_back({"Dockerfile", std::string(dockerfile), 0644});
  entries.push_back({"ridivo", std::string(binary), 0755});
  if (project_files) {
    const EcosystemFiles f = ecosystem_files(project_files->ecosystem);
    entries.push_back({std::string(f.manifest), project_files->manifest, 0644});
    entries.push_back({std::string(f.lockfile), project_files->lockfile, 0644});
  }
  // Index of the first context entry. The content callback uses it to skip the fixed entries and
  // to index heads.
  const std::size_t first_context = entries.size();
  // What the digest takes of each context entry before its bytes; the entries move into the writer.
  struct EntryHead {
    std::string name;
    std::uint32_t mode;
    std::uint64_t size;
  };
  std::vector<EntryHead> heads;
  heads.reserve(context_entries);
  // A reader's refusal crosses the writer as text; the error itself, with its kind, is kept here.
  auto refusal = std::make_shared<std::optional<Error>>();
  if (context) {
    for (ContextEntry& e : context->entries) {
      // The head is recorded before the moves below empty e.name and e.data.
      heads.push_back({e.name, e.mode, content_size(e)});
      archive::ZipEntry z{std::move(e.name), std::move(e.data), e.mode};
      if (e.open) {
        // A lazily read entry has no data at hand, so its declared size is given to the writer.
        z.size = e.size;
        // The opener and every reader it makes hold a copy of refusal. The writer sees only the
        // message text, while the full Error, kind included, stays in refusal for the return
        // below.
        z.open = [open = std::move(e.open), refusal]() -> Expected<archive::ChunkReader, std::string> {
          auto reader = open();
          if (!reader) {
            *refusal = std::move(reader).error();
            return unexpected((*refusal)->message);
          }
          return archive::ChunkReader([read = std::move(*reader), refusal](char* buffer, std::size_t capacity)
                                          -> Expected<std::size_t, std::string> {
            auto n = read(buffer, capacity);
            if (!n) {
              *refusal = std::move(n).error();
              return unexpected((*refusal)->message);
            }
            return *n;
          });
        };
      }
      entries.push_back(std::move(z));
    }
    // All entries have been moved out. Resetting releases what is left of the context before
    // compression starts.
    context.reset();
  }
  ContextDigest digest(binary, dockerfile, project_files, context_entries);
  archive::ZipOptions options;
  options.threads = threads;
  // Compression jobs run on the shared runtime's blocking pool.
  options.spawn = [](std::function<void()> job) { rt::shared_runtime().submit_blocking(std::move(job)); };
  // The writer calls this with an empty chunk when entry k begins, then with its data chunks.
  // Entries below first_context are skipped here because the digest already received them through
  // its constructor.
  options.content = [&](std::size_t k, std::string_view chunk) {
    if (k < first_context) return;
    if (chunk.empty()) {
      const EntryHead& h = heads[k - first_context];
      digest.begin_entry(h.name, h.mode, h.size);
    } else {
      digest.data(chunk);
    }
  };
  auto zip = archive::write_zip(std::move(entries), std::move(options));
  if (!zip) {
    archive::ZipFailure& f = zip.error();
    // A read failure with a kept refusal returns that Error unchanged. Other failures become kind
    // Unexpected, naming the entry when the writer reports one.
    if (f.reading && *refusal) return fail(std::move(**refusal));
    if (f.entry) return fail(ErrorKind::Unexpected, cat("could not add ", *f.entry, " to the build artifact: ", f.description));
    return fail(ErrorKind::Unexpected, cat("could not finish the build artifact: ", f.description));
  }
  return PackedArtifact{std::move(*zip), digest.hex()};
}

Result<std::string> build_artifact_zip(std::string_view binary, std::string_view dockerfile,
                                       const std::optional<ProjectFiles>& project_files,
                                       std::optional<BuildContext> context, unsigned threads) {
  // Runs the input checks, packs, and keeps only the zip bytes, dropping the digest.
  ZZ_ASSIGN(auto packed, pack_artifact(binary, dockerfile, project_files, std::move(context), threads));
  return std::move(packed.zip);
}

Result<std::string> build_artifact_for_request(std::uint16_t port, const ImageBuildRequest& request) {
  // With no context there is nothing to collide, and the default thread count is used.
  return build_artifact_zip(request.binary, request_dockerfile(port, request), request.project_files, std::nullopt);
}

}  // namespace zz::images
