"""The whole service on this machine, for trying the library without an AWS account.

Starts the control-plane stand-in (HTTPS with a CA of its own, every SigV4 signature checked) whose
`RunZizorir` starts a daemon stand-in behind an endpoint proxy per VM, registers one ready image,
and says which environment points a client at it. `scripts/stand_ins.py`, the demo and the README
test all start it through here.

    service = LocalService().start()
    os.environ.update(service.environment())
    for name in service.unset:
        os.environ.pop(name, None)
    ...
    service.stop()

What the client must not see is listed in `unset`: a session token or a profile of the caller's
own would otherwise be signed with the stand-in's keys, or send the calls elsewhere.
"""

from __future__ import annotations

import tempfile
from pathlib import Path
from typing import Dict, List, Optional

from .control_plane import DEFAULT_KEYS, ControlPlaneFake

# The image the stand-in serves ready to launch, by name (a real account has the images it built).
IMAGE_NAME = "quickstart"
REGION = "us-east-1"
LONG_TERM_KEY = "AKIDZZFAKE000000001"

# Settings of the caller's that would take the client away from the stand-ins or spoil its signing.
UNSET = ["AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_ENDPOINT_URL",
         "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "AWS_ROLE_ARN", "AWS_WEB_IDENTITY_TOKEN_FILE",
         "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI"]


class LocalService:
    """The stand-ins of the control plane, its VM fleet and their daemons, on 127.0.0.1."""

    def __init__(self, pending_reads: int = 1, bootstrap_delay: float = 0.2) -> None:
        self.control_plane = ControlPlaneFake()
        # A launched VM reads PENDING this many times, and its daemon bootstraps after this delay,
        # so the client's waits have something to wait for, as they would against the service.
        self.control_plane.vms.pending_reads = pending_reads
        self.control_plane.vms.bootstrap_delay = bootstrap_delay
        # A VM's commands run on this machine, so a server one starts is reached on this machine's port.
        self.control_plane.vms.loopback_guests = True
        self._dir: Optional[tempfile.TemporaryDirectory] = None
        self.unset: List[str] = list(UNSET)

    def start(self) -> "LocalService":
        self._dir = tempfile.TemporaryDirectory(prefix="zz-stand-ins-")
        root = Path(self._dir.name)
        # Empty shared files: the caller's ~/.aws profile (a region, an endpoint_url) stays out of it.
        for name in ("config", "credentials"):
            (root / name).touch(mode=0o600)
        (root / "state").mkdir(mode=0o700)
        self.control_plane.start()
        self.control_plane.state.add_image(IMAGE_NAME, versions=[{"imageVersion": "1"}])
        return self

    @property
    def url(self) -> str:
        return self.control_plane.url

    @property
    def image_arn(self) -> str:
        return self.control_plane.state.image(IMAGE_NAME)["imageArn"]

    def environment(self) -> Dict[str, str]:
        """The variables a client process needs, in the order they are worth reading."""
        assert self._dir is not None, "start() first"
        root = Path(self._dir.name)
        access_key = LONG_TERM_KEY
        return {
            "AWS_ENDPOINT_URL_LAMBDA": self.control_plane.url,
            "AWS_CA_BUNDLE": self.control_plane.ca_path,
            "AWS_ACCESS_KEY_ID": access_key,
            "AWS_SECRET_ACCESS_KEY": DEFAULT_KEYS[access_key].secret,
            "AWS_REGION": REGION,
            "AWS_CONFIG_FILE": str(root / "config"),
            "AWS_SHARED_CREDENTIALS_FILE": str(root / "credentials"),
            "AWS_EC2_METADATA_DISABLED": "true",
            "KESTRUN_STATE_DIR": str(root / "state"),
        }

    def apply_to(self, environ) -> None:
        """Points this process's client at the stand-ins (a mapping such as os.environ)."""
        environ.update(self.environment())
        for name in self.unset:
            environ.pop(name, None)

    def stop(self) -> None:
        """Ends every VM's daemon and its processes, the proxies and the control plane; once."""
        self.control_plane.stop()
        if self._dir is not None:
            self._dir.cleanup()
            self._dir = None
