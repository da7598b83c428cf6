"""Round trip of a trivial operation through the runtime bridge, next to the standard library's roads.

block_on (blocking call, interpreter lock released) vs ThreadPoolExecutor.submit().result();
an awaited coroutine object vs asyncio.to_thread. Each pair is timed in turns, BENCH_ROUNDS rounds
(default 5); prints the median microseconds per call, and the ratio beside its aim: the bridge is
no slower than the standard library's road for the same hop (ratio >= 1.0). Exits 1 on a miss.
"""
import asyncio
import concurrent.futures
import os
import statistics
import sys
import time

import _zz_testkit as kit

N = 20000
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))


def per_call(fn, n=N):
    fn()
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n * 1e6


def per_await(make, n=N):
    async def run():
        await make()
        start = time.perf_counter()
        for _ in range(n):
            await make()
        return (time.perf_counter() - start) / n * 1e6

    return asyncio.run(run())


def add(a, b):
    return a + b


def in_turns(ours, theirs):
    """Median microseconds per call of each, the two timed in turns round by round."""
    rounds = [[], []]
    for _ in range(ROUNDS):
        rounds[0].append(ours())
        rounds[1].append(theirs())
    ratios = [t / o for o, t in zip(*rounds)]
    return statistics.median(rounds[0]), statistics.median(rounds[1]), statistics.median(ratios)


def main():
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        blocking, executor, blocking_ratio = in_turns(lambda: per_call(lambda: kit.add(1, 2)),
                                                      lambda: per_call(lambda: pool.submit(add, 1, 2).result()))
    awaited, to_thread, awaited_ratio = in_turns(lambda: per_await(lambda: kit.add_async(1, 2)),
                                                 lambda: per_await(lambda: asyncio.to_thread(add, 1, 2), n=N // 4))
    print(f"bridge round trip, median of {ROUNDS} rounds")
    print(f"  block_on                      {blocking:8.2f} us/call")
    print(f"  ThreadPoolExecutor round trip {executor:8.2f} us/call   speed-up {blocking_ratio:5.2f}x  aim >= 1.0")
    print(f"  awaited coroutine             {awaited:8.2f} us/call")
    print(f"  asyncio.to_thread             {to_thread:8.2f} us/call   speed-up {awaited_ratio:5.2f}x  aim >= 1.0")
    missed = [name for name, ratio in (("block_on", blocking_ratio), ("awaited coroutine", awaited_ratio)) if ratio < 1.0]
    if missed:
        print("missed: " + ", ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    main()
