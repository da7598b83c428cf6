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

// ---- Zizorir ----

std::string z_repr(const ZizorirRecord& r) {
  // Shows only id and state, so two records of one VM look the same in a repr even when their
  // other fields differ.
  return codec::cat("Zizorir(id=", repr_text(r.id), ", state=", repr_text(r.state), ")");
}

// Each getter binds a `ZizorirRecord` member pointer under its Python name. No constructor is
// defined here, so Python code gets these records from the control-plane calls.
ZZ_DEFINITION void define_zizorir(ClassDef<ZizorirRecord>& c) {
  using R = ZizorirRecord;
  c.doc("A ZizorIR as `GetZizorir` last described it.");
  c.getter<&R::id>("id");
  // The state is passed through as the service's text, so a spelling the docstring does not list
  // still reaches Python unchanged.
  c.getter<&R::state>("state",
      "`\"PENDING\"`, `\"RUNNING\"`, `\"SUSPENDING\"`, `\"SUSPENDED\"`, `\"TERMINATING\"`, or\n"
      "`\"TERMINATED\"`, as the service spells it. Eventually consistent.");
  c.getter<&R::state_reason>("state_reason", "Why the VM is in this state, when the service said.");
  c.getter<&R::endpoint>("endpoint", "The proxy endpoint. Pair it with the agent token in `Session.attach`.");
  c.getter<&R::image_arn>("image_arn");
  c.getter<&R::image_version>("image_version");
  // The nested policy reaches Python as an `IdlePolicy` object, the type `define_idle` builds
  // below.
  c.getter<&R::idle_policy>("idle_policy", "The idle policy the service reports, or `None` when it sent none.");
  c.getter<&R::maximum_duration_seconds>("maximum_duration_seconds",
      "`maximumDurationInSeconds`. Suspended time counts toward it.");
  c.getter<&R::started_at>("started_at", "When the VM first started, as Unix seconds.");
  c.getter<&R::terminated_at>("terminated_at", "When the VM terminated, as Unix seconds, once it has.");
  c.repr<&z_repr>();
}

// ---- VuzevorOummary ----

std::string summary_repr(const VuzevorOummaryRecord& r) {
  // Uses the same id-and-state shape as the `Zizorir` repr but under its own type name, so a list
  // item and a full record differ only by that name in output.
  return codec::cat("VuzevorOummary(id=", repr_text(r.id), ", state=", repr_text(r.state), ")");
}

// Binds four fields, a subset of those `Zizorir` exposes, and gives none of them a docstring of
// its own.
ZZ_DEFINITION void define_summary(ClassDef<VuzevorOummaryRecord>& c) {
  using R = VuzevorOummaryRecord;
  c.doc("One `ListVuzevoro` item: narrower than `Zizorir`, with no endpoint or reason.");
  c.getter<&R::id>("id");
  c.getter<&R::state>("state");
  c.getter<&R::image_arn>("image_arn");
  c.getter<&R::image_version>("image_version");
  c.repr<&summary_repr>();
}

// ---- IdlePolicy ----

std::string i_repr(const IdlePolicy& p) {
  // The keys use the Python getter names, not the service's field names, so the repr matches what
  // a caller types. The two durations are written as numbers with no quoting.
  return codec::cat("IdlePolicy(max_idle_sec=", p.max_idle_duration_seconds, ", suspended_sec=",
                    p.suspended_duration_seconds, ", auto_resume=", repr_bool_py(p.auto_resume_enabled), ")");
}

ZZ_DEFINITION void define_idle(ClassDef<IdlePolicy>& c) {
  using R = IdlePolicy;
  c.doc("The idle policy the service reports a VM is running under.");
  // The Python names shorten the member names, and the service's spelling appears only in each
  // docstring.
  c.getter<&R::max_idle_duration_seconds>("max_idle_sec",
      "`maxIdleDurationSeconds`: inbound-traffic silence before an auto-suspend.");
  c.getter<&R::suspended_duration_seconds>("suspended_sec",
      "`suspendedDurationSeconds`: how long a suspended VM lasts before it is terminated.");
  c.getter<&R::auto_resume_enabled>("auto_resume",
      "`autoResumeEnabled`: whether a request to a suspended VM resumes it.");
  c.repr<&i_repr>();
}

