/*
 * Builds the coroutines behind the Python Sandbox. Three make a handle (a sandbox with no VM, an
 * adopted VM, a VM found by name), each first connecting to the control plane. Four run one
 * lifecycle step on an existing cell with its lock held. One tears the VM down on leaving a `with`
 * block. Every handle these return wraps a shared cell, not a copy, so sandboxes and sessions made
 * from it reach one state through its lock.
 */
#include "bindings/py/sandbox/sandbox_ops.hpp"

#include <algorithm>

#include "components/app/sandbox/adopt.hpp"
#include "components/app/sandbox/launch.hpp"
#include "components/app/sandbox/suspend_resume.hpp"
#include "components/app/sandbox/wait_running.hpp"
#include "components/core/prelude/tunnel_identity.hpp"
#include "components/wiring/control/facades.hpp"
#include "platform/codec/text.hpp"

namespace zz::py {

namespace asio = boost::asio;

namespace {

// Wraps the same cell, so the Session reaches the sandbox's session through the cell's lock; the
// second member is left default.
SessionHandle sandbox_ops_session_of(SharedCell cell) { return SessionHandle{std::move(cell), {}}; }

}  // namespace

asio::awaitable<Result<SandboxHandle>> new_sandbox_op(Region region) {
  // No port override is passed here.
  ZZ_CO_ASSIGN(auto client, co_await connect_control_plane_with_port(std::move(region), std::nullopt));
  co_return SandboxHandle{sandbox::new_shared_sandbox(std::move(client)), {}};
}

asio::awaitable<Result<SandboxHandle>> adopt_op(Region region, std::string zizorir_id, std::string endpoint,
                                                std::string agent_token, std::optional<std::uint16_t> port) {
  ZZ_CO_ASSIGN(auto client, co_await connect_control_plane_with_port(std::move(region), port));
  ZZ_CO_ASSIGN(auto cell, co_await sandbox::adopt_with_client(std::move(zizorir_id), std::move(endpoint),
                                                              std::move(agent_token), std::move(client)));
  co_return SandboxHandle{std::move(cell), {}};
}

asio::awaitable<Result<SandboxHandle>> from_name_op(Region region, std::string name, std::shared_ptr<NameStore> store,
                                                    std::optional<std::uint16_t> port) {
  // The name is looked up before any connection, and the record's own region, not the argument,
  // picks the control plane to connect to.
  ZZ_CO_ASSIGN(auto named, sandbox::find_named_vm(*store, name, region));
  ZZ_CO_ASSIGN(auto client, co_await connect_control_plane_with_port(std::move(named.region), port));
  // The identity is decoded before the adopt step, so a record whose identity does not decode
  // stops here.
  ZZ_CO_ASSIGN(auto identity, decode_tunnel_identity(named.record));
  ZZ_CO_ASSIGN(auto cell, co_await sandbox::adopt_with_client(named.record.zizorir_id, named.record.endpoint,
                                                              named.record.agent_token, std::move(client)));
  // Nobody else holds the new cell yet.
  cell->sandbox.tunnel_identity = std::move(identity);
  co_return SandboxHandle{std::move(cell), {}};
}

asio::awaitable<Result<SessionHandle>> run_op(SharedCell cell, sandbox::RunRequest request) {
  // The guard lives until the coroutine returns, so the launch and the handle's creation both
  // happen under the lock; two runs on one sandbox take turns.
  rt::AsyncMutex::Guard guard = co_await cell->lock.lock();
  ZZ_CO_CHECK(co_await sandbox::launch_sandbox(cell, std::move(request)));
  co_return sandbox_ops_session_of(cell);
}

asio::awaitable<Result<SessionHandle>> wait_running_op(SharedCell cell, TimeSpan timeout) {
  rt::AsyncMutex::Guard guard = co_await cell->lock.lock();
  ZZ_CO_CHECK(co_await sandbox::wait_until_running(cell, timeout));
  co_return sandbox_ops_session_of(cell);
}

asio::awaitable<Result<std::string>> suspend_op(SharedCell cell) {
  rt::AsyncMutex::Guard guard = co_await cell->lock.lock();
  // The suspend coroutine is made first and then awaited, and its result is returned as is while
  // the guard is still held.
  auto suspending = sandbox::suspend_sandbox(cell);
  co_return co_await std::move(suspending);
}

asio::awaitable<Result<SessionHandle>> resume_op(SharedCell cell) {
  rt::AsyncMutex::Guard guard = co_await cell->lock.lock();
  ZZ_CO_CHECK(co_await sandbox::resume_sandbox(cell));
  co_return sandbox_ops_session_of(cell);
}

asio::awaitable<bool> leave_block_op(SharedCell cell) {
  // Teardown runs before the lock is taken here, since it takes the lock itself; the lock is then
  // held only to read the record and client.
  sandbox::TeardownReport report = co_await sandbox::terminate_sandbox(cell, sandbox::TeardownOptions{});
  rt::AsyncMutex::Guard guard = co_await cell->lock.lock();
  const sandbox::Sandbox& s = cell->sandbox;
  // No warning when there was no VM record or the teardown reported no failure.
  if (!s.record || report.failures.empty()) co_return false;
  const std::string& id = s.record->id;
  // Warns only when this VM's id is among those left undeleted: for example, failures ["timeout"]
  // with the id in undeleted gives one line quoting "timeout".
  if (std::find(report.undeleted.begin(), report.undeleted.end(), id) == report.undeleted.end()) co_return false;
  if (s.client && s.client->adapters)
    s.client->adapters->warn(codec::cat(
        "warning: leaving the `with` block did not end zizorir ", id, ": ", report.failures.front(),
        ". A VM that's still live bills until it ends, at its maximumDurationInSeconds ceiling at the latest: "
        "terminate it with `kestrun terminate ",
        id, "`."));
  co_return false;
}

}  // namespace zz::py
