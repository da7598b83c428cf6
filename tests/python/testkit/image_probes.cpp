// Build-input probes: each runs the core operation the sandbox's methods will run, on the caller's
// thread, and hands back plain Python values.
#include "tests/python/testkit/image_probes.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "bindings/py/cost/cost.hpp"
#include "components/app/images/artifact.hpp"
#include "components/app/images/image_names.hpp"
#include "components/app/images/validate_request.hpp"
#include "components/edges/images/build_context.hpp"
#include "components/edges/images/project_files.hpp"
#include "platform/glob/ignore_matcher.hpp"

namespace zz::py {
namespace {

using Path = std::optional<std::filesystem::path>;

// Copies the view into a new Python bytes object, with the size cast to Py_ssize_t.
Ref py_bytes_of(std::string_view s) {
  return Ref::check(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// PyList_Append takes its own reference to each item, so the Refs in items can drop theirs when
// the vector goes. On a failed append, PythonError is thrown with Python's error already set.
Ref list_of(std::vector<Ref> items) {
  Ref list = Ref::check(PyList_New(0));
  for (Ref& item : items) {
    if (PyList_Append(list.get(), item.get()) < 0) throw PythonError{};
  }
  return list;
}

// ([(name, data, mode), ...], [warning, ...], (manifest, lockfile) or None), or the refusal.
Result<Ref> collect_context(Path context_dir, Path project_dir, std::optional<std::uint64_t> ceiling) {
  // Leaving out the ceiling gives images::kContextCeiling. A refusal from the collection returns
  // as the probe's error before any Python object is built.
  auto inputs = images::collect_build_context(context_dir, project_dir, ceiling.value_or(images::kContextCeiling));
  if (!inputs) return fail(std::move(inputs).error());
  std::vector<Ref> entries;
  // With no context collected, the result's first slot is an empty list and its warnings slot is
  // None, not an empty list.
  Ref warnings = Ref::borrow(Py_None);
  if (inputs->context) {
    for (const ContextEntry& e : inputs->context->entries) {
      entries.push_back(Ref::check(Py_BuildValue("(s#NI)", e.name.data(), static_cast<Py_ssize_t>(e.name.size()),
                                                 py_bytes_of(e.data).release(), e.mode)));
    }
    warnings = Ref::steal(to_py(inputs->context->warnings));
  }
  Ref project = Ref::borrow(Py_None);
  if (inputs->project_files) {
    project = Ref::check(Py_BuildValue("(NN)", py_bytes_of(inputs->project_files->manifest).release(),
                                       py_bytes_of(inputs->project_files->lockfile).release()));
  }
  // Every N steals, so all three Refs are released into the tuple, and none is decremented again.
  return Ref::check(Py_BuildValue("(NNN)", list_of(std::move(entries)).release(), warnings.release(), project.release()));
}

// (digest, artifact, warnings) of a context and project directory: what the ensure flow prepares,
// each file read once as it is packed.
Result<Ref> pack_context(BytesView binary, std::string dockerfile, Path context_dir, Path project_dir,
                         std::optional<std::uint32_t> threads) {
  // WhenPacked defers reading file contents until packing, so each file is read once.
  auto inputs = images::collect_build_context(context_dir, project_dir, images::kContextCeiling,
                                              images::ContentReading::WhenPacked);
  if (!inputs) return fail(std::move(inputs).error());
  std::vector<std::string> warnings;
  // The warnings are copied first, because the context is moved into pack_artifact on the next
  // step and can't be read after.
  if (inputs->context) warnings = inputs->context->warnings;
  auto packed = images::pack_artifact(binary.data, dockerfile, inputs->project_files, std::move(inputs->context),
                                      threads.value_or(images::artifact_threads()));
  if (!packed) return fail(std::move(packed).error());
  // to_py(warnings) is passed under N, so the tuple takes ownership of that new reference.
  return Ref::check(Py_BuildValue("(s#NN)", packed->context_digest.data(),
                                  static_cast<Py_ssize_t>(packed->context_digest.size()),
                                  py_bytes_of(packed->zip).release(), to_py(warnings)));
}

// One decision per path, or the refusal of the ignore text as the walk reports it.
Result<std::vector<bool>> ignore_decisions(std::string ignore_text, std::vector<std::string> paths) {
  // A pattern text that can't be read is reported as an invalid-argument error, not as a decision.
  auto patterns = glob::read_ignore_patterns(ignore_text);
  if (!patterns) return fail(invalid_arg_error(patterns.error()));
  glob::IgnoreMatcher matcher(std::move(*patterns));
  std::vector<bool> out;
  out.reserve(paths.size());
  // One flag per input path, in input order. A repeated path gets a repeated flag.
  for (const std::string& p : paths) out.push_back(matcher.excluded(p));
  return out;
}

// Bundles the keywords with the project directory, which request_of checks before it builds the
// request.
struct RequestArgs {
  images::BuildImageKeywords keywords;
  Path project_dir;
};

// The dependency ecosystem check runs first. Its result is what build_request_from_kwargs
// receives, so a failing project never reaches the request.
Result<images::ImageBuildRequest> request_of(RequestArgs a) {
  auto project = images::check_dependency_ecosystem(a.project_dir);
  if (!project) return fail(std::move(project).error());
  return images::build_request_from_kwargs(std::move(a.keywords), std::move(*project));
}

std::optional<images::BaseImage> base_of(std::optional<std::vector<std::string>> base) {
  if (!base) return std::nullopt;
  // Resizing to three pads a short list with empty strings and drops extras: ["a"] gives {"a", "",
  // ""}, and ["a", "b", "c", "d"] keeps the first three.
  base->resize(3);
  return images::BaseImage{(*base)[0], (*base)[1], (*base)[2]};
}

// Sandbox.build_artifact's steps without the sandbox: the project check, the request, the artifact.
Result<Ref> build_artifact(std::string name, BytesView binary, std::string code_artifact_uri, std::string build_role_arn,
                           std::optional<std::vector<std::string>> base_image, std::optional<std::string> dockerfile,
                           Path project_dir, Defaulted<bool> inherit_workdir, std::optional<std::uint16_t> port) {
  RequestArgs a;
  a.keywords.name = std::move(name);
  a.keywords.binary = std::string(binary.data);
  a.keywords.code_artifact_uri = std::move(code_artifact_uri);
  a.keywords.build_role_arn = std::move(build_role_arn);
  a.keywords.base_image = base_of(std::move(base_image));
  a.keywords.dockerfile = std::move(dockerfile);
  a.keywords.inherit_workdir = inherit_workdir.value_or(false);
  a.project_dir = std::move(project_dir);
  auto request = request_of(std::move(a));
  if (!request) return fail(std::move(request).error());
  // Leaving out the port uses control::kDefaultDaemonPort. The port is an input to the artifact
  // build, so a different port can give different bytes.
  auto zip = images::build_artifact_for_request(port.value_or(control::kDefaultDaemonPort), *request);
  if (!zip) return fail(std::move(zip).error());
  return py_bytes_of(*zip);
}

// The hook timeouts given in seconds, refused as their constructors refuse them.
Status set_hook_timeouts(images::BuildImageKeywords& k, std::optional<std::uint32_t> run,
                         std::optional<std::uint32_t> build) {
  // Run is checked before build. A refused run timeout returns before build is looked at. A
  // refused build timeout returns with run_hook_timeout already written into k.
  if (run) {
    auto t = control::run_hook_timeout(*run);
    if (!t) return fail(std::move(t).error());
    k.run_hook_timeout = *t;
  }
  if (build) {
    auto t = control::build_hook_timeout(*build);
    if (!t) return fail(std::move(t).error());
    k.build_hook_timeout = *t;
  }
  return {};
}

std::optional<std::map<std::string, std::string>> tag_map(std::optional<TextMap> tags) {
  if (!tags) return std::nullopt;
  // Copying into std::map orders the tags by key.
  return std::map<std::string, std::string>(tags->begin(), tags->end());
}

// Sandbox.preflight's steps without the sandbox: the project check, the request and every check.
Status preflight(std::string name, BytesView binary, std::string code_artifact_uri, std::string build_role_arn,
                 std::optional<cost::SizeClass> size, std::optional<std::vector<std::string>> base_image,
                 std::optional<std::string> base_image_version, std::optional<std::string> dockerfile,
                 Path project_dir, Defaulted<bool> repair_guest_identity, Defaulted<bool> inherit_workdir,
                 std::optional<std::uint32_t> run_hook_timeout, std::optional<std::uint32_t> build_hook_timeout,
                 std::optional<TextMap> tags, std::optional<std::string> log_group,
                 std::optional<std::string> log_stream, std::optional<std::string> token_scope,
                 std::optional<std::string> region, std::optional<std::uint16_t> port) {
  RequestArgs a;
  auto& k = a.keywords;
  k.name = std::move(name);
  k.binary = std::string(binary.data);
  k.code_artifact_uri = std::move(code_artifact_uri);
  k.build_role_arn = std::move(build_role_arn);
  k.size = size;
  k.base_image = base_of(std::move(base_image));
  k.base_image_version = std::move(base_image_version);
  k.dockerfile = std::move(dockerfile);
  k.repair_guest_identity = repair_guest_identity.value_or(false);
  k.inherit_workdir = inherit_workdir.value_or(false);
  // The hook timeouts are checked before the project check and the request, so a bad timeout is
  // reported even when the project directory would also fail.
  if (auto s = set_hook_timeouts(k, run_hook_timeout, build_hook_timeout); !s) return s;
  k.tags = tag_map(std::move(tags));
  k.log_group = std::move(log_group);
  k.log_stream = std::move(log_stream);
  k.token_scope = std::move(token_scope);
  a.project_dir = std::move(project_dir);
  auto request = request_of(std::move(a));
  if (!request) return fail(std::move(request).error());
  // Leaving out the region uses "us-east-1", and leaving out the port uses
  // control::kDefaultDaemonPort. A Status with no error means every check passed.
  return images::validate_image_build(unlisted_region(region.value_or("us-east-1")),
                                      port.value_or(control::kDefaultDaemonPort), *request);
}

Result<std::string> context_digest(BytesView binary, std::string dockerfile, Path project_dir, Path context_dir) {
  // No ceiling is given here, so collect_build_context applies its own default.
  auto inputs = images::collect_build_context(context_dir, project_dir);
  if (!inputs) return fail(std::move(inputs).error());
  // A null context pointer tells the digest that no context directory was collected.
  return images::build_context_digest(binary.data, dockerfile, inputs->project_files,
                                      inputs->context ? &*inputs->context : nullptr);
}

Result<std::string> ensure_key(std::string digest, std::string base_name, std::optional<cost::SizeClass> size,
                               std::optional<std::string> base_image_version, Defaulted<bool> repair_guest_identity,
                               Defaulted<bool> inherit_workdir, std::optional<std::uint32_t> run_hook_timeout,
                               std::optional<std::uint32_t> build_hook_timeout, std::optional<std::string> log_group,
                               std::optional<std::string> log_stream, std::optional<TextMap> tags,
                               std::optional<std::string> token_scope, std::optional<std::string> build_role_arn) {
  images::BuildImageKeywords k;
  // A missing role ARN becomes an empty string, not an error.
  k.build_role_arn = build_role_arn.value_or("");
  // The base starts as the AL2023 base image with only its name replaced, so the other base fields
  // keep their defaults.
  k.base_image = images::base_image_al2023();
  k.base_image->name = std::move(base_name);
  k.size = size;
  k.base_image_version = std::move(base_image_version);
  k.repair_guest_identity = repair_guest_identity.value_or(false);
  k.inherit_workdir = inherit_workdir.value_or(false);
  if (auto s = set_hook_timeouts(k, run_hook_timeout, build_hook_timeout); !s) return fail(std::move(s).error());
  k.log_group = std::move(log_group);
  k.log_stream = std::move(log_stream);
  k.tags = tag_map(std::move(tags));
  k.token_scope = std::move(token_scope);
  // No project files are passed (nullopt), so the key depends only on the digest and these
  // keywords.
  return images::ensure_image_key(digest, images::build_request_from_kwargs(std::move(k), std::nullopt));
}

Result<std::string> image_name(std::string prefix, std::string key) { return images::image_name_from_prefix(prefix, key); }

}  // namespace

void register_image_probes(Registrar& r) {
  // In each signature, a bare "*" makes the following parameters keyword-only.
  r.add_function(function_def<&collect_context>("collect_context(context_dir=None, project_dir=None, ceiling=None)\n--\n\n"));
  r.add_function(function_def<&pack_context>(
      "pack_context(binary, dockerfile, context_dir=None, project_dir=None, threads=None)\n--\n\n"));
  r.add_function(function_def<&ignore_decisions>("ignore_decisions(ignore_text, paths)\n--\n\n"));
  r.add_function(function_def<&build_artifact>(
      "build_artifact(*, name, binary, code_artifact_uri, build_role_arn, base_image=None, dockerfile=None, "
      "project_dir=None, inherit_workdir=False, port=None)\n--\n\n"));
  r.add_function(function_def<&preflight>(
      "preflight(*, name, binary, code_artifact_uri, build_role_arn, size=None, base_image=None, "
      "base_image_version=None, dockerfile=None, project_dir=None, repair_guest_identity=False, "
      "inherit_workdir=False, run_hook_timeout=None, build_hook_timeout=None, tags=None, log_group=None, "
      "log_stream=None, token_scope=None, region=None, port=None)\n--\n\n"));
  r.add_function(function_def<&context_digest>(
      "context_digest(binary, dockerfile, project_dir=None, context_dir=None)\n--\n\n"));
  r.add_function(function_def<&ensure_key>(
      "ensure_key(digest, base_name, *, size=None, base_image_version=None, repair_guest_identity=False, "
      "inherit_workdir=False, run_hook_timeout=None, build_hook_timeout=None, log_group=None, log_stream=None, "
      "tags=None, token_scope=None, build_role_arn=None)\n--\n\n"));
  r.add_function(function_def<&image_name>("image_name(prefix, key)\n--\n\n"));
}

}  // namespace zz::py