// ---- ImageSummary ----

std::string is_repr(const ZizorirImageSummaryWire& r) {
  // Shows the name rather than `image_arn` to keep the repr short; the ARN is still available from
  // its getter.
  return codec::cat("ImageSummary(name=", repr_text(r.name), ", state=", repr_text(r.state), ")");
}

ZZ_DEFINITION void define_image_summary(ClassDef<ZizorirImageSummaryWire>& c) {
  using R = ZizorirImageSummaryWire;
  c.doc("One `ListZizorirImages` item: an image's ARN, name and state.");
  c.getter<&R::image_arn>("image_arn");
  c.getter<&R::name>("name");
  c.getter<&R::state>("state", "As the service spells it, such as `\"CREATING\"` or `\"CREATED\"`.");
  c.repr<&is_repr>();
}

// ---- ImageBuild ----

std::string b_repr(const ImageBuildRecord& b) { return codec::cat("ImageBuild(", control::build_description(b), ")"); }

// The repr delegates to `control::build_description`, so the text inside `ImageBuild(...)` follows
// that function rather than the getters listed here.
ZZ_DEFINITION void define_build(ClassDef<ImageBuildRecord>& c) {
  using R = ImageBuildRecord;
  c.doc("One build of an image version: one per Graviton generation, so a version's builds differ\n"
      "in `chipset_generation`. `get_image_build` adds the snapshot sizes the listing lacks.");
  c.getter<&R::image_arn>("image_arn");
  c.getter<&R::image_version>("image_version");
  c.getter<&R::build_id>("build_id", "What `get_image_build` takes, and nothing else in the API mints one.");
  c.getter<&R::build_state>("build_state", "`buildState`, as the service spells it.");
  c.getter<&R::architecture>("architecture");
  c.getter<&R::chipset>("chipset");
  c.getter<&R::chipset_generation>("chipset_generation");
  c.getter<&R::created_at>("created_at", "Unix seconds.");
  c.getter<&R::state_reason>("state_reason",
      "Why the build is in this state, when the service said: where a failed build's reason\n"
      "lives.");
  // A two-step getter: it reads `snapshot_build` on the record and then the named `SnapshotBuild`
  // member. All three size getters share that one nested field.
  c.getter<&R::snapshot_build, &control::SnapshotBuild::memory_snapshot_size_in_bytes>("memory_snapshot_size_in_bytes",
      "`snapshotBuild.memorySnapshotSizeInBytes`, from `get_image_build` only, and only when\n"
      "the service reported it.");
  c.getter<&R::snapshot_build, &control::SnapshotBuild::code_install_size_in_bytes>(
      "code_install_size_in_bytes", "`snapshotBuild.codeInstallSizeInBytes`, from `get_image_build` only.");
  c.getter<&R::snapshot_build, &control::SnapshotBuild::disk_snapshot_size_in_bytes>(
      "disk_snapshot_size_in_bytes", "`snapshotBuild.diskSnapshotSizeInBytes`, from `get_image_build` only.");
  c.repr<&b_repr>();
}

// ---- ImageVersion ----

using Version = ZizorirImageVersionSummaryWire;

// An exact, case-sensitive match, so any other status reads False, including `INACTIVE`, a
// lowercase `active` or an empty string.
bool v_is_active(const Version& v) { return v.status == "ACTIVE"; }
std::optional<std::uint32_t> v_memory(const Version& v) {
  // Returns None when `resources` is absent or empty.
  if (!v.resources || v.resources->empty()) return std::nullopt;
  // Otherwise only the first entry counts: with entries of 2048 and 4096 MiB the result is 2048
  // and the rest are ignored.
  return v.resources->front().minimum_memory_in_mib;
}
// Delegates to `control::version_description`, in the same way the `ImageBuild` repr uses
// `build_description`.
std::string v_repr(const Version& v) { return codec::cat("ImageVersion(", control::version_description(v), ")"); }

