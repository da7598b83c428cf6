// The sandbox's image methods without the Python Sandbox: a `ProbeSandbox` holds a bare sandbox
// cell built from the region's client, and each probe calls the wiring entry point the method
// will call.
#include "tests/python/testkit/image_flow_probes.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/args.hpp"
#include "bindings/py/error_bridge.hpp"
#include "bindings/py/images/images.hpp"
#include "bindings/py/runtime.hpp"
#include "components/wiring/control/facades.hpp"
#include "components/wiring/images/image_facades.hpp"

namespace zz::py {

// Holds the cell by shared pointer, so every copy made when a probe takes a ProbeSandbox by value
// acts on the same sandbox and sees its lock and recorded image.
struct ProbeSandbox {
  std::shared_ptr<sandbox::SharedSandbox> cell;
};

}  // namespace zz::py

ZZ_PY_CLASS(zz::py::ProbeSandbox, "ProbeSandbox");

namespace zz::py {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Path = std::optional<std::filesystem::path>;
// identifier, name, version, state, log group, log stream
using ImageFields = std::vector<std::optional<std::string>>;

// The order here fixes the order of the list each probe returns: identifier, name, version, state,
// log group, log stream, matching the alias above.
ImageFields fields_of(const images::ImageRecord& i) {
  return {i.arn, i.name, i.version, i.state, i.log_group, i.log_stream};
}

void define_probe_sandbox(ClassDef<ProbeSandbox>& c) { c.doc("A bare sandbox cell for the image probes."); }

// The port is handed on as given, None included. If the control-plane connection fails,
// ZZ_CO_ASSIGN returns its error and no cell is made.
asio::awaitable<Result<ProbeSandbox>> probe_sandbox(std::string region, std::optional<std::uint16_t> port) {
  ZZ_CO_ASSIGN(auto client, co_await connect_control_plane_with_port(unlisted_region(region), port));
  co_return ProbeSandbox{sandbox::new_shared_sandbox(std::move(client))};
}

// Context and project directories travel beside the request, not inside it. Leaving out force
// means false. Leaving out wait_timeout keeps the request's own default, because the field is only
// set when a timeout is given.
asio::awaitable<Result<images::EnsuredImage>> ensure_image(ProbeSandbox sandbox, std::string name_prefix, Bytes binary,
                                                           std::string dockerfile, std::string s3_bucket,
                                                           std::string build_role_arn, Path context_dir,
                                                           std::optional<std::string> s3_key_prefix, Path project_dir,
                                                           Defaulted<bool> force, std::optional<Seconds> wait_timeout) {
  images::EnsureImageRequest r;
  r.name_prefix = std::move(name_prefix);
  // The Python bytes are copied byte for byte into the request's string.
  r.binary = std::string(binary.begin(), binary.end());
  r.dockerfile = std::move(dockerfile);
  r.s3_bucket = std::move(s3_bucket);
  r.build_role_arn = std::move(build_role_arn);
  r.s3_key_prefix = std::move(s3_key_prefix);
  r.force = force.value_or(false);
  if (wait_timeout) r.wait_timeout = wait_timeout->span;
  co_return co_await ensure_image_on_sandbox(sandbox.cell, std::move(r), std::move(context_dir), std::move(project_dir));
}

// Keeps only the image record of the ensure result, in the same field order as the other probes.
ImageFields ensured_fields(images::EnsuredImage ensured) { return fields_of(ensured.image); }

asio::awaitable<Result<ImageFields>> build_image(ProbeSandbox sandbox, std::string name, Bytes binary,
                                                 std::string code_artifact_uri, std::string build_role_arn,
                                                 std::optional<std::string> dockerfile,
                                                 std::optional<std::string> log_group,
                                                 std::optional<std::string> log_stream,
                                                 std::optional<std::string> token_scope) {
  images::ImageBuildRequest r = images::new_image_build_request(
      std::move(name), std::string(binary.begin(), binary.end()), std::move(code_artifact_uri), std::move(build_role_arn));
  r.dockerfile = std::move(dockerfile);
  r.log_group = std::move(log_group);
  r.log_stream = std::move(log_stream);
  r.token_scope = std::move(token_scope);
  // A build failure returns here through ZZ_CO_ASSIGN, before any fields are made.
  ZZ_CO_ASSIGN(auto image, co_await build_image_on_sandbox(sandbox.cell, std::move(r)));
  co_return fields_of(image);
}

// The recorded image with "True"/"False" for image_exists first, under the sandbox's lock.
asio::awaitable<Result<ImageFields>> sandbox_image(ProbeSandbox sandbox) {
  // The lock is held across both reads, so image_exists and image come from one state. The result
  // has 1 entry when no image is recorded and 7 when one is.
  auto guard = co_await sandbox.cell->lock.lock();
  const sandbox::Sandbox& s = sandbox.cell->sandbox;
  ImageFields out{std::string(s.image_exists ? "True" : "False")};
  if (s.image) {
    for (auto& f : fields_of(*s.image)) out.push_back(std::move(f));
  }
  co_return out;
}

asio::awaitable<Result<std::vector<control::ManagedZizorirImageVersionWire>>> managed_base_versions(
    ProbeSandbox sandbox, std::string base_image_arn) {
  // The base image ARN goes straight to the wiring call. Its wire records come back as the probe's
  // result.
  co_return co_await managed_base_versions_on_sandbox(sandbox.cell, std::move(base_image_arn));
}

// The shared parameter text follows the CPython signature convention: "(...)" then "\n--\n\n"
// makes it the function's text signature. Both the blocking and the awaitable name reuse it.
constexpr const char* kEnsureParams =
    "(sandbox, *, name_prefix, binary, dockerfile, s3_bucket, build_role_arn, context_dir=None, "
    "s3_key_prefix=None, project_dir=None, force=False, wait_timeout=None)\n--\n\n";
constexpr const char* kBuildParams =
    "(sandbox, *, name, binary, code_artifact_uri, build_role_arn, dockerfile=None, log_group=None, "
    "log_stream=None, token_scope=None)\n--\n\n";

// Joins a name with its parameter text, e.g. "build_image" + kBuildParams. This lets the blocking
// and "_async" entries share one parameter list.
const char* doc_of(const char* name, const char* params) {
  return (new std::string(std::string(name) + params))->c_str();  // kept for the process, as the tables are
}

}  // namespace

