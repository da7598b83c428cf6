"""A scripted control plane for the ControlPlane tests: plain HTTP on loopback (the endpoint
setting allows http://), keep-alive, answers per (method, path) from a queue whose last entry
repeats, and a log of every request received."""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Answer:
    def __init__(self, status, body, delay=0.0):
        self.status = status
        self.body = body if isinstance(body, (bytes, str)) else json.dumps(body)
        self.delay = delay


class ScriptedControlPlane:
    def __init__(self):
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle_one(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                answer = fake._take(self.command, self.path, body, {k.lower(): v for k, v in self.headers.items()})
                if answer.delay:
                    time.sleep(answer.delay)
                data = answer.body.encode() if isinstance(answer.body, str) else answer.body
                self.send_response(answer.status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PATCH = do_DELETE = handle_one

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_port}"

    def script(self, method, path, *answers):
        """Answers for `method path` (the path under /2025-09-09, query included), in order."""
        with self.lock:
            self.routes[(method, "/2025-09-09" + path)] = list(answers)

    def _take(self, method, path, body, headers):
        with self.lock:
            self.requests.append((method, path, body, headers))
            self.arrived.notify_all()
            queue = self.routes.get((method, path))
            if not queue:
                return Answer(404, {"message": f"nothing scripted for {method} {path}"})
            return queue.pop(0) if len(queue) > 1 else queue[0]

    def sent(self, method=None):
        with self.lock:
            return [(m, p, b) for m, p, b, _ in self.requests if method is None or m == method]

    def wait_for(self, count, timeout=5.0):
        with self.lock:
            assert self.arrived.wait_for(lambda: len(self.requests) >= count, timeout), self.requests

    def close(self):
        self.server.shutdown()
        self.server.server_close()
