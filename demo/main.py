"""The main job: one VM's whole life, driven end to end against the local stand-ins of the service.

Starts the local control plane (HTTPS, every request's SigV4 signature checked), whose RunZizorir
starts a daemon stand-in behind an endpoint proxy of its own, points the standard AWS settings at
it, then launches a `Sandbox`, runs a command in the VM with its output streamed, sends a file
up and reads it back, suspends and resumes it (the session
follows the VM to its new endpoint), hands it to "another process" and adopts it back, tears it
down with a report, and prices the measured run with the cost model. Nothing leaves 127.0.0.1,
and nothing the demo started outlives it.
"""
import asyncio
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from fakes.control_plane import ACCOUNT, DEFAULT_KEYS, ControlPlaneFake  # noqa: E402

IMAGE = f"arn:aws:lambda:us-east-1:{ACCOUNT}:zizorir-image/base"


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
    fake.vms.pending_reads = 1  # the VM reads PENDING once before it runs
    fake.vms.bootstrap_delay = 0.2

    import zezoruzi as z

    region = z.Region.us_east_1()
    print(f"zezoruzi {z.__version__}: {len(z.__all__)} names; local control plane at {fake.url}")
    started = time.monotonic()
    with z.Sandbox(region) as sandbox:
        session = sandbox.run(image_identifier=IMAGE, launch_env={"GREETING": "hello from the VM"})
        print(f"launched {repr(sandbox)} at {sandbox.endpoint} ({session.egress_posture} egress)")

        # Output is handed over as it arrives, while the command still runs; shown line by line.
        pending = [""]

        def show(chunk) -> None:
            *lines, pending[0] = (pending[0] + chunk.text()).split("\n")
            for line in lines:
                print("  |", line)

        result = session.run_to_completion(
            "echo \"$GREETING\"; for i in 1 2 3; do echo \"step $i\"; sleep 0.1; done; uname -s",
            shell=True, inherit_image_env=True, timeout_sec=60,
            on_output=show)
        print(f"  exit code {result.exit_code}")

        session.upload_file("/workspace/notes.txt", b"a file up to the VM and back\n")
        print(f"  file back from the VM: {session.download_file('/workspace/notes.txt')!r}")

        before = sandbox.endpoint
        print(f"suspend -> {sandbox.suspend()}")
        sandbox.resume()
        print(f"resumed at a new endpoint ({before} -> {sandbox.endpoint}); the same session follows:")
        print("  |", session.run_sync(["echo", "still here"]).stdout.strip(),
              f"(proxy tokens minted: {session.proxy_mint_count})")

        record = sandbox.detach()
        print(f"handed off: {record!r}")

        async def adopt_and_end():
            adopted = await z.Sandbox.adopt_async(region, record.zizorir_id, record.endpoint, record.agent_token)
            print(f"adopted: {adopted!r}")
            return await adopted.terminate_async(wait_for_terminated=True)

        report = asyncio.run(adopt_and_end())
    running = time.monotonic() - started
    print(f"teardown: {report!r}, lifecycle {report.lifecycle}")

    cost = z.run_report(z.SizeClass.default_class(), running=z.Duration.measured(running), label="demo run")
    print(f"cost of the measured run ({running:.2f} s):")
    print("\n".join("  " + line for line in cost.render().splitlines()))
    signed = fake.requests
    print(f"{len(signed)} requests reached the local control plane, "
          f"{sum(c.signature_ok for c in signed)} with a valid SigV4 signature")
    fake.stop()


if __name__ == "__main__":
    main()
