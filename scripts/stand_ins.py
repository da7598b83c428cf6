"""Runs the service's local stand-ins in the foreground until Ctrl-C, for trying the library without
an AWS account.

Prints the shell lines that point a client at them: paste them into another terminal (or
`eval "$(...)"` them), then run your own script there. Launched VMs are local processes under a
temporary directory; nothing listens beyond 127.0.0.1, and nothing started here outlives Ctrl-C.

    python scripts/stand_ins.py [--pythonpath DIR]

`--pythonpath` adds an `export PYTHONPATH=DIR` line, for a module built in the tree rather than
installed with pip.
"""

from __future__ import annotations

import argparse
import shlex
import signal
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from fakes.local_service import IMAGE_NAME, LocalService  # noqa: E402

# The stand-ins are ready once this line is printed (after the exports); tests wait for it.
READY = "# stand-ins ready; Ctrl-C stops them"


def shell_lines(service: LocalService, pythonpath: str | None) -> list[str]:
    lines = [f"export {name}={shlex.quote(value)}" for name, value in service.environment().items()]
    if pythonpath:
        lines.append(f"export PYTHONPATH={shlex.quote(pythonpath)}")
    lines.append("unset " + " ".join(service.unset))
    return lines


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pythonpath", help="a directory holding the built zezoruzi module")
    args = parser.parse_args()

    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())

    service = LocalService().start()
    try:
        print(f"# local control plane at {service.url}; each launched VM gets a daemon behind an "
              f"endpoint proxy of its own")
        print(f"# the image {IMAGE_NAME!r} is ready to launch; region {service.environment()['AWS_REGION']}")
        print("# in another terminal, run these, then your script:")
        print("\n".join(shell_lines(service, args.pythonpath)))
        print(READY, flush=True)
        while not stop.wait(3600):
            pass
    finally:
        service.stop()
    print("# stand-ins stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
