"""The daemon's exec API in its benchmark modes, as a raw asyncio server in a process of its own.

- Canned records: `POST /v1/exec/start` answers running, `GET /v1/exec/{id}` answers exited and
  `POST /v1/exec/{id}/ack` answers the acknowledged record with its output, each a fixed answer
  on a kept-alive connection, so what a client spends is what is measured.
- Uploads and any other request: the body is read (sized or chunked) and the exited record answers.
- A stream: `GET /v1/exec/{id}/stream?offset=N` sends STREAM_BYTES of output as events of one
  pre-encoded 16 KiB block (alternating stdout and stderr when SPLIT is set), then the exit.

Prints its port on stdout and serves until killed. Usage: exec_bench_server.py STREAM_BYTES [SPLIT]
"""
import asyncio
import base64
import json
import os
import socket
import sys

BLOCK = 16 * 1024
STREAM_BYTES = int(sys.argv[1]) if len(sys.argv) > 1 else 0
SPLIT = len(sys.argv) > 2 and sys.argv[2] == "split"
ENCODED = base64.b64encode(bytes(range(256)) * (BLOCK // 256)).decode()


def answer(body: dict) -> bytes:
    data = json.dumps(body, separators=(",", ":")).encode()
    return b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (len(data), data)


START = answer({"exec_id": "", "phase": "running"})
EXITED = answer({"exec_id": "", "phase": "exited", "stdout": "", "stderr": "", "truncated": False,
                 "writers_may_be_alive": False, "exit_code": 0, "signal": None, "timed_out": False})
ACKED = answer({"exec_id": "", "phase": "acked", "stdout": "", "stderr": "", "truncated": False,
                "writers_may_be_alive": False, "exit_code": 0, "signal": None, "timed_out": False})


def frame(event: str, data: str) -> bytes:
    return f"event: {event}\ndata: {data}\n\n".encode()


def chunk(payload: bytes) -> bytes:
    return b"%x\r\n%s\r\n" % (len(payload), payload)


# An output frame's bytes after its offset, the same for every frame: only the chunk size line and
# the event's head are made per frame. A thread sends the stream on a blocking copy of the
# connection, many frames per gathered write, so that the server costs little next to the client
# it measures: no event loop turn and no user-space copy per frame.
OUTPUT_TAIL = memoryview((',"output":"%s"}\n\n\r\n' % ENCODED).encode())
FRAMES_PER_WRITE = 64


def output_chunk_head(side: str, offset: int) -> bytes:
    head = b'event: output\ndata: {"stream":"%s","offset":%d' % (side.encode(), offset)
    return b"%x\r\n%s" % (len(head) + len(OUTPUT_TAIL) - 2, head)


def send_all(sock: socket.socket, pieces: list) -> None:
    pieces = [memoryview(p) for p in pieces]
    while pieces:
        sent = sock.sendmsg(pieces)
        while pieces and sent >= len(pieces[0]):
            sent -= len(pieces[0])
            pieces.pop(0)
        if pieces and sent:
            pieces[0] = pieces[0][sent:]


def send_stream(fd: int, offset: int) -> None:
    with socket.socket(fileno=os.dup(fd)) as sock:
        sock.setblocking(True)
        send_all(sock, [b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n"])
        n = offset // BLOCK
        while n * BLOCK < STREAM_BYTES:
            batch = []
            for _ in range(FRAMES_PER_WRITE):
                if n * BLOCK >= STREAM_BYTES:
                    break
                batch += [output_chunk_head("stderr" if SPLIT and n % 2 else "stdout", n * BLOCK), OUTPUT_TAIL]
                n += 1
            send_all(sock, batch)
        send_all(sock, [chunk(frame("exit", json.dumps({"exit_code": 0, "signal": None, "timed_out": False,
                                                        "truncated": False, "writers_may_be_alive": False,
                                                        "offset": STREAM_BYTES}))), b"0\r\n\r\n"])


async def stream(writer: asyncio.StreamWriter, offset: int) -> None:
    await writer.drain()
    await asyncio.to_thread(send_stream, writer.get_extra_info("socket").fileno(), offset)


async def serve(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            length = 0
            chunked = False
            for line in lines[1:]:
                if line.lower().startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
                elif line.lower().startswith("transfer-encoding:") and "chunked" in line.lower():
                    chunked = True
            if length:
                await reader.readexactly(length)
            while chunked:  # an upload's streamed body: chunks up to the empty one and its blank line
                size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
                await reader.readexactly(size + 2)
                chunked = size > 0
            path, _, query = target.partition("?")
            if path.endswith("/stream"):
                await stream(writer, int(query.partition("=")[2] or 0))
            elif path == "/v1/exec/start":
                writer.write(START)
            elif path.endswith("/ack"):
                writer.write(ACKED)
            elif path.endswith("/kill"):
                writer.write(answer({"exec_id": "", "killed": False}))
            else:
                writer.write(EXITED)
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main() -> None:
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
