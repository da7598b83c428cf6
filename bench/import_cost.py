"""What `import zezoruzi` costs a program over `python -c pass`: time and resident memory.

Each round starts two fresh interpreters in turn, one that only reads its own RSS and one that
imports the module first and then reads it the same way; both run with `-X importtime`, whose
cumulative figure for the module is the import time. The memory figure is the difference of the two
RSS readings of the round. Medians of ZZ_BENCH_ROUNDS rounds (15). Aims: at most 5 ms and 5 MB.

It also reads, in one more interpreter, how much of that memory the archive library and the
libraries only it brings in hold (their mappings' RSS), and how long loading them takes alone: what
would be left once the module no longer links them.
"""
import os
import re
import statistics
import subprocess
import sys

ROUNDS = int(os.environ.get("ZZ_BENCH_ROUNDS", "15"))
AIM_MS = 5.0
AIM_MB = 5.0

READ_RSS = "print([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmRSS:')][0])"

# The mapped libraries of an interpreter that imported the module, with their RSS in KiB.
MAPPED = """
import collections, zezoruzi
rss = collections.Counter(); name = None
for line in open('/proc/self/smaps'):
    parts = line.split()
    if not parts[0].endswith(':'):
        name = parts[5] if len(parts) > 5 else None
    elif parts[0] == 'Rss:' and name:
        rss[name] += int(parts[1])
print(zezoruzi.__file__)
for path, kib in rss.items():
    print(kib, path)
"""

LOAD_ALONE = """
import ctypes, sys, time
t = time.perf_counter()
ctypes.CDLL(sys.argv[1])
print((time.perf_counter() - t) * 1e3)
"""


def child(code, *args, importtime=False):
    flags = ["-X", "importtime"] if importtime else []
    out = subprocess.run([sys.executable, *flags, "-c", code, *args], capture_output=True, text=True, check=True)
    return out.stdout, out.stderr


def import_us(stderr):
    for line in stderr.splitlines():
        fields = [f.strip() for f in line.removeprefix("import time:").split("|")]
        if len(fields) == 3 and fields[2] == "zezoruzi":
            return int(fields[1])
    raise SystemExit(f"no import time for zezoruzi in:\n{stderr}")


def one_round():
    plain, _ = child(READ_RSS, importtime=True)
    ours, err = child("import zezoruzi\n" + READ_RSS, importtime=True)
    return import_us(err) / 1e3, (int(ours) - int(plain)) * 1024 / 1e6


def needed(path):
    """The libraries `path` loads, directly or not, by their resolved paths."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    return {os.path.realpath(m.group(1)) for m in re.finditer(r"=> (/\S+)", out)}


def direct_needs(path):
    out = subprocess.run(["objdump", "-p", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"NEEDED\s+(\S+)", out)


def archive_share():
    """RSS (MB) of libarchive and of what only it brings in, and the time (ms) to load them alone."""
    out, _ = child(MAPPED)
    lines = out.splitlines()
    module = lines[0]
    rss = {}
    for line in lines[1:]:
        kib, path = line.split(" ", 1)
        rss[os.path.realpath(path)] = int(kib)
    all_needed = needed(module)
    archive = next((p for p in all_needed if "libarchive" in os.path.basename(p)), None)
    if archive is None:
        return None
    others = set()
    for name in direct_needs(module):
        if "libarchive" in name:
            continue
        path = next((p for p in all_needed if os.path.basename(p).startswith(name.split(".so")[0] + ".so")), None)
        if path:
            others |= needed(path) | {path}
    only_archive = ({archive} | needed(archive)) - others
    mb = sum(rss.get(p, 0) for p in only_archive) * 1024 / 1e6
    loads = sorted(float(child(LOAD_ALONE, archive)[0]) for _ in range(5))
    return mb, statistics.median(loads), sorted(os.path.basename(p) for p in only_archive)


def main():
    times, sizes = [], []
    for _ in range(ROUNDS):
        ms, mb = one_round()
        times.append(ms)
        sizes.append(mb)
    ms, mb = statistics.median(times), statistics.median(sizes)
    print(f"import zezoruzi over python -c pass, median of {ROUNDS} rounds, the two interpreters in turns")
    print(f"  import time (-X importtime)   {ms:6.2f} ms   aim <= {AIM_MS:.0f} ms   (range {min(times):.2f}-{max(times):.2f})")
    print(f"  RSS over python -c pass       {mb:6.2f} MB   aim <= {AIM_MB:.0f} MB   (range {min(sizes):.2f}-{max(sizes):.2f})")
    share = archive_share()
    if share:
        archive_mb, archive_ms, names = share
        print(f"  of which libarchive and what only it loads ({len(names)}: {', '.join(names)}):")
        print(f"    {archive_mb:.2f} MB mapped, {archive_ms:.2f} ms to load alone (median of 5)")
        print(f"  left without them (estimate)  {ms - archive_ms:6.2f} ms, {mb - archive_mb:5.2f} MB")
    missed = ms > AIM_MS or mb > AIM_MB
    print("  MISSED an aim" if missed else "  both aims met")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
