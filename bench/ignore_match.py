"""Ignore decisions for many paths, next to the same rules compiled to Python regular expressions.

PATHS relative names (nested up to five deep) are decided under twenty .dockerignore patterns with
exceptions, once through the native matcher (the test probe, one call for all paths) and once through
a Python reference: each pattern compiled to `re` as `fnmatch.translate` does, but with `*` and `?`
kept within a segment and `**` crossing them, applied to the name and each ancestor, the last match
deciding. ROUNDS rounds alternate the two sides; both must agree in every round. Prints microseconds
per path and the median ratio (Python / native) beside its aim of 20x, and exits 1 below it.
"""
import os
import random
import re
import sys
import time

PATHS = int(os.environ.get("BENCH_PATHS", "100000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
AIM = 20.0
IGNORE = """
node_modules
**/node_modules
*.log
!important.log
build/**
!build/keep/**
**/__pycache__
*.pyc
.git
dist
!dist/*.whl
**/*.tmp
docs/**/*.png
[Tt]humbs.db
.env*
!.env.example
coverage/
target/**/*.o
**/.cache/**
vendor/??/*.so
"""


def translate(pattern):
    out, i, n = [], 0, len(pattern)
    while i < n:
        c = pattern[i]
        i += 1
        if c == "*":
            if i < n and pattern[i] == "*":
                i += 1
                if i < n and pattern[i] == "/":
                    i += 1
                out.append(".*" if i == n else "(?:.*/)?")
            else:
                out.append("[^/]*")
        elif c == "?":
            out.append("[^/]")
        elif c == "[":
            j = pattern.index("]", i + 1)
            body = pattern[i:j]
            out.append("[" + ("^" + body[1:] if body.startswith("^") else body) + "]")
            i = j + 1
        else:
            out.append(re.escape(c))
    return re.compile("".join(out) + r"\Z", re.S)


def python_rules(text):
    rules = []
    for line in text.split("\n"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        exception = line.startswith("!")
        body = line[1:] if exception else line
        body = "/".join(s for s in body.split("/") if s not in ("", "."))
        rules.append((translate(body), exception))
    return rules


def python_decide(rules, path):
    parts = path.split("/")
    candidates = ["/".join(parts[:k]) for k in range(1, len(parts) + 1)]
    excluded = False
    for regex, exception in rules:
        for c in candidates:
            if regex.match(c):
                excluded = not exception
                break
    return excluded


def make_paths(n):
    rng = random.Random(3)
    heads = ["src", "node_modules", "build", "build/keep", "dist", "docs/img", "lib/node_modules", "target/x",
             "vendor/ab", ".cache", "pkg/__pycache__", "app", "tests", ".git", "coverage"]
    leaves = ["main.py", "a.log", "important.log", "x.pyc", "y.tmp", "p.png", "Thumbs.db", ".env", ".env.example",
              "m.o", "lib.so", "pkg.whl", "readme.md", "index.js"]
    out = []
    for _ in range(n):
        mid = "/".join(rng.choice(["a", "b", "c", "deep", "z"]) for _ in range(rng.randint(0, 3)))
        out.append("/".join(p for p in (rng.choice(heads), mid, rng.choice(leaves)) if p))
    return out


def main():
    import statistics

    import _zz_testkit as kit

    paths = make_paths(PATHS)
    rules = python_rules(IGNORE)
    native_times, python_times, ratios = [], [], []
    for _ in range(max(ROUNDS, 5)):
        t = time.perf_counter()
        native = kit.ignore_decisions(IGNORE, paths)
        native_s = time.perf_counter() - t
        t = time.perf_counter()
        reference = [python_decide(rules, p) for p in paths]
        python_s = time.perf_counter() - t
        if native != reference:
            bad = next(p for p, a, b in zip(paths, native, reference) if a != b)
            print(f"decisions differ, first at {bad!r}")
            return 1
        native_times.append(native_s)
        python_times.append(python_s)
        ratios.append(python_s / native_s)
    ratio = statistics.median(ratios)
    print(f"{PATHS} paths, 20 patterns, {sum(native)} excluded, decisions equal in {len(ratios)} rounds")
    print(f"native: {statistics.median(native_times) * 1e6 / PATHS:.2f} us/path; "
          f"python re: {statistics.median(python_times) * 1e6 / PATHS:.2f} us/path (medians)")
    print(f"ratio python / native: {ratio:.1f}x (aim >= {AIM:.0f}x) {'ok' if ratio >= AIM else 'MISSED'}")
    return 0 if ratio >= AIM else 1


if __name__ == "__main__":
    sys.exit(main())
