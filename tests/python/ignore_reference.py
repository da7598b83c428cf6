"""A plain reading of the ignore-file rules in Python: the reference the native matcher is compared with."""

WS = " \t\n\r\f\v"


def normalize(text):
    rooted = text.startswith("/")
    kept = []
    for seg in text.split("/"):
        if seg in ("", "."):
            continue
        if seg == "..":
            if kept and kept[-1] != "..":
                kept.pop()
            elif not rooted:
                kept.append(seg)
            continue
        kept.append(seg)
    if not kept:
        return "/" if rooted else "."
    return "/".join(kept)


class Refused(Exception):
    pass


def compile_glob(p):
    tokens, i, n = [], 0, len(p)
    while i < n:
        c = p[i]
        i += 1
        if c == "*":
            if i < n and p[i] == "*":
                i += 1
                if i < n and p[i] == "/":
                    i += 1
                tokens.append(("**$",) if i == n else ("**",))
            else:
                tokens.append(("*",))
        elif c == "?":
            tokens.append(("?",))
        elif c == "\\":
            tokens.append(("lit", p[i] if i < n else "\\"))
            i += 1 if i < n else 0
        elif c == "[":
            negated, ranges = False, []
            if i < n and p[i] == "^":
                negated, i = True, i + 1
            while True:
                if i == n:
                    raise Refused("a `[` is never closed")
                first = p[i]
                i += 1
                if first == "\\":
                    if i == n:
                        raise Refused("a class ends in an escape")
                    first, i = p[i], i + 1
                elif first == "]" and ranges:
                    break
                last = first
                if i + 1 < n and p[i] == "-" and p[i + 1] != "]":
                    last, i = p[i + 1], i + 2
                    if last == "\\":
                        if i == n:
                            raise Refused("a class ends in an escape")
                        last, i = p[i], i + 1
                    if last < first:
                        raise Refused(f"the class range {first}-{last} runs backwards")
                ranges.append((first, last))
            tokens.append(("class", ranges, negated))
        else:
            tokens.append(("lit", c))
    return tokens


def match(tokens, path, t=0, i=0):
    if t == len(tokens):
        return i == len(path)
    tok = tokens[t]
    kind = tok[0]
    if kind == "lit":
        return i < len(path) and path[i] == tok[1] and match(tokens, path, t + 1, i + 1)
    if kind == "?":
        return i < len(path) and path[i] != "/" and match(tokens, path, t + 1, i + 1)
    if kind == "class":
        if i >= len(path):
            return False
        member = any(a <= path[i] <= b for a, b in tok[1])
        return member != tok[2] and match(tokens, path, t + 1, i + 1)
    if kind == "*":
        j = i
        while True:
            if match(tokens, path, t + 1, j):
                return True
            if j == len(path) or path[j] == "/":
                return False
            j += 1
    if kind == "**":
        starts = [i] + [k + 1 for k in range(i, len(path)) if path[k] == "/"]
        return any(match(tokens, path, t + 1, j) for j in starts)
    return True  # "**" at the end


def read_patterns(text):
    if text.startswith("\ufeff"):
        text = text[1:]
    patterns = []
    for line in text.split("\n"):
        if line.endswith("\r"):
            line = line[:-1]
        line = line.strip(WS)
        if not line or line.startswith("#"):
            continue
        body, exception = line, False
        if body.startswith("!"):
            body, exception = body[1:], True
            if not body:
                raise Refused('illegal exclusion pattern "!": an exception needs a pattern after the `!`.')
        try:
            patterns.append((compile_glob(normalize(body)), exception))
        except Refused as e:
            quoted = '"' + line.replace("\\", "\\\\").replace('"', '\\"') + '"'
            raise Refused(f"the ignore pattern {quoted} is malformed: {e}") from None
    return patterns


def excluded(patterns, path):
    result = False
    parts = path.split("/")
    candidates = ["/".join(parts[:k]) for k in range(1, len(parts) + 1)]
    for tokens, exception in patterns:
        if any(match(tokens, c) for c in candidates):
            result = not exception
    return result
