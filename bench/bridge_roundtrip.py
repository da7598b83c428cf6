"""Round trip of a trivial operation through the runtime bridge, next to the standard library's roads.

block_on (blocking call, interpreter lock released) vs ThreadPoolExecutor.submit().result();
an awaited coroutine object vs asyncio.to_thread. Prints microseconds per call and the ratios.
"""
import asyncio
import concurrent.futures
import time

import _zz_testkit as kit

N = 20000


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


def main():
    blocking = per_call(lambda: kit.add(1, 2))
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        executor = per_call(lambda: pool.submit(add, 1, 2).result())
    awaited = per_await(lambda: kit.add_async(1, 2))
    to_thread = per_await(lambda: asyncio.to_thread(add, 1, 2), n=N // 4)
    print(f"block_on                      {blocking:8.2f} us/call")
    print(f"ThreadPoolExecutor round trip {executor:8.2f} us/call   ratio {executor / blocking:5.2f}x")
    print(f"awaited coroutine             {awaited:8.2f} us/call")
    print(f"asyncio.to_thread             {to_thread:8.2f} us/call   ratio {to_thread / awaited:5.2f}x")


if __name__ == "__main__":
    main()
