// The JSON records of the image operations, as the service writes them (see zizorir_wire.hpp for
// the conventions).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/typed.hpp"

namespace zz::control {

using StringMap = std::map<std::string, std::string>;

// The answer of GetZizorirImage: the image is the top-level object.
struct GetZizorirImageResponseWire {
  // Plain members here have no way to represent absence, unlike the std::optional ones that
  // follow.
  std::string image_arn;
  std::string name;
  std::string state;
  // The two latest-version names are optional independently of each other.
  std::optional<std::string> latest_active_image_version;
  std::optional<std::string> latest_failed_image_version;
  // A JSON number held as double, default-initialised to 0.
  double created_at = 0;
  std::optional<double> updated_at;
  // std::map keeps tags sorted by key; an absent tags member and an empty object stay distinct.
  std::optional<StringMap> tags;
};

// The short form a listing carries; its state is the kind of string classify_image_state reads.
struct ZizorirImageSummaryWire {
  std::string image_arn;
  std::string name;
  std::string state;
};

// Every List*ResponseWire has this same shape: the items of one answer plus an optional nextToken
// string.
struct ListImagesResponseWire {
  std::vector<ZizorirImageSummaryWire> items;
  std::optional<std::string> next_token;
};

// The nested {"uri": ...} object inside a version record.
struct CodeArtifact {
  std::string uri;
};

struct Resources {
  // Read from the key "minimumMemoryInMiB"; default-initialised to 0.
  std::uint32_t minimum_memory_in_mib = 0;
};

struct CpuConfiguration {
  std::string architecture;
};

// One image version: a listing item, and the whole answer of UpdateZizorirImageVersion.
struct ZizorirImageVersionSummaryWire {
  // Required members first, then the optional ones, in the same order as the record below lists
  // them.
  std::string base_image_arn;
  std::string build_role_arn;
  CodeArtifact code_artifact;
  std::string image_arn;
  std::string image_version;
  std::string state;
  std::string status;  // "ACTIVE" or "INACTIVE"
  double created_at = 0;
  std::optional<std::string> base_image_version;
  std::optional<std::string> description;
  // resources and cpu_configurations are lists of nested objects, each element read through its
  // own record.
  std::optional<std::vector<Resources>> resources;
  std::optional<std::vector<CpuConfiguration>> cpu_configurations;
  // Connector ARNs under the same egressNetworkConnectors key that check_connector_count names in
  // its error.
  std::optional<std::vector<std::string>> egress_network_connectors;
  std::optional<std::vector<std::string>> additional_os_capabilities;
  std::optional<StringMap> environment_variables;
  std::optional<double> updated_at;
  std::optional<std::string> state_reason;
  std::optional<StringMap> tags;
};

struct ListImageVersionsResponseWire {
  std::vector<ZizorirImageVersionSummaryWire> items;
  std::optional<std::string> next_token;
};

// build_label reads build_id, build_state and state_reason from this record.
struct ZizorirImageBuildSummaryWire {
  std::string image_arn;
  std::string image_version;
  std::string build_id;
  std::string build_state;
  std::string architecture;
  std::string chipset;
  std::string chipset_generation;
  double created_at = 0;
  // When present, build_label adds it in parentheses after the state.
  std::optional<std::string> state_reason;
};

struct ListImageBuildsResponseWire {
  std::vector<ZizorirImageBuildSummaryWire> items;
  std::optional<std::string> next_token;
};

struct SnapshotBuild {
  // Byte counts as unsigned 64-bit integers, each optional on its own.
  std::optional<std::uint64_t> memory_snapshot_size_in_bytes;
  std::optional<std::uint64_t> code_install_size_in_bytes;
  std::optional<std::uint64_t> disk_snapshot_size_in_bytes;
};

// The answer of GetZizorirImageBuild: the build summary's members, then its snapshot sizes.
struct GetImageBuildResponseWire {
  // Flat rather than nesting ZizorirImageBuildSummaryWire: the summary's keys sit beside
  // snapshotBuild at the top level of one object.
  std::string image_arn;
  std::string image_version;
  std::string build_id;
  std::string build_state;
  std::string architecture;
  std::string chipset;
  std::string chipset_generation;
  double created_at = 0;
  std::optional<std::string> state_reason;
  // A nested object, read through SnapshotBuild's record.
  std::optional<SnapshotBuild> snapshot_build;
};

// A managed image carries only its ARN and times, with no name or state.
struct ManagedZizorirImageSummaryWire {
  std::string image_arn;
  double created_at = 0;
  std::optional<double> updated_at;
};

struct ListManagedImagesResponseWire {
  std::vector<ManagedZizorirImageSummaryWire> items;
  std::optional<std::string> next_token;
};

struct ManagedZizorirImageVersionWire {
  std::string image_arn;
  std::string image_version;
  double created_at = 0;
  std::optional<double> updated_at;
};

struct ListManagedVersionsResponseWire {
  std::vector<ManagedZizorirImageVersionWire> items;
  std::optional<std::string> next_token;
};

struct CreateZizorirImageResponseWire {
  std::string image_arn;
  std::string name;
  std::string state;
  std::string image_version;
};

struct DeleteImageResponseWire {
  // Keyed imageIdentifier rather than imageArn, the key this answer uses.
  std::string image_identifier;
  std::string state;
};

}  // namespace zz::control

