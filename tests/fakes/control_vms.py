"""The VMs the control-plane stand-in launches: each `RunZizorir` starts a daemon stand-in with the
run-hook payload's agent token and launch env, behind an endpoint proxy of its own, and answers
with that proxy's loopback endpoint.

States, per VM (the fleet's settings apply to the next launch):
- the `RunZizorir` answer is PENDING; the next `pending_reads` GetZizorir reads stay PENDING, the
  one after reads RUNNING (or `death`'s state and stateReason, when a death is scripted);
- the daemon reports bootstrapped `bootstrap_delay` seconds after the launch;
- suspend: SUSPENDING once accepted, SUSPENDED from the next read; the proxy closes at once;
- resume: RUNNING at a new proxy endpoint, the daemon (its files and execs) kept;
- terminate: TERMINATING once accepted, TERMINATED from the next read; the daemon and its
  processes stop;
- a repeated `clientToken` answers the VM the first launch with it made, as it is now.

    fleet = control_plane.vms
    fleet.pending_reads = 1
    fleet.death = ("TERMINATED", "Guest kernel panic")
    vm = fleet.only()            # the one VM launched so far
    vm.daemon.received("/v1/health")
"""

from __future__ import annotations

import base64
import copy
import json
import threading
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

from .daemon import DaemonFake, health_record

if TYPE_CHECKING:
    from .control_plane import ControlPlaneFake, ServiceState
    from .endpoint_proxy import EndpointProxyFake

DAEMON_PORTS = (9000, 8080)


class LaunchedVm:
    def __init__(self, fleet: "VmFleet", vm_id: str, record: Dict[str, Any], payload: Dict[str, Any]) -> None:
        self.fleet = fleet
        self.vm_id = vm_id
        self.record = record  # the ServiceState's own dict: listings see it too
        self.payload = payload
        self.launch_env: Dict[str, str] = dict(payload.get("env") or {})
        self.daemon = DaemonFake(agent_token=payload.get("agent_token", "")).start()
        self.daemon.execs.image_env = dict(self.launch_env)
        self.daemon.tunnel.loopback_guests = fleet.loopback_guests
        if fleet.agent_mode:
            from .daemon_agents import enable_agent_mode

            enable_agent_mode(self.daemon)
        if payload.get("identity_seed") and payload.get("identity_host_public_key"):
            # The daemon answers verified tunnels with the VM key the launch installed.
            self.daemon.tunnel.vm_private = base64.b64decode(payload["identity_seed"])
            self.daemon.tunnel.host_public = base64.b64decode(payload["identity_host_public_key"])
        self.proxy: Optional["EndpointProxyFake"] = None
        self.endpoints: List[str] = []  # every endpoint the VM had, the current last
        self.next_states: List[Tuple[str, Optional[str]]] = []
        self._bootstrap_timer: Optional[threading.Timer] = None
        self.stopped = threading.Event()  # set once the daemon and its processes are gone
        self._stopping = False
        if fleet.bootstrap_delay > 0:
            self.daemon.health = health_record(bootstrapped=False)
            self._bootstrap_timer = threading.Timer(fleet.bootstrap_delay, self._bootstrapped)
            self._bootstrap_timer.daemon = True
            self._bootstrap_timer.start()
        self.open_proxy()

    def _bootstrapped(self) -> None:
        self.daemon.health = health_record(bootstrapped=True)

    def open_proxy(self) -> None:
        from .endpoint_proxy import EndpointProxyFake

        self.proxy = EndpointProxyFake(self.fleet.control_plane, self.vm_id,
                                       {port: self.daemon.url for port in DAEMON_PORTS})
        self.proxy.loopback_guests = self.fleet.loopback_guests
        self.proxy.start()
        self.endpoints.append(self.proxy.endpoint)
        self.record["endpoint"] = self.proxy.endpoint

    def close_proxy(self) -> None:
        proxy, self.proxy = self.proxy, None
        if proxy is not None:
            # Not on the control plane's loop: a request in flight through the proxy must not stall it.
            threading.Thread(target=proxy.stop, name="zz-vm-proxy-stop", daemon=True).start()

    def stop(self) -> None:
        """Closes the proxy and stops the daemon with its processes, on a thread of its own; once."""
        if self._stopping:
            return
        self._stopping = True
        if self._bootstrap_timer is not None:
            self._bootstrap_timer.cancel()
        proxy, self.proxy = self.proxy, None

        def run() -> None:
            if proxy is not None:
                proxy.stop()
            self.daemon.stop()
            self.stopped.set()

        threading.Thread(target=run, name="zz-vm-stop", daemon=True).start()

    # Reads and transitions (under the control plane's lock) ---------------------------------------
    def read(self) -> Dict[str, Any]:
        if self.next_states:
            state, reason = self.next_states.pop(0)
            self.set_state(state, reason)
        return copy.deepcopy(self.record)

    def set_state(self, state: str, reason: Optional[str] = None) -> None:
        self.record["state"] = state
        if reason is None:
            self.record.pop("stateReason", None)
        else:
            self.record["stateReason"] = reason


