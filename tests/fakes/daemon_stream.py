"""The event stream of the daemon stand-in: `GET /v1/exec/{id}/stream?offset=N` as server-sent events.

Each output event is one 16 KiB pipe read, base64-encoded, in the one offset space of the exec; a
subscriber asking for bytes the replay ring no longer holds gets a gap first, and one that falls more
than `lag_cap` bytes behind the live output gets a gap over what it missed. The exit event follows
the last output once the exec is done. Keepalive comments go out every `keepalive` seconds of quiet.

Faults are scripted per connection (`StreamFaults.script`), each used by one connection in turn, or
for every connection once the script is used up (`StreamFaults.every`): cut
the connection or end its body cleanly after N events, go silent (no keepalives) after N events,
answer a status instead, write frames with other line ends, answer an HTML page, or corrupt the
base64 of the next output.
"""

from __future__ import annotations

import asyncio
import base64
import json
from dataclasses import dataclass
from typing import TYPE_CHECKING, List, Optional

from aiohttp import web

if TYPE_CHECKING:
    from .daemon_exec import ExecRecord

HTML_PAGE = b"<html><head><title>502 Bad Gateway</title></head><body>" + b"x" * (5 * 1024 * 1024) + b"</body></html>"


@dataclass
class StreamFault:
    """One connection's misbehaviour; with nothing set the connection is served normally."""
    cut_after: Optional[int] = None    # close the connection after this many events, mid-body
    end_after: Optional[int] = None    # end the body cleanly after this many events, with no exit
    stall_after: Optional[int] = None  # then say nothing at all, keepalives included
    status: Optional[int] = None       # answer this status with a JSON error instead
    line_end: str = "\n"               # "\n\r\n" or "\r\n" write frames with other line ends
    html: bool = False                 # answer 200 with an HTML page, no frames
    bad_base64: bool = False           # the first output event carries undecodable base64
    good_before_bad: int = 0           # ... after this many output events sent as they are


class StreamFaults:
    def __init__(self) -> None:
        self._queue: List[StreamFault] = []
        self.every: Optional[StreamFault] = None  # served once the script is used up
        self.keepalive = 1.0
        self.lag_cap: Optional[int] = None  # bytes a live subscriber may fall behind before a gap
        self.connections = 0                 # stream connections served so far
        self.open = 0                        # stream connections open now
        self.output_written = 0              # output bytes written to every stream, before encoding

    def script(self, *faults: StreamFault) -> None:
        self._queue.extend(faults)

    def next(self) -> StreamFault:
        if self._queue:
            return self._queue.pop(0)
        return self.every or StreamFault()


def _frame(event: str, data: dict, line_end: str) -> bytes:
    body = json.dumps(data, separators=(",", ":"))
    return f"event: {event}{line_end}data: {body}{line_end}{line_end}".encode()


async def serve_stream(request: web.Request, r: "ExecRecord", faults: StreamFaults) -> web.StreamResponse:
    try:
        offset = int(request.query.get("offset", "0"))
    except ValueError:
        return web.json_response({"error": "bad_request", "message": "offset"}, status=400)
    fault = faults.next()
    faults.connections += 1
    if fault.status is not None:
        return web.json_response({"error": "scripted", "message": "scripted"}, status=fault.status)
    response = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
    await response.prepare(request)
    faults.open += 1
    try:
        if fault.html:
            await response.write(HTML_PAGE)
            await response.write_eof()
            return response
        await _events(request, response, r, offset, fault, faults)
    except (ConnectionError, asyncio.CancelledError):
        raise
    finally:
        faults.open -= 1
    return response


async def _events(request: web.Request, response: web.StreamResponse, r: "ExecRecord", offset: int,
                  fault: StreamFault, faults: StreamFaults) -> None:
    sent = 0
    bad_pending = fault.bad_base64
    good_left = fault.good_before_bad

    async def cut_or_stall() -> bool:
        if fault.cut_after is not None and sent >= fault.cut_after:
            request.transport.close()
            return True
        if fault.end_after is not None and sent >= fault.end_after:
            await response.write_eof()
            return True
        if fault.stall_after is not None and sent >= fault.stall_after:
            await asyncio.sleep(3600)
        return False

    if await cut_or_stall():
        return
    while True:
        # What the ring still holds from `offset` on; what it no longer holds is a gap.
        first = r.events[0].offset if r.events else r.next_offset
        if offset < first:
            await response.write(_frame("gap", {"from": offset, "to": first}, fault.line_end))
            offset = first
            sent += 1
            if await cut_or_stall():
                return
        if faults.lag_cap is not None and r.next_offset - offset > faults.lag_cap:
            await response.write(_frame("gap", {"from": offset, "to": r.next_offset}, fault.line_end))
            offset = r.next_offset
            sent += 1
            if await cut_or_stall():
                return
        pending = [e for e in r.events if e.offset + len(e.data) > offset]
        for e in pending:
            skip = max(offset - e.offset, 0)
            data = e.data[skip:]
            encoded = base64.b64encode(data).decode()
            if bad_pending and good_left:
                good_left -= 1
            elif bad_pending:
                encoded, bad_pending = encoded[:-1] + "!", False
            await response.write(_frame("output", {"stream": e.stream, "offset": e.offset + skip, "output": encoded},
                                        fault.line_end))
            faults.output_written += len(data)
            offset = e.offset + len(e.data)
            sent += 1
            if await cut_or_stall():
                return
        if r.done and offset >= r.next_offset:
            await response.write(_frame("exit", {
                "exit_code": r.exit_code, "signal": r.signal, "timed_out": r.timed_out, "truncated": r.truncated,
                "writers_may_be_alive": r.writers_may_be_alive, "offset": r.next_offset}, fault.line_end))
            await response.write_eof()
            return
        changed = r.changed
        try:
            await asyncio.wait_for(changed.wait(), faults.keepalive)
        except asyncio.TimeoutError:
            await response.write(b": keepalive\n\n")
