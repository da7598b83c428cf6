"""The image side of the control-plane stand-in: creates with client tokens kept for ever, builds
that take one step per describe along a per-image plan, deletions that last a scripted number of
describes, and the managed bases' versions. Builds read their artifact from S3 (moto) and fail, with
a reason, when it would not build.

    fake.images.s3 = botocore_client("s3", moto)          # where builds read their artifacts
    fake.images.plan("web-0123456789ab", ["BUILDING", "SUCCEEDED"])
    fake.images.put("web-0123456789ab", "FAILED", build_reason="disk full")
    fake.images.managed["arn:...:al2023-1"] = [{"imageVersion": "0", "createdAt": 1.0}]
    fake.images.log                                        # creates and deletes, per image instance
"""

from __future__ import annotations

import copy
import io
import re
import struct
import zipfile
from typing import Any, Dict, List, Optional, Tuple

# The builds' way to the end: one step is taken on every describe, before the answer is made.
DEFAULT_PLAN = ["SUCCEEDED"]
BUILDS_PER_VERSION = 2
_IN_PROGRESS = {"PENDING", "BUILDING"}


class ImageSide:
    def __init__(self, error_type, fake) -> None:
        self._error = error_type  # the stand-in's ServiceError
        self._fake = fake  # its state and lock
        self.s3 = None
        self.reset()

    def reset(self) -> None:
        self.tokens: Dict[str, Tuple[str, Dict[str, Any]]] = {}
        self.plans: Dict[str, List[str]] = {}  # image name -> steps still to take
        self.next_plans: Dict[str, List[str]] = {}  # image name -> plan of the next image created so
        self.reasons: Dict[str, Tuple[Optional[str], Optional[str]]] = {}  # name -> (version, build)
        self.deleting: Dict[str, int] = {}  # name -> describes left in DELETING
        self.deleting_describes: Dict[str, int] = {}
        self.delete_fails: set = set()
        self.instances: Dict[str, int] = {}
        self.log: List[Dict[str, Any]] = []
        self.managed: Dict[str, List[Dict[str, Any]]] = {}
        self._instance = 0

    # Set-up ------------------------------------------------------------------------------------
    def plan(self, name: str, steps: List[str]) -> None:
        """The steps of the next image created under `name` (states PENDING, BUILDING, SUCCEEDED or
        FAILED, one per describe)."""
        self.next_plans[name] = list(steps)

    def put(self, name: str, image_state: str, plan: Optional[List[str]] = None,
            version_reason: Optional[str] = None, build_reason: Optional[str] = None,
            deleting_describes: Optional[int] = None) -> Dict[str, Any]:
        """An image that exists before the test acts, in `image_state`, its builds taking `plan`."""
        with self._fake._lock:
            return self._put(self._fake.state, name, image_state, plan, version_reason, build_reason,
                             deleting_describes)

    def _put(self, state, name, image_state, plan, version_reason, build_reason, deleting_describes):
        image = self._make(state, name, list(plan or []), "setup")
        self.reasons[name] = (version_reason, build_reason)
        terminal = {"CREATED": "SUCCEEDED", "FAILED": "FAILED", "DELETE_FAILED": "FAILED"}.get(image_state)
        if terminal:
            self._apply(state, image, terminal)
        if image_state == "DELETE_FAILED":
            self.delete_fails.add(name)
        if deleting_describes is not None:
            self.deleting_describes[name] = deleting_describes
        image["state"] = image_state
        if image_state == "DELETING":
            self.deleting[name] = deleting_describes or 0
        return image

    # Operations --------------------------------------------------------------------------------
    def serve(self, state, op: str, p: Dict[str, str], q: Dict[str, str], doc: Any):
        """(status, payload) for the operations of this side, or None for the others."""
        if op == "CreateZizorirImage":
            return self._create(state, doc)
        if op == "GetZizorirImage":
            return self._describe(state, p["image"])
        if op == "DeleteZizorirImage":
            return self._delete(state, p["image"])
        if op == "ListManagedZizorirImageVersions":
            if p["base"] not in self.managed:
                raise self._error(404, "ResourceNotFoundException", f"managed image {p['base']} not found")
            items = [dict({"imageArn": p["base"]}, **v) for v in self.managed[p["base"]]]
            return 200, state.page(items, q.get("nextToken"))
        return None

    def _create(self, state, doc: Dict[str, Any]):
        token = doc.get("clientToken", "")
        if token in self.tokens:
            name, first = self.tokens[token]
            # A replayed token queues nothing: an image gone since comes back CREATING, never built.
            if name not in state.images:
                self._make(state, name, [], "replay")
            return 200, copy.deepcopy(first)
        name = doc["name"]
        if name in state.images:
            raise self._error(409, "ConflictException", f"an image named {name} already exists")
        plan = list(self.next_plans.pop(name, DEFAULT_PLAN))
        problem = self._artifact_problem(doc)
        if problem:
            plan = [step if step != "SUCCEEDED" else "FAILED" for step in plan]
            self.reasons[name] = ("the artifact does not build", problem)
        image = self._make(state, name, plan, "create")
        first = {"imageArn": image["imageArn"], "name": name, "state": "CREATING", "imageVersion": "1"}
        self.tokens[token] = (name, first)
        return 200, copy.deepcopy(first)

    def _describe(self, state, identifier: str):
        image = state.image(identifier)
        name = image["name"]
        if image["state"] == "DELETING":
            if self.deleting.get(name, 0) > 0:
                self.deleting[name] -= 1
            else:
                self._finish_deletion(state, image)
                image = state.image(identifier)
        elif self.plans.get(name):
            self._apply(state, image, self.plans[name].pop(0))
        return 200, copy.deepcopy(image)

    def _delete(self, state, identifier: str):
        image = state.image(identifier)
        name = image["name"]
        if image["state"] in ("CREATING", "PENDING", "BUILDING"):
            raise self._error(409, "ConflictException", f"image {name} is {image['state']}")
        if len(state.versions.get(name, {})) > 1:
            raise self._error(409, "ConflictException", "the image still has versions besides its last")
        if image["state"] != "DELETING":
            self.log.append({"event": "delete", "name": name, "instance": self.instances.get(name)})
            image["state"] = "DELETING"
            self.deleting[name] = self.deleting_describes.get(name, 0)
            if name not in self.deleting_describes and name not in self.delete_fails:
                self._finish_deletion(state, image)  # gone at once unless scripted otherwise
        return 200, {"imageIdentifier": identifier, "state": "DELETING"}

    # Internals ---------------------------------------------------------------------------------
    def _make(self, state, name: str, plan: List[str], event: str) -> Dict[str, Any]:
        image = state.add_image(name, state="CREATING")
        state.add_version(name, "1", state="CREATING")
        for _ in range(BUILDS_PER_VERSION):
            state.add_build(name, "1", buildState="PENDING")
        self._instance += 1
        self.instances[name] = self._instance
        self.plans[name] = plan
        self.log.append({"event": event, "name": name, "instance": self._instance})
        return image

    def _apply(self, state, image: Dict[str, Any], step: str) -> None:
        name = image["name"]
        version = state.versions[name]["1"]
        version_reason, build_reason = self.reasons.get(name, (None, None))
        for build in state.builds.get((name, "1"), []):
            build["buildState"] = step
            if step == "FAILED" and build_reason:
                build["stateReason"] = build_reason
        if step in _IN_PROGRESS:
            image["state"] = "CREATING"
        elif step == "SUCCEEDED":
            image["state"] = version["state"] = "CREATED"
            image["latestActiveImageVersion"] = "1"
        else:
            image["state"] = version["state"] = "FAILED"
            image["latestFailedImageVersion"] = "1"
            if version_reason:
                version["stateReason"] = version_reason

    def _finish_deletion(self, state, image: Dict[str, Any]) -> None:
        name = image["name"]
        self.deleting.pop(name, None)
        if name in self.delete_fails:
            image["state"] = "DELETE_FAILED"
            return
        del state.images[name]
        state.versions.pop(name, None)
        state.builds.pop((name, "1"), None)

    def _artifact_problem(self, doc: Dict[str, Any]) -> Optional[str]:
        """Why the artifact at codeArtifact.uri would not build, or None."""
        if self.s3 is None:
            return None
        uri = doc.get("codeArtifact", {}).get("uri", "")
        hit = re.match(r"^s3://([^/]+)/(.+)$", uri)
        if not hit:
            return f"the code artifact {uri} is not an s3:// URI"
        try:
            data = self.s3.get_object(Bucket=hit.group(1), Key=hit.group(2))["Body"].read()
        except Exception as e:  # botocore's ClientError, whatever its code
            return f"the code artifact {uri} could not be read: {e}"
        try:
            archive = zipfile.ZipFile(io.BytesIO(data))
            names = set(archive.namelist())
        except zipfile.BadZipFile:
            return f"the code artifact {uri} is not a zip"
        if "Dockerfile" not in names:
            return "the artifact has no Dockerfile"
        if "ridivo" not in names:
            return "the artifact has no ridivo"
        ridivo = archive.read("ridivo")
        if ridivo[:4] != b"\x7fELF" or len(ridivo) < 20 or struct.unpack("<H", ridivo[18:20])[0] != 183:
            return "ridivo is not an AArch64 executable"
        ports = re.findall(r"^\s*ENV\s+RIDIVO_PORT[=\s]\s*(\d+)", archive.read("Dockerfile").decode("utf-8", "replace"),
                           re.MULTILINE | re.IGNORECASE)
        wanted = doc.get("hooks", {}).get("port")
        if ports and int(ports[-1]) != wanted:
            return f"the Dockerfile's RIDIVO_PORT {ports[-1]} differs from hooks.port {wanted}"
        return None
