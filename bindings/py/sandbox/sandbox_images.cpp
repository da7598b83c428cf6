// The Sandbox's image methods: building from an uploaded artifact, ensuring a content-addressed
// image, listing a managed base's versions, and the two local steps before an upload (the
// artifact's bytes and every check the build would make). None consults the lifecycle: an image
// is built before the first launch on the sandbox that will launch it.
#include "bindings/py/sandbox/sandbox_images.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/args.hpp"
#include "bindings/py/cost/cost.hpp"
#include "bindings/py/images/image_classes.hpp"
#include "bindings/py/images/images.hpp"
#include "bindings/py/runtime.hpp"
#include "bindings/py/sandbox/sandbox_lock.hpp"
#include "components/app/images/artifact.hpp"
#include "components/app/images/validate_request.hpp"
#include "components/wiring/images/image_facades.hpp"

namespace zz::py {
namespace {

namespace asio = boost::asio;
using ByteVector = std::vector<std::uint8_t>;
using Path = std::optional<std::filesystem::path>;

// The executable's bytes are copied one for one into a `std::string`, with no encoding applied,
// because the request types hold the binary as text.
std::string sandbox_text_of(const ByteVector& b) { return std::string(b.begin(), b.end()); }

// Omitted tags stay None rather than becoming an empty map, so the request can tell "no tags
// given" from "an empty set of tags".
std::optional<std::map<std::string, std::string>> tag_map(std::optional<TextMap> tags) {
  if (!tags) return std::nullopt;
  return std::map<std::string, std::string>(tags->begin(), tags->end());
}

// `build_image`'s keywords as the request the build and the preflight both check: the project
// directory is read on the calling thread first, so its refusal comes before anything else.
images::ImageBuildRequest build_request_of(
    std::string name, const ByteVector& binary, std::string code_artifact_uri, std::string build_role_arn,
    std::optional<cost::SizeClass> size, std::optional<images::BaseImage> base_image,
    std::optional<std::string> base_image_version, std::optional<std::string> dockerfile, const Path& project_dir,
    bool repair_guest_identity, bool inherit_workdir, std::optional<control::RunHookTimeout> run_hook_timeout,
    std::optional<control::BuildHookTimeout> build_hook_timeout, std::optional<TextMap> tags,
    std::optional<std::string> log_group, std::optional<std::string> log_stream,
    std::optional<std::string> token_scope) {
  // The project directory is read on the calling thread, before any other keyword is looked at. A
  // missing or refused directory raises here, and no request is made.
  auto project = project_files_of(project_dir);
  if (!project) raise_error(std::move(project).error());
  images::BuildImageKeywords k;
  k.name = std::move(name);
  k.binary = sandbox_text_of(binary);
  k.code_artifact_uri = std::move(code_artifact_uri);
  k.build_role_arn = std::move(build_role_arn);
  k.size = size;
  k.base_image = std::move(base_image);
  k.base_image_version = std::move(base_image_version);
  k.dockerfile = std::move(dockerfile);
  k.repair_guest_identity = repair_guest_identity;
  k.inherit_workdir = inherit_workdir;
  k.run_hook_timeout = run_hook_timeout;
  k.build_hook_timeout = build_hook_timeout;
  k.tags = tag_map(std::move(tags));
  k.log_group = std::move(log_group);
  k.log_stream = std::move(log_stream);
  k.token_scope = std::move(token_scope);
  // Every field above is filled from a keyword. `build_request_from_kwargs` combines them with the
  // project files into the single request that `build_image`, `build_artifact` and `preflight` all
  // use.
  return images::build_request_from_kwargs(std::move(k), std::move(*project));
}

// The build runs on the shared cell. Its built-image value is then turned into the record type the
// Python `Image` class exposes.
asio::awaitable<Result<images::BuiltImage>> build_and_describe(std::shared_ptr<sandbox::SharedSandbox> cell,
                                                               images::ImageBuildRequest request) {
  ZZ_CO_ASSIGN(auto record, co_await build_image_on_sandbox(std::move(cell), std::move(request)));
  co_return images::image_record_from_built(record);
}

// This body is not a coroutine. `build_request_of` runs when the method is called, on the calling
// thread, so every local refusal raises before an awaitable exists and before any remote call.
asio::awaitable<Result<images::BuiltImage>> sandbox_build_image_body(
    const SandboxHandle& self, std::string name, ByteVector binary, std::string code_artifact_uri,
    std::string build_role_arn, std::optional<cost::SizeClass> size, std::optional<images::BaseImage> base_image,
    std::optional<std::string> base_image_version, std::optional<std::string> dockerfile, Path project_dir,
    bool repair_guest_identity, bool inherit_workdir, std::optional<control::RunHookTimeout> run_hook_timeout,
    std::optional<control::BuildHookTimeout> build_hook_timeout, std::optional<TextMap> tags,
    std::optional<std::string> log_group, std::optional<std::string> log_stream,
    std::optional<std::string> token_scope) {
  auto request = build_request_of(std::move(name), binary, std::move(code_artifact_uri), std::move(build_role_arn),
                                  size, std::move(base_image), std::move(base_image_version), std::move(dockerfile),
                                  project_dir, repair_guest_identity, inherit_workdir, run_hook_timeout,
                                  build_hook_timeout, std::move(tags), std::move(log_group), std::move(log_stream),
                                  std::move(token_scope));
  // Only the finished request and the shared cell go on to the awaited build.
  return build_and_describe(self.cell, std::move(request));
}

// Unlike `build_image`, no project files are read here. `context_dir` and `project_dir` are passed
// to `ensure_image_on_sandbox` alongside the request rather than inside it.
asio::awaitable<Result<images::EnsuredImage>> sandbox_ensure_image_body(
    const SandboxHandle& self, std::string name_prefix, ByteVector binary, std::string dockerfile, std::string s3_bucket,
    std::string build_role_arn, Path context_dir, std::optional<std::string> s3_key_prefix,
    std::optional<cost::SizeClass> size, std::optional<images::BaseImage> base_image,
    std::optional<std::string> base_image_version, Path project_dir, bool force, bool repair_guest_identity,
    std::optional<TextMap> tags, std::optional<Seconds> wait_timeout) {
  images::EnsureImageRequest r;
  r.name_prefix = std::move(name_prefix);
  r.binary = sandbox_text_of(binary);
  r.dockerfile = std::move(dockerfile);
  r.s3_bucket = std::move(s3_bucket);
  r.build_role_arn = std::move(build_role_arn);
  r.s3_key_prefix = std::move(s3_key_prefix);
  // `size` replaces the request's default only when given; None keeps the default size class.
  if (size) r.size = *size;
  r.base_image = std::move(base_image);
  r.base_image_version = std::move(base_image_version);
  r.force = force;
  r.repair_guest_identity = repair_guest_identity;
  r.tags = tag_map(std::move(tags));
  // Only the span is taken from the caller's `Seconds`; None leaves the request's default wait.
  if (wait_timeout) r.wait_timeout = wait_timeout->span;
  return ensure_image_on_sandbox(self.cell, std::move(r), std::move(context_dir), std::move(project_dir));
}

asio::awaitable<Result<std::vector<control::ManagedZizorirImageVersionWire>>> managed_base_versions_body(
    const SandboxHandle& self, std::string base_image_arn) {
  // The base ARN is forwarded unchanged; the blocking method and its twin are both registered on
  // this body with `OnCancel::Abort`.
  return managed_base_versions_on_sandbox(self.cell, std::move(base_image_arn));
}

// The artifact is made from the request `build_image` would send, with the client's daemon port,
// so the bytes a caller uploads are the bytes the build receives.
Ref sandbox_build_artifact_body(const SandboxHandle& self, std::string name, ByteVector binary, std::string code_artifact_uri,
                        std::string build_role_arn, std::optional<images::BaseImage> base_image,
                        std::optional<std::string> dockerfile, Path project_dir, bool inherit_workdir) {
  // The request is built with the same `build_request_of` as `build_image`. Fields the artifact
  // does not take are fixed: no size, version, timeouts, tags or logging, and
  // `repair_guest_identity` is false.
  const auto request = build_request_of(std::move(name), binary, std::move(code_artifact_uri),
                                        std::move(build_role_arn), std::nullopt, std::move(base_image), std::nullopt,
                                        std::move(dockerfile), project_dir, false, inherit_workdir, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  // The lock is taken only after the request is built, and it is held while the client's daemon
  // port is read and the archive is made.
  auto guard = lock_sandbox_blocking(*self.cell);
  auto zip = images::build_artifact_for_request(self.cell->sandbox.client->daemon_port, request);
  // A refused artifact is raised while the guard is in scope; the lock is released as the
  // exception leaves.
  if (!zip) raise_error(std::move(zip).error());
  // The archive bytes are copied into a new Python `bytes` object, and `Ref::check` turns a failed
  // allocation into the raised error.
  return Ref::check(PyBytes_FromStringAndSize(zip->data(), static_cast<Py_ssize_t>(zip->size())));
}

Status preflight_body(const SandboxHandle& self, std::string name, ByteVector binary, std::string code_artifact_uri,
                      std::string build_role_arn, std::optional<cost::SizeClass> size,
                      std::optional<images::BaseImage> base_image, std::optional<std::string> base_image_version,
                      std::optional<std::string> dockerfile, Path project_dir, bool repair_guest_identity,
                      bool inherit_workdir, std::optional<control::RunHookTimeout> run_hook_timeout,
                      std::optional<control::BuildHookTimeout> build_hook_timeout, std::optional<TextMap> tags,
                      std::optional<std::string> log_group, std::optional<std::string> log_stream,
                      std::optional<std::string> token_scope) {
  // The request is built with the full set of `build_image` keywords, so the checks below see
  // exactly what a build would send.
  const auto request = build_request_of(std::move(name), binary, std::move(code_artifact_uri),
                                        std::move(build_role_arn), size, std::move(base_image),
                                        std::move(base_image_version), std::move(dockerfile), project_dir,
                                        repair_guest_identity, inherit_workdir, run_hook_timeout, build_hook_timeout,
                                        std::move(tags), std::move(log_group), std::move(log_stream),
                                        std::move(token_scope));
  // The lock is held while the sandbox's client checks the request.
  auto guard = lock_sandbox_blocking(*self.cell);
  // The check's status becomes the method's outcome; there is no awaitable twin, so it always runs
  // on the calling thread.
  return images::validate_image_build(*self.cell->sandbox.client, request);
}

}  // namespace

ZZ_DEFINITION void define_images(ClassDef<SandboxHandle>& c) {
  // `build_image` and `ensure_image` are each registered twice on one body, blocking and
  // awaitable, both with `OnCancel::Detach`. `build_artifact` and `preflight` are blocking only.
  c.method<&sandbox_build_image_body, OnCancel::Detach>(
      "build_image($self, *, name, binary, code_artifact_uri, build_role_arn, size=None, base_image=None, "
      "base_image_version=None, dockerfile=None, project_dir=None, repair_guest_identity=False, "
      "inherit_workdir=False, run_hook_timeout=None, build_hook_timeout=None, tags=None, log_group=None, "
      "log_stream=None, token_scope=None)\n--\n\n"
      "Builds an image and waits for it to become usable.\n"
      "\n"
      "`binary` is the `ridivo` executable (bytes) the artifact at `code_artifact_uri` carries;\n"
      "`project_dir` bakes its one manifest and lockfile pair into a dependency layer. Every\n"
      "local check of the request runs before the create, because the create comes after the\n"
      "caller's artifact upload and a rejection AWS raises costs the upload first.\n"
      "\n"
      "There is no `client_token` keyword: every create mints a fresh token from `token_scope`\n"
      "(default: the image name) and fresh randomness, since a token derived from the inputs\n"
      "would replay an earlier create. There is no capabilities list: `repair_guest_identity`\n"
      "asks for all OS capabilities, so a list the service would refuse after the upload cannot\n"
      "be written. There is no architecture keyword: the service has one architecture.\n"
      "\n"
      "`log_stream` is a prefix, never the exact stream name: each build appends \"/\" and 16\n"
      "hex digits, and the resolved name comes back on `Image.log_stream`. `log_stream`\n"
      "requires `log_group`.");
  c.awaitable<&sandbox_build_image_body, OnCancel::Detach>(
      "build_image_async($self, *, name, binary, code_artifact_uri, build_role_arn, size=None, base_image=None, "
      "base_image_version=None, dockerfile=None, project_dir=None, repair_guest_identity=False, "
      "inherit_workdir=False, run_hook_timeout=None, build_hook_timeout=None, tags=None, log_group=None, "
      "log_stream=None, token_scope=None)\n--\n\n"
      "The awaitable twin of `build_image`, with its keywords. A lifecycle transition:\n"
      "cancelling the awaitable leaves the build running to completion on this sandbox.");
  c.method<&sandbox_ensure_image_body, OnCancel::Detach>(
      "ensure_image($self, *, name_prefix, binary, dockerfile, s3_bucket, build_role_arn, context_dir=None, "
      "s3_key_prefix=None, size=None, base_image=None, base_image_version=None, project_dir=None, force=False, "
      "repair_guest_identity=False, tags=None, wait_timeout=None)\n--\n\n"
      "Builds or reuses the content-addressed image for a task, and returns an `EnsuredImage`.\n"
      "\n"
      "The name is `name_prefix`, a dash and 12 hex digits of a hash over the daemon, the\n"
      "Dockerfile, the build context, the base image and its version pin, the size class, the\n"
      "project files and `repair_guest_identity`, so equal inputs name one image. The ARN is\n"
      "built from the caller's account (looked up once per sandbox). A ready image is returned\n"
      "with `reused=True` and no upload; a build already running is waited out; a failed one\n"
      "(or any, with `force=True`) is deleted and rebuilt; an absent one is uploaded to\n"
      "`s3_bucket` under `s3_key_prefix`, created and waited for (`wait_timeout` seconds,\n"
      "2700 by default). A create that a concurrent caller won is waited for instead.\n"
      "\n"
      "`context_dir` is read as `docker build` reads its context, honouring\n"
      "`Dockerfile.dockerignore`, else `.dockerignore`; skipped symbolic links are reported in\n"
      "`warnings`. Every local check runs before the first AWS call.");
  c.awaitable<&sandbox_ensure_image_body, OnCancel::Detach>(
      "ensure_image_async($self, *, name_prefix, binary, dockerfile, s3_bucket, build_role_arn, context_dir=None, "
      "s3_key_prefix=None, size=None, base_image=None, base_image_version=None, project_dir=None, force=False, "
      "repair_guest_identity=False, tags=None, wait_timeout=None)\n--\n\n"
      "The awaitable twin of `ensure_image`, with its keywords. A lifecycle transition:\n"
      "cancelling the awaitable leaves the build or reuse running to completion.");
  // Listing versions changes nothing, so its twin uses `OnCancel::Abort` and a cancelled listing
  // simply stops.
  c.method_and_twin<&managed_base_versions_body, OnCancel::Abort>(
      "managed_base_versions($self, base_image_arn)\n--\n\n"
      "`ListManagedZizorirImageVersions`, every page: the versions of a managed base, the values\n"
      "the `base_image_version` pin of `build_image` takes.\n"
      "\n"
      "`base_image_arn` is the base's full ARN, such as\n"
      "`arn:aws:lambda:us-east-1:aws:zizorir-image:al2023-1`; a bare name is refused.");
  c.method<&sandbox_build_artifact_body>(
      "build_artifact($self, *, name, binary, code_artifact_uri, build_role_arn, base_image=None, dockerfile=None, "
      "project_dir=None, inherit_workdir=False)\n--\n\n"
      "The artifact bytes to upload to `code_artifact_uri`.\n"
      "\n"
      "The upload is the caller's on this path (`ensure_image` uploads for itself). It takes\n"
      "the same parameters as `build_image`, so the bytes a caller puts in the bucket are the\n"
      "bytes the build will receive.");
  c.method<&preflight_body>(
      "preflight($self, *, name, binary, code_artifact_uri, build_role_arn, size=None, base_image=None, "
      "base_image_version=None, dockerfile=None, project_dir=None, repair_guest_identity=False, "
      "inherit_workdir=False, run_hook_timeout=None, build_hook_timeout=None, tags=None, log_group=None, "
      "log_stream=None, token_scope=None)\n--\n\n"
      "Every local guard `build_image` runs, with zero calls: raises the refusal `build_image`\n"
      "would, so a caller who uploads its own artifact checks the request before paying for the\n"
      "upload. Takes `build_image`'s keywords.");
}

}  // namespace zz::py
