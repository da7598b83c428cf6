"""The main job: one VM's whole life, driven end to end against the local stand-ins of the service.

Starts the stand-ins `make stand-ins` runs (a control plane over HTTPS that checks every request's
SigV4 signature, whose RunZizorir starts a daemon behind an endpoint proxy of its own), points
this process's client at them, then launches a `Sandbox`, runs a command with its output
streamed, sends a file up and reads it back, suspends and resumes the VM (the session follows it
to its new endpoint), hands it to "another process" and adopts it back, tears it down with a
report, and prices the run it just measured. Each section opens with one line saying what it
shows. Nothing leaves 127.0.0.1, and nothing the demo started outlives it.
"""
import asyncio
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from fakes.local_service import IMAGE_NAME, LocalService  # noqa: E402


def section(title: str, what: str) -> None:
    print(f"\n== {title}: {what}")


def show_lines(prefix: str = "  | "):
    """An on_output callback that prints whole lines as they arrive."""
    pending = [""]

    def show(chunk) -> None:
        *lines, pending[0] = (pending[0] + chunk.text()).split("\n")
        for line in lines:
            print(prefix + line)

    return show


def main() -> None:
    service = LocalService().start()
    try:
        tour(service)
    finally:
        service.stop()  # the VMs' daemons and every process they started end here


def tour(service: LocalService) -> None:
    service.apply_to(os.environ)

    import zezoruzi as z

    region = z.Region.us_east_1()
    print(f"zezoruzi {z.__version__} against the local stand-ins (control plane at {service.url})")

    section("launch", "Sandbox.run starts a VM, waits until it runs and its daemon answers, and returns a Session")
    launched_at = time.monotonic()
    with z.Sandbox(region) as sandbox:
        session = sandbox.run(image_identifier=IMAGE_NAME, launch_env={"GREETING": "hello from the VM"})
        print(f"  VM {sandbox.zizorir_id} is {sandbox.lifecycle}; its daemon answers at {sandbox.endpoint}")
        print(f"  outbound traffic: {session.egress_posture!r}: the launch did not block it "
              "(deny_egress=True or a VPC connector would)")

        section("exec", "run_to_completion hands output over while the command still runs")
        result = session.run_to_completion(
            "echo \"$GREETING\"; for i in 1 2 3; do echo \"step $i\"; sleep 0.1; done; uname -s",
            shell=True, inherit_image_env=True, timeout_sec=60, on_output=show_lines())
        print(f"  exit code {result.exit_code}")

        section("files", "upload_file and download_file move bytes into the VM and back")
        session.upload_file("/workspace/notes.txt", b"a file up to the VM and back\n")
        print(f"  read back: {session.download_file('/workspace/notes.txt')!r}")

        section("suspend and resume", "a suspended VM keeps its memory and files; it comes back at a new endpoint")
        before = sandbox.endpoint
        suspended_at = time.monotonic()
        print(f"  suspend -> {sandbox.suspend()}")
        resumed_at = time.monotonic()
        sandbox.resume()
        print(f"  resumed at a new endpoint ({before} -> {sandbox.endpoint})")
        print("  the same session follows it and the file is still there:",
              session.download_file("/workspace/notes.txt").decode().strip())

        section("hand-off", "detach gives another process what it needs to take the VM over; adopt takes it")
        record = sandbox.detach()
        print(f"  {record!r}")
        print("  (the agent token stays out of reprs and messages; record.to_dict() holds it: keep that private)")

        async def adopt_and_end():
            adopted = await z.Sandbox.adopt_async(region, record.zizorir_id, record.endpoint, record.agent_token)
            print(f"  adopted {adopted.zizorir_id} from an event loop: it is {adopted.lifecycle}")
            section("teardown", "terminate ends the VM and reports what it ended and anything left behind")
            return await adopted.terminate_async(wait_for_terminated=True)

        report = asyncio.run(adopt_and_end())
    ended_at = time.monotonic()
    print(f"  terminate accepted: {report.terminate_accepted}; anything leaked: {report.leaked}; "
          f"lifecycle {report.lifecycle}")

    section("cost", "run_report prices what this run measured: running time, suspended time and one resume")
    running = (suspended_at - launched_at) + (ended_at - resumed_at)
    suspended = resumed_at - suspended_at
    cost = z.run_report(z.SizeClass.default_class(), running=z.Duration.measured(running),
                        suspended=z.Duration.measured(suspended), suspend_resume_cycles=1, label="demo run")
    print(f"  running {running:.2f} s, suspended {suspended:.3f} s, 1 suspend and resume")
    if cost.staleness:
        rates = z.RateTable.pinned()
        print(f"  (the rates ship with the library, read from {rates.source_url} on {rates.retrieved}; the report "
              "warns that they are old: compare them with that page, or use a newer release of the library)")
    print("\n".join("  " + line for line in cost.render().splitlines()))
    print("  (however short a suspension, its snapshot is billed for the minimum retention: see the suspended line)")

    signed = service.control_plane.requests
    print(f"\n{len(signed)} requests reached the local control plane, "
          f"{sum(c.signature_ok for c in signed)} of them with a valid SigV4 signature")


if __name__ == "__main__":
    main()
