"""Loopback stand-ins for the programs a VM serves on its guest ports: a TCP echo and a TCP sink
(reads everything, answers nothing, counts bytes), each on 127.0.0.1 with an OS-chosen port and a
thread per connection.
"""

from __future__ import annotations

import socket
import threading
from typing import List


class TcpGuest:
    def __init__(self, echo: bool = True) -> None:
        self.echo = echo
        self.received = 0
        self.connections = 0
        self._lock = threading.Lock()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._threads: List[threading.Thread] = []
        self._closed = False
        threading.Thread(target=self._accept, name="zz-guest", daemon=True).start()

    def _accept(self) -> None:
        while not self._closed:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    break
                with self._lock:
                    self.received += len(data)
                if self.echo:
                    try:
                        conn.sendall(data)
                    except OSError:
                        return
            try:
                conn.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def close(self) -> None:
        self._closed = True
        self._listener.close()
