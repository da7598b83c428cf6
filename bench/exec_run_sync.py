"""Session.run_sync(["true"]) against the daemon's canned records, beside the same three exchanges
(start, poll, ack) made with http.client on one kept-alive connection and read as JSON.

The server (bench/exec_bench_server.py) runs in a process of its own and answers each request
with a fixed body, so what differs between the two is the clients' own cost. Prints microseconds
per call (wall) for both and the ratio; the aim is within 1.5x of http.client.
"""
import http.client
import json
import os
import subprocess
import sys
import time

import zezoruzi

N = int(os.environ.get("BENCH_N", "2000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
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
    best = None
    for _ in range(ROUNDS):
        started = time.perf_counter()
        for _ in range(N):
            call()
        took = (time.perf_counter() - started) / N * 1e6
        best = took if best is None else min(best, took)
    return best


def main():
    server, port = start_server()
    try:
        session = zezoruzi.Session.direct(f"http://127.0.0.1:{port}", TOKEN)
        assert session.run_sync(["true"]).exit_code == 0
        ours = per_call_us(lambda: session.run_sync(["true"]))
        theirs = per_call_us(with_http_client(port))
    finally:
        server.kill()
        server.wait()
    print(f"run_sync(['true']), best of {ROUNDS} x {N} calls, canned daemon in its own process")
    print(f"  zezoruzi run_sync      {ours:8.1f} us/call")
    print(f"  http.client, 3 calls   {theirs:8.1f} us/call")
    print(f"  ratio                  {ours / theirs:8.2f}x  (aim: within 1.5x)")


if __name__ == "__main__":
    main()
