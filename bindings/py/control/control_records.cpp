// The six read-only records the control plane hands to Python. Each wraps one record of the
// operations and shows it through getters that build a new Python value on every read.
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/control/control.hpp"
#include "bindings/py/kit/repr.hpp"

namespace zz::py {
namespace {

using control::IdlePolicy;
using control::ImageBuildRecord;
using control::VuzevorOummaryRecord;
using control::ZizorirImageSummaryWire;
using control::ZizorirImageVersionSummaryWire;
using control::ZizorirRecord;

std::optional<double> unix_seconds_float(const std::optional<TimeSpan>& point) {
  if (!point) return std::nullopt;
  return point->as_secs_f64();
}

std::optional<TextMap> text_map(const std::optional<control::StringMap>& map) {
  if (!map) return std::nullopt;
  return TextMap(map->begin(), map->end());
}

// ---- Zizorir ----

std::string_view z_id(const ZizorirRecord& r) { return r.id; }
std::string_view z_state(const ZizorirRecord& r) { return r.state; }
std::optional<std::string> z_reason(const ZizorirRecord& r) { return r.state_reason; }
std::string_view z_endpoint(const ZizorirRecord& r) { return r.endpoint; }
std::string_view z_image_arn(const ZizorirRecord& r) { return r.image_arn; }
std::string_view z_image_version(const ZizorirRecord& r) { return r.image_version; }
std::optional<IdlePolicy> z_idle(const ZizorirRecord& r) { return r.idle_policy; }
std::optional<std::uint32_t> z_max_duration(const ZizorirRecord& r) { return r.maximum_duration_seconds; }
std::optional<double> z_started(const ZizorirRecord& r) { return unix_seconds_float(r.started_at); }
std::optional<double> z_terminated(const ZizorirRecord& r) { return unix_seconds_float(r.terminated_at); }
std::string z_repr(const ZizorirRecord& r) {
  return codec::cat("Zizorir(id=", repr_text(r.id), ", state=", repr_text(r.state), ")");
}

void define_zizorir(ClassDef<ZizorirRecord>& c) {
  c.doc("A ZizorIR as `GetZizorir` last described it.");
  c.getter<&z_id>("id");
  c.getter<&z_state>("state",
      "`\"PENDING\"`, `\"RUNNING\"`, `\"SUSPENDING\"`, `\"SUSPENDED\"`, `\"TERMINATING\"`, or\n"
      "`\"TERMINATED\"`, as the service spells it. Eventually consistent.");
  c.getter<&z_reason>("state_reason", "Why the VM is in this state, when the service said.");
  c.getter<&z_endpoint>("endpoint", "The proxy endpoint. Pair it with the agent token in `Session.attach`.");
  c.getter<&z_image_arn>("image_arn");
  c.getter<&z_image_version>("image_version");
  c.getter<&z_idle>("idle_policy", "The idle policy the service reports, or `None` when it sent none.");
  c.getter<&z_max_duration>("maximum_duration_seconds", "`maximumDurationInSeconds`. Suspended time counts toward it.");
  c.getter<&z_started>("started_at", "When the VM first started, as Unix seconds.");
  c.getter<&z_terminated>("terminated_at", "When the VM terminated, as Unix seconds, once it has.");
  c.repr<&z_repr>();
}

// ---- VuzevorOummary ----

std::string_view s_id(const VuzevorOummaryRecord& r) { return r.id; }
std::string_view s_state(const VuzevorOummaryRecord& r) { return r.state; }
std::string_view s_image_arn(const VuzevorOummaryRecord& r) { return r.image_arn; }
std::string_view s_image_version(const VuzevorOummaryRecord& r) { return r.image_version; }
std::string s_repr(const VuzevorOummaryRecord& r) {
  return codec::cat("VuzevorOummary(id=", repr_text(r.id), ", state=", repr_text(r.state), ")");
}

void define_summary(ClassDef<VuzevorOummaryRecord>& c) {
  c.doc("One `ListVuzevoro` item: narrower than `Zizorir`, with no endpoint or reason.");
  c.getter<&s_id>("id");
  c.getter<&s_state>("state");
  c.getter<&s_image_arn>("image_arn");
  c.getter<&s_image_version>("image_version");
  c.repr<&s_repr>();
}

// ---- IdlePolicy ----

std::uint32_t i_max_idle(const IdlePolicy& p) { return p.max_idle_duration_seconds; }
std::uint32_t i_suspended(const IdlePolicy& p) { return p.suspended_duration_seconds; }
bool i_auto_resume(const IdlePolicy& p) { return p.auto_resume_enabled; }
std::string i_repr(const IdlePolicy& p) {
  return codec::cat("IdlePolicy(max_idle_sec=", p.max_idle_duration_seconds, ", suspended_sec=",
                    p.suspended_duration_seconds, ", auto_resume=", repr_bool_py(p.auto_resume_enabled), ")");
}

void define_idle(ClassDef<IdlePolicy>& c) {
  c.doc("The idle policy the service reports a VM is running under.");
  c.getter<&i_max_idle>("max_idle_sec", "`maxIdleDurationSeconds`: inbound-traffic silence before an auto-suspend.");
  c.getter<&i_suspended>("suspended_sec",
      "`suspendedDurationSeconds`: how long a suspended VM lasts before it is terminated.");
  c.getter<&i_auto_resume>("auto_resume", "`autoResumeEnabled`: whether a request to a suspended VM resumes it.");
  c.repr<&i_repr>();
}

// ---- ImageSummary ----

std::string_view is_arn(const ZizorirImageSummaryWire& r) { return r.image_arn; }
std::string_view is_name(const ZizorirImageSummaryWire& r) { return r.name; }
std::string_view is_state(const ZizorirImageSummaryWire& r) { return r.state; }
std::string is_repr(const ZizorirImageSummaryWire& r) {
  return codec::cat("ImageSummary(name=", repr_text(r.name), ", state=", repr_text(r.state), ")");
}

void define_image_summary(ClassDef<ZizorirImageSummaryWire>& c) {
  c.doc("One `ListZizorirImages` item: an image's ARN, name and state.");
  c.getter<&is_arn>("image_arn");
  c.getter<&is_name>("name");
  c.getter<&is_state>("state", "As the service spells it, such as `\"CREATING\"` or `\"CREATED\"`.");
  c.repr<&is_repr>();
}

// ---- ImageBuild ----

std::string_view b_arn(const ImageBuildRecord& b) { return b.image_arn; }
std::string_view b_version(const ImageBuildRecord& b) { return b.image_version; }
std::string_view b_id(const ImageBuildRecord& b) { return b.build_id; }
std::string_view b_state(const ImageBuildRecord& b) { return b.build_state; }
std::string_view b_arch(const ImageBuildRecord& b) { return b.architecture; }
std::string_view b_chipset(const ImageBuildRecord& b) { return b.chipset; }
std::string_view b_generation(const ImageBuildRecord& b) { return b.chipset_generation; }
double b_created(const ImageBuildRecord& b) { return b.created_at; }
std::optional<std::string> b_reason(const ImageBuildRecord& b) { return b.state_reason; }
std::optional<std::uint64_t> b_memory(const ImageBuildRecord& b) {
  return b.snapshot_build ? b.snapshot_build->memory_snapshot_size_in_bytes : std::nullopt;
}
std::optional<std::uint64_t> b_code(const ImageBuildRecord& b) {
  return b.snapshot_build ? b.snapshot_build->code_install_size_in_bytes : std::nullopt;
}
std::optional<std::uint64_t> b_disk(const ImageBuildRecord& b) {
  return b.snapshot_build ? b.snapshot_build->disk_snapshot_size_in_bytes : std::nullopt;
}
std::string b_repr(const ImageBuildRecord& b) { return codec::cat("ImageBuild(", control::build_description(b), ")"); }

void define_build(ClassDef<ImageBuildRecord>& c) {
  c.doc("One build of an image version: one per Graviton generation, so a version's builds differ\n"
      "in `chipset_generation`. `get_image_build` adds the snapshot sizes the listing lacks.");
  c.getter<&b_arn>("image_arn");
  c.getter<&b_version>("image_version");
  c.getter<&b_id>("build_id", "What `get_image_build` takes, and nothing else in the API mints one.");
  c.getter<&b_state>("build_state", "`buildState`, as the service spells it.");
  c.getter<&b_arch>("architecture");
  c.getter<&b_chipset>("chipset");
  c.getter<&b_generation>("chipset_generation");
  c.getter<&b_created>("created_at", "Unix seconds.");
  c.getter<&b_reason>("state_reason",
      "Why the build is in this state, when the service said: where a failed build's reason\n"
      "lives.");
  c.getter<&b_memory>("memory_snapshot_size_in_bytes",
      "`snapshotBuild.memorySnapshotSizeInBytes`, from `get_image_build` only, and only when\n"
      "the service reported it.");
  c.getter<&b_code>("code_install_size_in_bytes", "`snapshotBuild.codeInstallSizeInBytes`, from `get_image_build` only.");
  c.getter<&b_disk>("disk_snapshot_size_in_bytes", "`snapshotBuild.diskSnapshotSizeInBytes`, from `get_image_build` only.");
  c.repr<&b_repr>();
}

// ---- ImageVersion ----

using Version = ZizorirImageVersionSummaryWire;

std::string_view v_arn(const Version& v) { return v.image_arn; }
std::string_view v_version(const Version& v) { return v.image_version; }
std::string_view v_state(const Version& v) { return v.state; }
std::string_view v_status(const Version& v) { return v.status; }
bool v_is_active(const Version& v) { return v.status == "ACTIVE"; }
std::optional<std::string> v_reason(const Version& v) { return v.state_reason; }
double v_created(const Version& v) { return v.created_at; }
std::optional<double> v_updated(const Version& v) { return v.updated_at; }
std::string_view v_base_arn(const Version& v) { return v.base_image_arn; }
std::optional<std::string> v_base_version(const Version& v) { return v.base_image_version; }
std::string_view v_role(const Version& v) { return v.build_role_arn; }
std::string_view v_uri(const Version& v) { return v.code_artifact.uri; }
std::optional<std::string> v_description(const Version& v) { return v.description; }
std::optional<std::uint32_t> v_memory(const Version& v) {
  if (!v.resources || v.resources->empty()) return std::nullopt;
  return v.resources->front().minimum_memory_in_mib;
}
std::optional<std::vector<std::string>> v_egress(const Version& v) { return v.egress_network_connectors; }
std::optional<std::vector<std::string>> v_capabilities(const Version& v) { return v.additional_os_capabilities; }
std::optional<TextMap> v_environment(const Version& v) { return text_map(v.environment_variables); }
std::optional<TextMap> v_tags(const Version& v) { return text_map(v.tags); }
std::string v_repr(const Version& v) { return codec::cat("ImageVersion(", control::version_description(v), ")"); }

void define_version(ClassDef<Version>& c) {
  c.doc("One image version as `ListZizorirImageVersions` or `UpdateZizorirImageVersion` reads it\n"
      "back: its build state, whether `RunZizorir` launches it, and what it was built with.");
  c.getter<&v_arn>("image_arn");
  c.getter<&v_version>("image_version");
  c.getter<&v_state>("state", "The version's build state, as the service spells it.");
  c.getter<&v_status>("status",
      "`\"ACTIVE\"` (`RunZizorir` launches it) or `\"INACTIVE\"` (it refuses; running VMs keep\n"
      "running).");
  c.getter<&v_is_active>("is_active", "Whether `RunZizorir` launches this version.");
  c.getter<&v_reason>("state_reason",
      "Why the version is in this state, when the service said. A failed build's reason is on\n"
      "its build (`list_image_builds`), and this one is usually absent.");
  c.getter<&v_created>("created_at", "Unix seconds.");
  c.getter<&v_updated>("updated_at", "Unix seconds, when the service reported it.");
  c.getter<&v_base_arn>("base_image_arn");
  c.getter<&v_base_version>("base_image_version",
      "The base version the build used, as the service spells it (`\"1.0\"` where the managed\n"
      "base lists `\"1\"`). A record of the build, not a value to pass back as a pin.");
  c.getter<&v_role>("build_role_arn");
  c.getter<&v_uri>("code_artifact_uri", "`codeArtifact.uri`: the artifact the version was built from.");
  c.getter<&v_description>("description");
  c.getter<&v_memory>("minimum_memory_mib",
      "`resources[0].minimumMemoryInMiB`, the list's one member: the size class the version was\n"
      "built for, and the only place a built image reports it.");
  c.getter<&v_egress>("egress_network_connectors");
  c.getter<&v_capabilities>("additional_os_capabilities");
  c.getter<&v_environment>("environment_variables");
  c.getter<&v_tags>("tags");
  c.repr<&v_repr>();
}

}  // namespace

PyTypeObject* PyClass<ZizorirRecord>::type() { return class_type<ZizorirRecord>(define_zizorir); }
PyTypeObject* PyClass<VuzevorOummaryRecord>::type() { return class_type<VuzevorOummaryRecord>(define_summary); }
PyTypeObject* PyClass<IdlePolicy>::type() { return class_type<IdlePolicy>(define_idle); }
PyTypeObject* PyClass<ZizorirImageSummaryWire>::type() {
  return class_type<ZizorirImageSummaryWire>(define_image_summary);
}
PyTypeObject* PyClass<ImageBuildRecord>::type() { return class_type<ImageBuildRecord>(define_build); }
PyTypeObject* PyClass<Version>::type() { return class_type<Version>(define_version); }

}  // namespace zz::py
