"""Session.run_sync(["true"]) against the daemon's canned records, beside the same three exchanges
(start, poll, ack) made with http.client on one kept-alive connection and read as JSON.

The server (bench/exec_bench_server.py) runs in a process of its own and answers each request
with a fixed body, so what differs between the two is the clients' own cost. The two roads run in
turn, round after round (BENCH_ROUNDS, at least 5); prints each round's microseconds per call (wall)
for both, the median ratio beside its aim (at most 1.0x of http.client), and exits 1 when it misses.
"""
import http.client
import json
import os
import statistics
import subprocess
import sys
import time

import zezoruzi

N = int(os.environ.get("BENCH_N", "2000"))
ROUNDS = max(5, int(os.environ.get("BENCH_ROUNDS", "5")))
AIM = 1.0
TOKEN = "bench-token"
HERE = os.path.dirname(os.path.abspath(__file__))


def start_server(stream_bytes=0, split=False):
    args = [sys.executable, os.path.join(HERE, "exec_bench_server.py"), str(stream_bytes)] + (["split"] if split else [])
    server = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    return server, int(server.stdout.readline())


def with_http_client(port):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    headers = {"Authorization": f"Bearer {TOKEN}", "content-type": "application/json"}

    def call():
        body = json.dumps({"exec_id": "x-1", "command": ["true"], "shell": False, "cwd": None, "env": {},
                           "user": None, "group": None, "timeout_sec": None, "stdin": False,
                           "reap_group_on_exit": False, "inherit_image_env": False})
        conn.request("POST", "/v1/exec/start", body, headers)
        json.loads(conn.getresponse().read())
        conn.request("GET", "/v1/exec/x-1", headers=headers)
        json.loads(conn.getresponse().read())
        conn.request("POST", "/v1/exec/x-1/ack", headers=headers)
        return json.loads(conn.getresponse().read())
    return call


def per_call_us(call):
    started = time.perf_counter()
    for _ in range(N):
        call()
    return (time.perf_counter() - started) / N * 1e6


def main():
    server, port = start_server()
    ours, theirs = [], []
    try:
        session = zezoruzi.Session.direct(f"http://127.0.0.1:{port}", TOKEN)
        assert session.run_sync(["true"]).exit_code == 0
        plain = with_http_client(port)
        for _ in range(ROUNDS):
            ours.append(per_call_us(lambda: session.run_sync(["true"])))
            theirs.append(per_call_us(plain))
    finally:
        server.kill()
        server.wait()
    ratio = statistics.median(a / b for a, b in zip(ours, theirs))
    print(f"run_sync(['true']), {ROUNDS} rounds x {N} calls each road in turn, canned daemon in its own process")
    print("  zezoruzi run_sync      " + " ".join(f"{v:7.1f}" for v in ours) + "  us/call")
    print("  http.client, 3 calls   " + " ".join(f"{v:7.1f}" for v in theirs) + "  us/call")
    verdict = "ok" if ratio <= AIM else "MISSED"
    print(f"  median ratio           {ratio:7.2f}x  (aim <= {AIM}x)  {verdict}")
    return 0 if ratio <= AIM else 1


if __name__ == "__main__":
    sys.exit(main())
