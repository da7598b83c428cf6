"""The control-plane client's connections, counted at the fake by the client's end of each one:
kept once warm, never more than the pool's cap under a crowd, and the same kept connections serving
blocking calls and awaited ones."""
import asyncio

import zezoruzi as z

CAP = 256  # the pool's default cap on one origin's connections carrying calls


def connections(fake):
    return {r.peer for r in fake.requests}


def test_calls_after_the_first_reuse_the_kept_connection(control_plane):
    control_plane.add_vm("vm-1")
    plane = z.ControlPlane(z.Region.us_east_1())
    for _ in range(20):
        assert plane.get("vm-1").state == "RUNNING"
    assert len(connections(control_plane)) == 1

    async def awaited():
        for _ in range(10):
            assert (await plane.get_async("vm-1")).state == "RUNNING"

    asyncio.run(awaited())
    assert len(connections(control_plane)) == 1


def test_a_crowd_opens_at_most_the_cap_and_a_warm_client_opens_none(control_plane):
    control_plane.add_vm("vm-1")
    control_plane.latency = 0.002  # so that the calls overlap
    plane = z.ControlPlane(z.Region.us_east_1())

    async def crowd(n):
        answers = await asyncio.gather(*(plane.get_async("vm-1") for _ in range(n)))
        assert all(a.state == "RUNNING" for a in answers)

    asyncio.run(crowd(600))
    first = connections(control_plane)
    assert len(first) <= CAP
    control_plane.requests.clear()
    asyncio.run(crowd(32))
    assert connections(control_plane) <= first