PyTypeObject* PyClass<ProbeSandbox>::make_type() { return class_type<ProbeSandbox>(define_probe_sandbox); }

void register_image_flow_probes(Registrar& r) {
  // Each flow is registered as a blocking call and, under an "_async" name, as an awaitable.
  // Ensure and build use OnCancel::Detach, while the managed versions use OnCancel::Abort.
  r.add_function(function_def<&probe_sandbox>("probe_sandbox(region, port=None)\n--\n\n"));
  r.add_function(function_def<&ensure_image>(doc_of("ensure_image", kEnsureParams)));
  r.add_function(awaitable_function_def<&ensure_image, OnCancel::Detach>(doc_of("ensure_image_async", kEnsureParams)));
  r.add_function(function_def<&ensured_fields>("ensured_fields(ensured)\n--\n\n"));
  r.add_function(function_def<&build_image>(doc_of("build_image", kBuildParams)));
  r.add_function(awaitable_function_def<&build_image, OnCancel::Detach>(doc_of("build_image_async", kBuildParams)));
  r.add_function(function_def<&sandbox_image>("sandbox_image(sandbox)\n--\n\n"));
  r.add_function(function_def<&managed_base_versions>("managed_base_versions(sandbox, base_image_arn)\n--\n\n"));
  r.add_function(awaitable_function_def<&managed_base_versions, OnCancel::Abort>(
      "managed_base_versions_async(sandbox, base_image_arn)\n--\n\n"));
}

}  // namespace zz::py