namespace zz::json {

// Specialises json::RecordShape for a control type: R lets each member() name its field by
// pointer, and name is the type's spelling through #Type; the macro is undefined after the last
// record.
#define ZZ_CONTROL_RECORD(Type, ...)                                \
  template <>                                                       \
  struct RecordShape<zz::control::Type> {                           \
    using R = zz::control::Type;                                    \
    static constexpr std::string_view name = #Type;                 \
    static constexpr auto members = std::make_tuple(__VA_ARGS__);   \
  };

// Each record pairs a JSON key in camelCase with the field it fills, in struct order; keys must
// match the service's spelling exactly, e.g. "minimumMemoryInMiB" with a capital B.
ZZ_CONTROL_RECORD(GetZizorirImageResponseWire, member("imageArn", &R::image_arn),
                  member("name", &R::name), member("state", &R::state),
                  member("latestActiveImageVersion", &R::latest_active_image_version),
                  member("latestFailedImageVersion", &R::latest_failed_image_version),
                  member("createdAt", &R::created_at), member("updatedAt", &R::updated_at),
                  member("tags", &R::tags))
ZZ_CONTROL_RECORD(ZizorirImageSummaryWire, member("imageArn", &R::image_arn),
                  member("name", &R::name), member("state", &R::state))
ZZ_CONTROL_RECORD(ListImagesResponseWire, member("items", &R::items),
                  member("nextToken", &R::next_token))
ZZ_CONTROL_RECORD(CodeArtifact, member("uri", &R::uri))
ZZ_CONTROL_RECORD(Resources, member("minimumMemoryInMiB", &R::minimum_memory_in_mib))
ZZ_CONTROL_RECORD(CpuConfiguration, member("architecture", &R::architecture))
ZZ_CONTROL_RECORD(ZizorirImageVersionSummaryWire, member("baseImageArn", &R::base_image_arn),
                  member("buildRoleArn", &R::build_role_arn),
                  member("codeArtifact", &R::code_artifact), member("imageArn", &R::image_arn),
                  member("imageVersion", &R::image_version), member("state", &R::state),
                  member("status", &R::status), member("createdAt", &R::created_at),
                  member("baseImageVersion", &R::base_image_version),
                  member("description", &R::description), member("resources", &R::resources),
                  member("cpuConfigurations", &R::cpu_configurations),
                  member("egressNetworkConnectors", &R::egress_network_connectors),
                  member("additionalOsCapabilities", &R::additional_os_capabilities),
                  member("environmentVariables", &R::environment_variables),
                  member("updatedAt", &R::updated_at), member("stateReason", &R::state_reason),
                  member("tags", &R::tags))
ZZ_CONTROL_RECORD(ListImageVersionsResponseWire, member("items", &R::items),
                  member("nextToken", &R::next_token))
ZZ_CONTROL_RECORD(ZizorirImageBuildSummaryWire, member("imageArn", &R::image_arn),
                  member("imageVersion", &R::image_version), member("buildId", &R::build_id),
                  member("buildState", &R::build_state), member("architecture", &R::architecture),
                  member("chipset", &R::chipset),
                  member("chipsetGeneration", &R::chipset_generation),
                  member("createdAt", &R::created_at), member("stateReason", &R::state_reason))
ZZ_CONTROL_RECORD(ListImageBuildsResponseWire, member("items", &R::items),
                  member("nextToken", &R::next_token))
ZZ_CONTROL_RECORD(SnapshotBuild,
                  member("memorySnapshotSizeInBytes", &R::memory_snapshot_size_in_bytes),
                  member("codeInstallSizeInBytes", &R::code_install_size_in_bytes),
                  member("diskSnapshotSizeInBytes", &R::disk_snapshot_size_in_bytes))
ZZ_CONTROL_RECORD(GetImageBuildResponseWire, member("imageArn", &R::image_arn),
                  member("imageVersion", &R::image_version), member("buildId", &R::build_id),
                  member("buildState", &R::build_state), member("architecture", &R::architecture),
                  member("chipset", &R::chipset),
                  member("chipsetGeneration", &R::chipset_generation),
                  member("createdAt", &R::created_at), member("stateReason", &R::state_reason),
                  member("snapshotBuild", &R::snapshot_build))
ZZ_CONTROL_RECORD(ManagedZizorirImageSummaryWire, member("imageArn", &R::image_arn),
                  member("createdAt", &R::created_at), member("updatedAt", &R::updated_at))
ZZ_CONTROL_RECORD(ListManagedImagesResponseWire, member("items", &R::items),
                  member("nextToken", &R::next_token))
ZZ_CONTROL_RECORD(ManagedZizorirImageVersionWire, member("imageArn", &R::image_arn),
                  member("imageVersion", &R::image_version), member("createdAt", &R::created_at),
                  member("updatedAt", &R::updated_at))
ZZ_CONTROL_RECORD(ListManagedVersionsResponseWire, member("items", &R::items),
                  member("nextToken", &R::next_token))
ZZ_CONTROL_RECORD(CreateZizorirImageResponseWire, member("imageArn", &R::image_arn),
                  member("name", &R::name), member("state", &R::state),
                  member("imageVersion", &R::image_version))
ZZ_CONTROL_RECORD(DeleteImageResponseWire, member("imageIdentifier", &R::image_identifier),
                  member("state", &R::state))

#undef ZZ_CONTROL_RECORD

}  // namespace zz::json