class VmFleet:
    def __init__(self, control_plane: "ControlPlaneFake") -> None:
        self.control_plane = control_plane
        self.pending_reads = 0
        self.bootstrap_delay = 0.0
        # Guest ports other than the daemon's are this machine's loopback ports (tunnels and forwards
        # reach servers a VM's command started), for the stand-ins a user tries the library against.
        self.loopback_guests = False
        self.agent_mode = False  # each daemon plays a guest with the coding agents' CLIs (daemon_agents.py)
        # (state, stateReason) a launched VM reaches instead of RUNNING; applies to every later launch.
        self.death: Optional[Tuple[str, str]] = None
        self.vms: Dict[str, LaunchedVm] = {}
        self.by_client_token: Dict[str, str] = {}
        self.run_bodies: List[Dict[str, Any]] = []

    def reset(self) -> None:
        for vm in self.vms.values():
            vm.stop()
        for vm in self.vms.values():
            vm.stopped.wait(10)
        self.__init__(self.control_plane)

    def only(self) -> LaunchedVm:
        assert len(self.vms) == 1, f"{len(self.vms)} VMs launched"
        return next(iter(self.vms.values()))

    def get(self, vm_id: str) -> LaunchedVm:
        return self.vms[vm_id]

    # Serving (under the control plane's lock) -------------------------------------------------------
    def serve(self, s: "ServiceState", op: str, p: Dict[str, str], doc: Dict[str, Any]) -> Optional[Tuple[int, Any]]:
        """The answer to `op` when it concerns a launched VM (or launches one), else None."""
        from .control_plane import ServiceError

        if op == "RunZizorir":
            return 200, copy.deepcopy(self._launch(s, doc).record)
        vm = self.vms.get(p.get("id", ""))
        if vm is None:
            return None
        state = vm.record["state"]
        if op == "GetZizorir":
            return 200, vm.read()
        if op == "SuspendZizorir":
            if state != "RUNNING":
                raise ServiceError(409, "ConflictException", f"ZizorIR {vm.vm_id} is {state}")
            vm.set_state("SUSPENDING")
            vm.next_states = [("SUSPENDED", None)]
            vm.close_proxy()
            return 200, {}
        if op == "ResumeZizorir":
            if state in ("TERMINATED", "TERMINATING"):
                raise ServiceError(409, "ConflictException", f"ZizorIR {vm.vm_id} is {state}")
            if state != "SUSPENDED":
                raise ServiceError(409, "ConflictException", f"ZizorIR {vm.vm_id} is {state}, not SUSPENDED")
            vm.open_proxy()
            vm.set_state("RUNNING")
            vm.next_states = []
            return 200, {}
        if op == "TerminateZizorir":
            if state != "TERMINATED":
                vm.set_state("TERMINATING")
                vm.next_states = [("TERMINATED", None)]
                vm.stop()
            return 200, {}
        return None

    def _launch(self, s: "ServiceState", doc: Dict[str, Any]) -> LaunchedVm:
        self.run_bodies.append(doc)
        token = doc.get("clientToken")
        if token in self.by_client_token:
            return self.vms[self.by_client_token[token]]
        payload = json.loads(doc.get("runHookPayload") or "{}")
        vm_id = s.next_id("mvm")
        record = s.add_vm(vm_id, ["PENDING"], imageArn=doc.get("imageIdentifier", "image"),
                          imageVersion=doc.get("imageVersion", "1"))
        if "idlePolicy" in doc:
            record["idlePolicy"] = copy.deepcopy(doc["idlePolicy"])
        vm = LaunchedVm(self, vm_id, record, payload)
        final = self.death or ("RUNNING", None)
        vm.next_states = [("PENDING", None)] * self.pending_reads + [final]
        self.vms[vm_id] = vm
        if token is not None:
            self.by_client_token[token] = vm_id
        return vm
