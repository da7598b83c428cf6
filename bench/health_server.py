"""The daemon's health route alone, over HTTPS with a trustme CA or over plain HTTP, as a raw
asyncio server in a process of its own: GET /v1/health answers a fixed record on a kept-alive
connection. Writes the CA bundle to the path given (https) and prints its port on stdout.

Usage: health_server.py https CA_PATH | health_server.py http
"""
import asyncio
import json
import ssl
import sys

BODY = json.dumps({"version": "0.9.0-bench", "bootstrapped": True, "identity_degraded": False,
                   "identity_repaired": True}).encode()
ANSWER = b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n%s" % (len(BODY), BODY)


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            if not head:
                break
            writer.write(ANSWER)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def main():
    context = None
    if sys.argv[1] == "https":
        import trustme

        ca = trustme.CA()
        ca.cert_pem.write_to_path(sys.argv[2])
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert("127.0.0.1", "localhost").configure_cert(context)
    server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=context)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1:2] not in (["http"], ["https"]) or (sys.argv[1] == "https" and len(sys.argv) != 3):
        sys.exit(__doc__)  # a stand-in, started by bench/sessions.py: not a benchmark of its own
    asyncio.run(main())
