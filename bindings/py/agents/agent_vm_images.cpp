// The AgentVm's image methods: the agent Dockerfile, the content-addressed name, the artifact, and
// the lookup, build and ensure flows of the image subsystem for the agent image request. They need
// the sandbox's client, not a running VM: they work before `launch`.
#include "bindings/py/agents/agent_vm_images.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/py/cost/cost.hpp"
#include "bindings/py/error_bridge.hpp"
#include "bindings/py/images/image_classes.hpp"
#include "bindings/py/images/images.hpp"
#include "bindings/py/runtime.hpp"
#include "bindings/py/sandbox/sandbox_lock.hpp"
#include "components/app/agents/agent_image.hpp"
#include "components/app/control/ops/images_admin.hpp"
#include "components/app/images/artifact.hpp"
#include "components/wiring/images/image_facades.hpp"

namespace zz::py {
namespace {

namespace asio = boost::asio;
using ByteVector = std::vector<std::uint8_t>;

// Copies the daemon binary's bytes one for one into a std::string, as the request builders take
// the binary as text; nothing is decoded or checked here.
std::string agent_vm_text_of(const ByteVector& b) { return std::string(b.begin(), b.end()); }

// Unwraps a Result for the synchronous methods, turning its error into a raised Python exception;
// the dereference is reached only when r holds a value.
template <class T>
T or_raise(Result<T> r) {
  if (!r) raise_error(std::move(r).error());
  return std::move(*r);
}

// The guard lives only for this call, so the sandbox lock is already released when the caller uses
// the returned port.
std::uint16_t daemon_port_of(const AgentVmHandle& self) {
  auto guard = lock_sandbox_blocking(*self.cell);
  return self.cell->sandbox.client->daemon_port;
}

// Under the lock, as the image methods compute: the port is the client's.
images::ImageBuildRequest request_of(const AgentVmHandle& self, const ByteVector& binary,
                                     std::string build_role_arn, std::optional<cost::SizeClass> size) {
  // The client is read inside the arguments of agent_image_request, so the lock is held until the
  // whole request, name included, has been computed.
  auto guard = lock_sandbox_blocking(*self.cell);
  return or_raise(agents::agent_image_request(self.cell->sandbox.client->daemon_port, self.agents,
                                              std::move(build_role_arn), agent_vm_text_of(binary), size));
}

// The port is read and the lock dropped first; the Dockerfile is then built from the agent rows,
// images::base_image_al2023() and that port without holding the lock.
std::string dockerfile_body(const AgentVmHandle& self) {
  const std::uint16_t port = daemon_port_of(self);
  return or_raise(agents::dockerfile(self.agents, images::base_image_al2023(), port));
}

std::string image_name_body(const AgentVmHandle& self, ByteVector binary, std::string build_role_arn,
                            std::optional<cost::SizeClass> size) {
  // Only the name is returned; find_image computes the same request from the same binary, role and
  // size, so for equal arguments it looks up exactly this name.
  return request_of(self, binary, std::move(build_role_arn), size).name;
}

Ref agent_vm_build_artifact_body(const AgentVmHandle& self, ByteVector binary, std::string build_role_arn,
                        std::optional<cost::SizeClass> size) {
  // The request comes first because request_of takes the same sandbox lock and releases it on
  // return; only then is the lock taken again for the artifact build.
  const auto request = request_of(self, binary, std::move(build_role_arn), size);
  auto guard = lock_sandbox_blocking(*self.cell);
  // The zip arrives as a std::string of raw bytes and is copied whole into a Python bytes object,
  // its size cast to Py_ssize_t.
  const std::string zip = or_raise(images::build_artifact_for_request(self.cell->sandbox.client->daemon_port, request));
  return Ref::check(PyBytes_FromStringAndSize(zip.data(), static_cast<Py_ssize_t>(zip.size())));
}

// Takes the cell, the rows and the strings by value, so the coroutine owns copies that outlive the
// caller's frame; the shared_ptr keeps the sandbox cell alive until the lookup ends.
asio::awaitable<Result<std::optional<std::string>>> find_op(std::shared_ptr<sandbox::SharedSandbox> cell,
                                                            std::vector<agents::AgentSpec> rows, std::string binary,
                                                            std::string build_role_arn,
                                                            std::optional<cost::SizeClass> size) {
  // The lock is held across the request and the awaited name lookup, so other users of the cell's
  // lock wait until the lookup has finished.
  auto guard = co_await cell->lock.lock();
  ZZ_CO_ASSIGN(auto request, agents::agent_image_request(cell->sandbox.client->daemon_port, rows,
                                                         std::move(build_role_arn), std::move(binary), size));
  ZZ_CO_ASSIGN(auto found, co_await control::find_image_by_name(cell->sandbox.client, request.name));
  // A missing image is not an error: it becomes None for Python, while a failed lookup still
  // propagates through ZZ_CO_ASSIGN.
  if (!found) co_return std::nullopt;
  co_return std::optional<std::string>(std::move(found->image_arn));
}

asio::awaitable<Result<std::optional<std::string>>> find_image_body(const AgentVmHandle& self, ByteVector binary,
                                                                    std::string build_role_arn,
                                                                    std::optional<cost::SizeClass> size) {
  // Everything the coroutine needs is copied out of self here, before any suspension, since self
  // is only a reference.
  return find_op(self.cell, self.agents, agent_vm_text_of(binary), std::move(build_role_arn), size);
}

asio::awaitable<Result<images::BuiltImage>> build_op(std::shared_ptr<sandbox::SharedSandbox> cell,
                                                     std::vector<agents::AgentSpec> rows, std::string binary,
                                                     std::string code_artifact_uri, std::string build_role_arn,
                                                     std::optional<cost::SizeClass> size) {
  // The request needs the client's port, read under the lock the build takes again; the port
  // never changes over a client's life.
  std::uint16_t port = 0;
  {
    auto guard = co_await cell->lock.lock();
    port = cell->sandbox.client->daemon_port;
  }
  // Built without the lock: agent_image_request needs only the copied port, rows and strings.
  ZZ_CO_ASSIGN(auto request, agents::agent_image_request(port, rows, std::move(build_role_arn), std::move(binary), size));
  // Set after the request is made, so request.name is the same name image_name and find_image
  // compute for these arguments.
  request.code_artifact_uri = std::move(code_artifact_uri);
  // The cell's ownership moves into the build, whose record is then reshaped into the BuiltImage
  // returned to Python.
  ZZ_CO_ASSIGN(auto record, co_await build_image_on_sandbox(std::move(cell), std::move(request)));
  co_return images::image_record_from_built(record);
}

asio::awaitable<Result<images::BuiltImage>> agent_vm_build_image_body(const AgentVmHandle& self, ByteVector binary,
                                                             std::string code_artifact_uri, std::string build_role_arn,
                                                             std::optional<cost::SizeClass> size) {
  return build_op(self.cell, self.agents, agent_vm_text_of(binary), std::move(code_artifact_uri), std::move(build_role_arn),
                  size);
}

asio::awaitable<Result<images::EnsuredImage>> ensure_op(std::shared_ptr<sandbox::SharedSandbox> cell,
                                                        std::vector<agents::AgentSpec> rows, std::string binary,
                                                        std::string build_role_arn, std::string s3_bucket,
                                                        std::optional<cost::SizeClass> size,
                                                        std::optional<std::string> s3_key_prefix) {
  // As in build_op, the port is copied under a short lock and the lock is dropped before the
  // ensure request is built and run.
  std::uint16_t port = 0;
  {
    auto guard = co_await cell->lock.lock();
    port = cell->sandbox.client->daemon_port;
  }
  // Besides the build inputs, the ensure request carries the S3 bucket and optional key prefix
  // that place the artifact upload when a build is needed.
  ZZ_CO_ASSIGN(auto request, agents::agent_ensure_request(port, rows, std::move(build_role_arn), std::move(binary),
                                                          std::move(s3_bucket), std::move(s3_key_prefix), size));
  co_return co_await ensure_image_on_sandbox(std::move(cell), std::move(request), std::nullopt, std::nullopt);
}

asio::awaitable<Result<images::EnsuredImage>> agent_vm_ensure_image_body(const AgentVmHandle& self, ByteVector binary,
                                                                std::string build_role_arn, std::string s3_bucket,
                                                                std::optional<cost::SizeClass> size,
                                                                std::optional<std::string> s3_key_prefix) {
  return ensure_op(self.cell, self.agents, agent_vm_text_of(binary), std::move(build_role_arn), std::move(s3_bucket), size,
                   std::move(s3_key_prefix));
}

}  // namespace

// Each method_and_twin registers a blocking method and an awaitable twin over the same body; for
// build_image and ensure_image a second docstring describes the twin's cancellation.
ZZ_DEFINITION void define_agent_vm_images(ClassDef<AgentVmHandle>& c) {
  c.method<&dockerfile_body>(
      "dockerfile($self)\n--\n\n"
      "The Dockerfile `build_image` will send: the client's ridivo stanza plus the agent layers.\n"
      "Read it to see what the image will contain; nothing in it is a secret.");
  c.method<&image_name_body>(
      "image_name($self, *, binary, build_role_arn, size=None)\n--\n\n"
      "The image name for these specs and this daemon binary, \"agent-vm-<agents>-<hash12>\".\n"
      "\n"
      "Content-addressed: an unchanged binary, spec set and size name the image a previous run\n"
      "built. `find_image` looks it up and `ensure_image` builds or reuses it.");
  c.method_and_twin<&find_image_body, OnCancel::Abort>(
      "find_image($self, *, binary, build_role_arn, size=None)\n--\n\n"
      "The ARN of an existing image named per `image_name`, or None when there is none.");
  c.method<&agent_vm_build_artifact_body>(
      "build_artifact($self, *, binary, build_role_arn, size=None)\n--\n\n"
      "The artifact bytes to upload before `build_image`.");
  c.method_and_twin<&agent_vm_build_image_body, OnCancel::Detach>(
      "build_image($self, *, binary, code_artifact_uri, build_role_arn, size=None)\n--\n\n"
      "Builds the image and waits for it to become usable; several minutes, server-side.\n"
      "\n"
      "`code_artifact_uri` is where you uploaded `build_artifact`'s bytes.",
      "A lifecycle transition: cancelling the awaitable leaves the build running to completion.");
  c.method_and_twin<&agent_vm_ensure_image_body, OnCancel::Detach>(
      "ensure_image($self, *, binary, build_role_arn, s3_bucket, size=None, s3_key_prefix=None)\n--\n\n"
      "Builds or reuses this VM's image, named per `image_name`.\n"
      "\n"
      "Returned at once when ready, waited on while building, deleted and rebuilt when failed,\n"
      "and uploaded to s3://<s3_bucket>/<s3_key_prefix>/<name>/artifact.zip only when a build\n"
      "is needed.",
      "A lifecycle transition: cancelling the awaitable leaves the build (or reuse) running to\n"
      "completion.");
}

}  // namespace zz::py