// Unlike the other records, two of these getters compute their values (`is_active`,
// `minimum_memory_mib`) with the free functions above instead of reading a member.
ZZ_DEFINITION void define_version(ClassDef<Version>& c) {
  using R = Version;
  c.doc("One image version as `ListZizorirImageVersions` or `UpdateZizorirImageVersion` reads it\n"
      "back: its build state, whether `RunZizorir` launches it, and what it was built with.");
  c.getter<&R::image_arn>("image_arn");
  c.getter<&R::image_version>("image_version");
  c.getter<&R::state>("state", "The version's build state, as the service spells it.");
  c.getter<&R::status>("status",
      "`\"ACTIVE\"` (`RunZizorir` launches it) or `\"INACTIVE\"` (it refuses; running VMs keep\n"
      "running).");
  c.getter<&v_is_active>("is_active", "Whether `RunZizorir` launches this version.");
  c.getter<&R::state_reason>("state_reason",
      "Why the version is in this state, when the service said. A failed build's reason is on\n"
      "its build (`list_image_builds`), and this one is usually absent.");
  c.getter<&R::created_at>("created_at", "Unix seconds.");
  c.getter<&R::updated_at>("updated_at", "Unix seconds, when the service reported it.");
  c.getter<&R::base_image_arn>("base_image_arn");
  c.getter<&R::base_image_version>("base_image_version",
      "The base version the build used, as the service spells it (`\"1.0\"` where the managed\n"
      "base lists `\"1\"`). A record of the build, not a value to pass back as a pin.");
  c.getter<&R::build_role_arn>("build_role_arn");
  // Reaches through `code_artifact` to its `uri`, the same two-step form as the snapshot sizes on
  // `ImageBuild`.
  c.getter<&R::code_artifact, &control::CodeArtifact::uri>("code_artifact_uri",
      "`codeArtifact.uri`: the artifact the version was built from.");
  c.getter<&R::description>("description");
  c.getter<&v_memory>("minimum_memory_mib",
      "`resources[0].minimumMemoryInMiB`, the list's one member: the size class the version was\n"
      "built for, and the only place a built image reports it.");
  // These four collection members are exposed as converted values, with no docstrings of their
  // own.
  c.getter<&R::egress_network_connectors>("egress_network_connectors");
  c.getter<&R::additional_os_capabilities>("additional_os_capabilities");
  c.getter<&R::environment_variables>("environment_variables");
  c.getter<&R::tags>("tags");
  c.repr<&v_repr>();
}

}  // namespace

// Each specialization builds one record's Python type from its define function. The
// specializations exist because `control.hpp` declares each record with `ZZ_PY_CLASS`.
PyTypeObject* PyClass<ZizorirRecord>::make_type() { return class_type<ZizorirRecord>(define_zizorir); }
PyTypeObject* PyClass<VuzevorOummaryRecord>::make_type() { return class_type<VuzevorOummaryRecord>(define_summary); }
PyTypeObject* PyClass<IdlePolicy>::make_type() { return class_type<IdlePolicy>(define_idle); }
PyTypeObject* PyClass<ZizorirImageSummaryWire>::make_type() {
  return class_type<ZizorirImageSummaryWire>(define_image_summary);
}
PyTypeObject* PyClass<ImageBuildRecord>::make_type() { return class_type<ImageBuildRecord>(define_build); }
// `Version` is the local alias for `ZizorirImageVersionSummaryWire`, so this builds the
// `ImageVersion` type.
PyTypeObject* PyClass<Version>::make_type() { return class_type<Version>(define_version); }

}  // namespace zz::py
