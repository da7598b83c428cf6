/*
 * Converts image build summaries into the record the administration returns. It also renders
 * builds and versions as one line of text, joined with codec::cat.
 */
#include "components/app/control/ops/image_records.hpp"

#include <vector>

#include "platform/codec/text.hpp"

namespace zz::control {

ImageBuildRecord build_record_from_summary(ZizorirImageBuildSummaryWire s) {
  // The summary's members move into the record in order. The trailing std::nullopt leaves the
  // snapshot sizes empty, since a listed build reports none.
  return ImageBuildRecord{std::move(s.image_arn),    std::move(s.image_version), std::move(s.build_id),
                          std::move(s.build_state),  std::move(s.architecture),  std::move(s.chipset),
                          std::move(s.chipset_generation), s.created_at,        std::move(s.state_reason),
                          std::nullopt};
}

std::string build_description(const ImageBuildRecord& build) {
  std::string text =
      codec::cat(build.build_id, " ", build.build_state, " (chipset generation ", build.chipset_generation, ")");
  if (build.state_reason) text += codec::cat(" — ", *build.state_reason);
  if (build.snapshot_build) {
    const SnapshotBuild& sizes = *build.snapshot_build;
    // Only the sizes that are present become parts, always in the order memory, code, disk. With
    // no sizes present, the text ends after the id, state, chipset generation and any reason.
    std::vector<std::string> parts;
    if (sizes.memory_snapshot_size_in_bytes) {
      parts.push_back(codec::cat("memory ", *sizes.memory_snapshot_size_in_bytes, " bytes"));
    }
    if (sizes.code_install_size_in_bytes) {
      parts.push_back(codec::cat("code ", *sizes.code_install_size_in_bytes, " bytes"));
    }
    if (sizes.disk_snapshot_size_in_bytes) {
      parts.push_back(codec::cat("disk ", *sizes.disk_snapshot_size_in_bytes, " bytes"));
    }
    for (const auto& part : parts) text += codec::cat(", ", part);
  }
  return text;
}

std::string version_description(const ZizorirImageVersionSummaryWire& v) {
  std::string text = codec::cat(v.image_version, " ", v.state, " / ", v.status);
  if (v.state_reason) text += codec::cat(" (", *v.state_reason, ")");
  return text;
}

}  // namespace zz::control
