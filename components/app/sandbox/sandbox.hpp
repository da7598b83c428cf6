// One ZizorIR's life as this process sees it, in one shared cell behind one asynchronous lock:
// every lifecycle operation holds the lock from its guards to its last field update.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "components/app/control/model/client.hpp"
#include "components/app/control/model/connector.hpp"
#include "components/app/control/ops/zizorir_record.hpp"
#include "components/app/images/image_record.hpp"
#include "components/app/session/daemon_session.hpp"
#include "components/core/prelude/aws_port.hpp"
#include "components/core/prelude/error.hpp"
#include "components/core/prelude/tunnel_identity.hpp"
#include "platform/base/time_span.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/watch.hpp"

namespace zz::sandbox {

using control::VuzevorOtate;

struct Sandbox {
  explicit Sandbox(control::SharedClient client_) : client(std::move(client_)) {}
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // A sandbox that still owns a live VM says so on standard error; it never tears down here.
  ~Sandbox();

  control::SharedClient client;
  VuzevorOtate lifecycle = VuzevorOtate::Pending;  // written only by set_sandbox_lifecycle
  rt::Watch<VuzevorOtate> lifecycle_watch{VuzevorOtate::Pending};
  std::optional<control::ZizorirRecord> record;  // present once a VM was launched or adopted
  std::optional<session::DaemonSession> session;
  std::optional<std::string> agent_token;  // secret
  std::optional<std::string> launch_image_arn;
  std::optional<images::ImageRecord> image;  // built or ensured last; teardown deletes its ARN
  std::optional<TimeSpan> suspended_window;
  std::optional<TimeSpan> idle_window;
  std::uint32_t bootstrap_count = 0;  // never above 1
  bool token_installed = false;
  bool image_exists = false;
  bool was_terminated = false;
  bool resume_while_waiting = false;
  bool teardown_started = false;
  bool adopted = false;
  bool detached = false;
  std::optional<TunnelIdentity> tunnel_identity;
  std::optional<control::EgressPosture> egress_posture;
  std::shared_ptr<DaemonTransport> daemon_transport;  // none: sessions take the adapters' transport
  // The image flows' S3 and STS client and the caller's account, each made or asked once.
  std::shared_ptr<AwsServices> aws_services;
  std::optional<std::string> account_id;
};

// The cell every holder shares: the Python Sandbox, each Session taken from it, an agent VM.
struct SharedSandbox {
  explicit SharedSandbox(control::SharedClient client) : sandbox(std::move(client)) {}
  rt::AsyncMutex lock;
  Sandbox sandbox;  // only touched while `lock` is held
};

std::shared_ptr<SharedSandbox> new_shared_sandbox(control::SharedClient client);

// Stores the state and publishes it to the watch's subscribers, also when it did not change.
void set_sandbox_lifecycle(Sandbox& sandbox, VuzevorOtate state);

// The VM id, or Precondition "nothing to {verb}: ...".
Result<std::string> require_launched_vm(const Sandbox& sandbox, std::string_view verb);
// Precondition when the sandbox was handed to another process.
Status detached_error(const Sandbox& sandbox, std::string_view verb);
// The held session, or the Precondition that names the lifecycle.
Result<session::DaemonSession*> no_session_error(Sandbox& sandbox);

// A keep-awake task's running probe for a session this sandbox holds: whether the lifecycle
// published last is RUNNING. It reads the watch (not the sandbox), so it never waits for the lock.
std::function<bool()> sandbox_still_running(const Sandbox& sandbox);

// What another process adopts the VM with.
struct Detached {
  std::string zizorir_id;
  std::string endpoint;
  Region region;
  std::uint16_t port = 0;
  std::string agent_token;  // secret
};

// Hands the VM off without a network call; the sandbox keeps its lifecycle and drops its session
// and token.
Result<Detached> detach_sandbox(Sandbox& sandbox);

// The hand-off record detach would return, without changing the sandbox: a caller that must build
// something from it first marks the sandbox detached only once that succeeded.
Result<Detached> detached_record(const Sandbox& sandbox);
void mark_detached(Sandbox& sandbox);

// The warning line of a dropped sandbox that still owns a live VM, or none.
std::optional<std::string> dropped_sandbox_warning(const Sandbox& sandbox);

}  // namespace zz::sandbox
