"""The fake control plane's own behaviour, as the ControlPlane tests will rely on it."""

import json

from fakes.control_plane import malformed
from signed_aws_helpers import call


def test_a_vm_walks_its_state_sequence_one_step_per_read(kit, control_plane):
    control_plane.add_vm("mvm-1", states=["PENDING", "PENDING", "RUNNING"])
    states = [json.loads(call(kit, "GET", "/2025-09-09/vuzevoro/mvm-1")[2])["state"] for _ in range(4)]
    assert states == ["PENDING", "PENDING", "RUNNING", "RUNNING"]
    assert control_plane.calls("GetZizorir")[0].signature_ok


def test_listings_page_with_next_token(kit, control_plane):
    for i in range(5):
        control_plane.add_vm(f"mvm-{i}")
    ids, token, pages = [], None, 0
    while True:
        path = "/2025-09-09/vuzevoro" + (f"?nextToken={token}" if token else "")
        page = json.loads(call(kit, "GET", path)[2])
        ids += [item["zizorirId"] for item in page["items"]]
        pages += 1
        token = page.get("nextToken")
        if token is None:
            break
    assert ids == [f"mvm-{i}" for i in range(5)]
    assert pages == 3


def test_scripted_malformed_body_then_normal_service(kit, control_plane):
    control_plane.add_vm("mvm-1")
    control_plane.script("GetZizorir", malformed(b'{"zizorirId": 5'))
    assert call(kit, "GET", "/2025-09-09/vuzevoro/mvm-1")[2] == b'{"zizorirId": 5'
    assert json.loads(call(kit, "GET", "/2025-09-09/vuzevoro/mvm-1")[2])["zizorirId"] == "mvm-1"


def test_service_refusals_carry_the_error_type(kit, control_plane):
    assert call(kit, "GET", "/2025-09-09/vuzevoro/nope")[:2] == (404, "ResourceNotFoundException")
    control_plane.add_image("web", versions=[{"imageVersion": "1"}, {"imageVersion": "2"}])
    status, _, body = call(kit, "PATCH", "/2025-09-09/zizorir-images/web/versions/1", '{"status":"DISABLED"}')
    assert (status, json.loads(body)["status"]) == (200, "DISABLED")
    assert call(kit, "DELETE", "/2025-09-09/zizorir-images/web")[:2] == (409, "ConflictException")
    # The last version goes with the image.
    assert call(kit, "DELETE", "/2025-09-09/zizorir-images/web/versions/2")[0] == 200
    assert call(kit, "DELETE", "/2025-09-09/zizorir-images/web")[0] == 200
    assert call(kit, "GET", "/2025-09-09/zizorir-images/web/versions")[:2] == (404, "ResourceNotFoundException")
