"""The main job: drive the client end to end against the local stand-in of the service.

Starts the local control plane (HTTPS, every request's SigV4 signature checked), points the standard
AWS settings at it, then uses `ControlPlane` blocking and under asyncio, lets a refusal surface as
its exception, and prices the VM's life with the cost model. Nothing leaves 127.0.0.1.
"""
import asyncio
import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from fakes.control_plane import DEFAULT_KEYS, ControlPlaneFake, refuse  # noqa: E402


def point_the_client_at(fake: ControlPlaneFake) -> None:
    access_key, known = next(iter(DEFAULT_KEYS.items()))
    os.environ.update({
        "AWS_ENDPOINT_URL_LAMBDA": fake.url,
        "AWS_CA_BUNDLE": fake.ca_path,
        "AWS_ACCESS_KEY_ID": access_key,
        "AWS_SECRET_ACCESS_KEY": known.secret,
        "AWS_EC2_METADATA_DISABLED": "true",
        "HOME": tempfile.mkdtemp(prefix="zz-demo-home-"),
    })
    for name in ("AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"):
        os.environ.pop(name, None)


def main() -> None:
    fake = ControlPlaneFake().start()
    point_the_client_at(fake)
    fake.add_vm("mvm-demo-1", states=["PENDING", "PENDING", "RUNNING"])
    fake.add_vm("mvm-demo-2", states=["RUNNING"])
    fake.add_image("web")

    import zezoruzi as z

    print(f"zezoruzi {z.__version__}: {len(z.__all__)} names; local control plane at {fake.url}")
    plane = z.ControlPlane(z.Region.us_east_1())
    print(repr(plane))
    for vm in plane.list():
        print("  listed", repr(vm))
    vm = plane.wait_for_state("mvm-demo-1", ["RUNNING"], timeout=30, poll_interval=0.05)
    print("  now", vm.state, repr(vm))
    print("  images:", [image.name for image in plane.list_images()])

    async def concurrently():
        plane_a = await z.ControlPlane.create_async(z.Region.us_east_1())
        got = await asyncio.gather(*(plane_a.get_async(i) for i in ("mvm-demo-1", "mvm-demo-2")))
        await plane_a.suspend_async("mvm-demo-2")
        return got

    for vm in asyncio.run(concurrently()):
        print("  awaited", vm.id, vm.state)

    fake.script("GetZizorir", refuse(403, "AccessDeniedException", None))
    try:
        plane.get("mvm-demo-1")
    except z.CredentialsError as e:
        print(f"  refusal -> {type(e).__name__} [{e.code}] retryable={e.retryable}")
        print(f"    {str(e)[:110]}...")

    report = z.estimate_run(z.SizeClass.default_class(), running_seconds=3600.0, suspended_seconds=600.0)
    print("cost of an hour running and ten minutes suspended:")
    print("\n".join("  " + line for line in report.render().splitlines()))
    signed = [c for c in fake.requests]
    print(f"{len(signed)} requests reached the local control plane, "
          f"{sum(c.signature_ok for c in signed)} with a valid SigV4 signature")
    fake.stop()


if __name__ == "__main__":
    main()
