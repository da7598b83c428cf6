"""An asyncio event loop on a daemon thread of its own, for the stand-ins that serve from one."""

from __future__ import annotations

import asyncio
import threading
from typing import Awaitable, Callable, List, Optional


class LoopThread:
    def __init__(self, name: str) -> None:
        self.name = name
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None

    def start(self, setup: Callable[[], Awaitable[None]]) -> None:
        """Starts the loop and runs `setup` on it; raises what `setup` raised."""
        ready = threading.Event()
        failure: List[BaseException] = []

        def run() -> None:
            self.loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self.loop)
            try:
                self.loop.run_until_complete(setup())
            except BaseException as e:  # noqa: BLE001 - reported to the starting thread
                failure.append(e)
                ready.set()
                return
            ready.set()
            self.loop.run_forever()

        self._thread = threading.Thread(target=run, name=self.name, daemon=True)
        self._thread.start()
        ready.wait(10)
        if failure:
            raise failure[0]

    def stop(self, cleanup: Callable[[], Awaitable[None]]) -> bool:
        """Runs `cleanup` on the loop, then ends it; False when it was not running."""
        if self.loop is None:
            return False
        asyncio.run_coroutine_threadsafe(cleanup(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(10)
        self.loop = None
        return True
