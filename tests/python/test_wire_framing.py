"""Answers whose framing never ends (a chunk-size line, or a trailer section, that goes on for ever)
fail as wire errors once the client's read buffer is full, for every kind of daemon call; the
client's memory stays small. Each case runs in a program of its own so that its peak RSS is its own."""

import subprocess
import sys

import pytest

from fakes.daemon import Script

PROGRAM = r"""
import sys
import zezoruzi

def peak():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

url, token, call = sys.argv[1:]
session = zezoruzi.Session.direct(url, token)
calls = {
    "health": lambda: session.health(),
    "download_tar": lambda: session.download_tar("/srv"),
    "stream": lambda: list(session.exec("endless").stream(reconnect=False)),
}
start = peak()
try:
    calls[call]()
    print("no error")
except Exception as e:
    print(type(e).__name__)
    print(str(e).replace("\n", " "))
print(peak() - start)
"""

PATHS = {"health": "/v1/health", "download_tar": "/v1/fs/tar", "stream": "/v1/exec/endless/stream"}


@pytest.mark.parametrize("framing", ["extension", "trailers"])
@pytest.mark.parametrize("call", ["health", "download_tar", "stream"])
def test_endless_framing_is_a_wire_error_within_the_buffer_cap(daemon, call, framing):
    daemon.script(PATHS[call], Script(endless=framing, endless_limit=256 << 20))
    done = subprocess.run([sys.executable, "-c", PROGRAM, daemon.url, daemon.agent_token, call],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    kind, message, grown = done.stdout.splitlines()
    assert kind == "RetryableError", message
    assert "failed on the wire: reading the response body failed: a chunk line or trailer section runs past" in message
    assert int(grown) < 64 << 20
