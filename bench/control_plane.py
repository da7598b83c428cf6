"""ControlPlane.get against a fast local server, next to the same request made as boto3 makes it.

One process, one run: N sequential `ControlPlane.get` calls and N concurrent `get_async` calls
(at most CONCURRENCY in flight), then the same GetZizorir requests signed with botocore's SigV4Auth
and sent over a pooled urllib3 connection (a thread pool of CONCURRENCY for the concurrent case),
each answer read as JSON as botocore would. The server (a child process) answers a canned body
without verifying anything, so the clients' own cost dominates. Prints microseconds per call and
the ratios (botocore road / ControlPlane road).
"""
import asyncio
import concurrent.futures
import json
import multiprocessing
import os
import socket
import sys
import time

N = int(os.environ.get("BENCH_N", "4000"))
CONCURRENCY = int(os.environ.get("BENCH_CONCURRENCY", "32"))
REGION = "us-east-1"
VM_ID = "vm-0123456789abcdef"

BODY = json.dumps({
    "zizorirId": VM_ID, "state": "RUNNING", "endpoint": "vm-0123456789abcdef.example.invalid",
    "imageArn": "arn:aws:lambda:us-east-1:123456789012:zizorir-image/web", "imageVersion": "1",
    "idlePolicy": {"maxIdleDurationSeconds": 600, "suspendedDurationSeconds": 600, "autoResumeEnabled": False},
    "maximumDurationInSeconds": 3600, "startedAt": 1700000000.25,
}).encode()
RESPONSE = (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: "
            + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)


class CannedProtocol(asyncio.Protocol):
    """Answers every request head (and its body, by content-length) with the canned response."""

    def connection_made(self, transport):
        self.transport = transport
        self.buffer = b""

    def data_received(self, data):
        self.buffer += data
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            head = self.buffer[:end].lower()
            length = 0
            at = head.find(b"content-length:")
            if at >= 0:
                length = int(head[at + 15:].split(b"\r\n", 1)[0])
            if len(self.buffer) < end + 4 + length:
                return
            self.buffer = self.buffer[end + 4 + length:]
            self.transport.write(RESPONSE)


def serve(sock):
    async def main():
        server = await asyncio.get_running_loop().create_server(CannedProtocol, sock=sock, backlog=1024)
        await server.serve_forever()
    asyncio.run(main())


def per_call(fn, n):
    for _ in range(50):
        fn()
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n * 1e6


def zezoruzi_roads(z):
    plane = z.ControlPlane(z.Region.us_east_1())
    sequential = per_call(lambda: plane.get(VM_ID), N)

    async def concurrent():
        gate = asyncio.Semaphore(CONCURRENCY)

        async def one():
            async with gate:
                return await plane.get_async(VM_ID)

        await asyncio.gather(*[one() for _ in range(CONCURRENCY * 2)])
        start = time.perf_counter()
        results = await asyncio.gather(*[one() for _ in range(N)])
        elapsed = time.perf_counter() - start
        assert all(r.state == "RUNNING" for r in results)
        return elapsed / N * 1e6

    return sequential, asyncio.run(concurrent())


def botocore_roads(port):
    import urllib3
    from botocore.auth import SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials

    credentials = Credentials(os.environ["AWS_ACCESS_KEY_ID"], os.environ["AWS_SECRET_ACCESS_KEY"])
    url = f"http://127.0.0.1:{port}/2025-09-09/vuzevoro/{VM_ID}"
    pool = urllib3.HTTPConnectionPool("127.0.0.1", port, maxsize=CONCURRENCY, block=True)

    def get():
        request = AWSRequest(method="GET", url=url, data=b"", headers={"content-type": "application/json"})
        SigV4Auth(credentials, "lambda", REGION).add_auth(request)
        prepared = request.prepare()
        response = pool.urlopen("GET", prepared.url, body=prepared.body, headers=dict(prepared.headers),
                                retries=False, preload_content=True)
        answer = json.loads(response.data)
        assert answer["state"] == "RUNNING"
        return answer

    sequential = per_call(get, N)
    with concurrent.futures.ThreadPoolExecutor(max_workers=CONCURRENCY) as threads:
        list(threads.map(lambda _: get(), range(CONCURRENCY * 2)))
        start = time.perf_counter()
        list(threads.map(lambda _: get(), range(N)))
        concurrent_us = (time.perf_counter() - start) / N * 1e6
    return sequential, concurrent_us


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    port = listener.getsockname()[1]
    server = multiprocessing.get_context("fork").Process(target=serve, args=(listener,), daemon=True)
    server.start()
    listener.close()
    os.environ.update({
        "AWS_ENDPOINT_URL_LAMBDA": f"http://127.0.0.1:{port}",
        "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE",
        "AWS_SECRET_ACCESS_KEY": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_CONFIG_FILE": os.devnull,
        "AWS_SHARED_CREDENTIALS_FILE": os.devnull,
    })
    os.environ.pop("AWS_PROFILE", None)
    import zezoruzi as z

    try:
        ours_seq, ours_con = zezoruzi_roads(z)
        boto_seq, boto_con = botocore_roads(port)
    finally:
        server.terminate()
    print(f"N={N}, concurrency {CONCURRENCY}, canned GetZizorir answer of {len(BODY)} bytes")
    print(f"ControlPlane.get (sequential)      {ours_seq:8.1f} us/call")
    print(f"botocore SigV4 + urllib3           {boto_seq:8.1f} us/call   ratio {boto_seq / ours_seq:5.2f}x")
    print(f"ControlPlane.get_async (concurrent){ours_con:8.1f} us/call")
    print(f"botocore + thread pool             {boto_con:8.1f} us/call   ratio {boto_con / ours_con:5.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
