"""An asyncio loop on a thread of its own, on which a stand-in serves."""

from __future__ import annotations

import asyncio
import threading
from typing import Awaitable, Callable, List, Optional


class LoopThread:
    def __init__(self, name: str) -> None:
        self.name = name
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None

    @property
    def running(self) -> bool:
        return self._loop is not None

    def start(self, setup: Callable[[], Awaitable[None]]) -> None:
        """Runs `setup` on the new loop (it binds the server) and returns once it has; its failure is raised here."""
        ready = threading.Event()
        failure: List[BaseException] = []

        def run() -> None:
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
            try:
                self._loop.run_until_complete(setup())
            except BaseException as e:  # noqa: BLE001 - reported to the starting thread
                failure.append(e)
                ready.set()
                return
            ready.set()
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name=self.name, daemon=True)
        self._thread.start()
        ready.wait(10)
        if failure:
            raise failure[0]

    def stop(self, cleanup: Callable[[], Awaitable[None]]) -> None:
        if self._loop is None:
            return
        asyncio.run_coroutine_threadsafe(cleanup(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop = None
