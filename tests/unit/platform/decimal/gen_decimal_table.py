#!/usr/bin/env python3
"""Writes decimal_table.inc: expected results of the exact decimal, computed with Python's decimal
module (exact arithmetic at a generous precision, then one quantize with ROUND_HALF_EVEN).

The model it encodes:
  - a value is a mantissa below 2**96, a sign and a scale of 0..28;
  - sum and difference keep the larger scale, a product the sum of the scales, a quotient the
    fewest places at or above (dividend scale - divisor scale) that hold it exactly, else 28;
  - a result that does not fit is cut once, from the exact value, to the most places that fit;
    when even 0 places do not fit, the result is "overflow";
  - a zero result of arithmetic is positive.

Run it again only when the model changes:  python3 gen_decimal_table.py > decimal_table.inc
"""
import random
from decimal import ROUND_HALF_EVEN, Context, Decimal, Inexact

CTX = Context(prec=500, rounding=ROUND_HALF_EVEN, Emax=10**6, Emin=-(10**6), traps=[])
MAX_MANTISSA = 2**96 - 1
MAX_SCALE = 28


def scale(d):
    return max(0, -d.as_tuple().exponent)


def mantissa(d):
    return abs(int(d.scaleb(scale(d), context=CTX)))


def quantize(d, places):
    return d.quantize(Decimal(1).scaleb(-places), rounding=ROUND_HALF_EVEN, context=CTX)


def text(d):
    return format(d, "f")


def positive_zero(d):
    return d.copy_abs() if d == 0 else d


def fit(exact, natural):
    for s in range(min(natural, MAX_SCALE), -1, -1):
        r = quantize(exact, s)
        if mantissa(r) <= MAX_MANTISSA:
            return text(positive_zero(r))
    return "overflow"


def add(a, b):
    return fit(CTX.add(a, b), max(scale(a), scale(b)))


def sub(a, b):
    return fit(CTX.subtract(a, b), max(scale(a), scale(b)))


def mul(a, b):
    return fit(CTX.multiply(a, b), scale(a) + scale(b))


def div(a, b):
    if b == 0:
        return "division by zero"
    CTX.clear_flags()
    exact = CTX.divide(a, b)
    if not CTX.flags[Inexact]:
        for s in range(max(0, scale(a) - scale(b)), MAX_SCALE + 1):
            r = quantize(exact, s)
            if r == exact:
                if mantissa(r) <= MAX_MANTISSA:
                    return text(positive_zero(r))
                break
    return fit(exact, MAX_SCALE)


OPS = {"+": add, "-": sub, "*": mul, "/": div}

CURATED_ARITH = [
    ("*", "0.0000276944", "3600"), ("*", "0.0000036667", "7200"), ("+", "0.0996998400", "0.0264002400"),
    ("*", "2", "0.00155"), ("*", "2", "0.00535"), ("+", "0.0038", "0.00155"),
    ("/", "1", "3"), ("/", "2", "3"), ("/", "10", "3"), ("/", "1.50", "1"), ("/", "1", "4"),
    ("/", "302400.0", "2628000"), ("/", "1209600", "2628000"), ("/", "0.1261000800", "0.0480333296"),
    ("/", "0.2522001600", "0.1261000800"), ("/", "100", "0.5"), ("/", "1", "0"), ("/", "0", "7"),
    ("/", "-1", "3"), ("/", "79228162514264337593543950335", "0.1"),
    ("/", "79228162514264337593543950335", "1"), ("/", "7.9228162514264337593543950335", "0.5"),
    ("/", "1", "79228162514264337593543950335"),
    ("+", "79228162514264337593543950335", "1"), ("+", "79228162514264337593543950335", "0.5"),
    ("+", "79228162514264337593543950335", "0.4"), ("+", "79228162514264337593543950334", "0.5"),
    ("-", "-79228162514264337593543950335", "1"), ("-", "1", "1"), ("-", "1.50", "1.5"),
    ("-", "0.1", "0.35"), ("+", "-0", "0"), ("+", "1.1", "-1.10"),
    ("*", "0.00000000000000000001", "0.00000000000000000001"),
    ("*", "0.00000000000000000015", "0.0000000001"), ("*", "0.00000000000000000025", "0.0000000001"),
    ("*", "79228162514264337593543950335", "1.0"), ("*", "79228162514264337593543950335", "2"),
    ("*", "7.0000000000000000000000000000", "10000"), ("*", "-1.5", "2"), ("*", "-0", "5"),
    ("*", "0.1150684931506849315068493151", "0.0811111030"),
    ("*", "3.3333333333333333333333333333", "3.3333333333333333333333333333"),
]

CURATED_ROUND = [
    ("1.125", 2), ("1.135", 2), ("0.0000005", 6), ("0.0000015", 6), ("0.99999951", 6),
    ("1234.5", 2), ("0.00012345", 6), ("3600.000000", 6), ("0.0081111103", 6), ("1.50", 6),
    ("12.3", 2), ("0.5", 6), ("0", 6), ("1", 2), ("2.5", 0), ("3.5", 0), ("-2.5", 0), ("-0.0000001", 6),
    ("1371.2929", 0), ("2.6252", 1), ("2.95", 1), ("2.85", 1), ("79228162514264337593543950335", 2),
    ("7.9228162514264337593543950335", 0), ("0.0000000000000000000000000005", 27),
]


def random_decimal(rng):
    shape = rng.random()
    if shape < 0.2:
        m = rng.randint(0, 1000)
    elif shape < 0.5:
        m = rng.getrandbits(rng.randint(1, 64))
    else:
        m = rng.getrandbits(rng.randint(1, 96))
    s = rng.randint(0, MAX_SCALE) if rng.random() < 0.7 else rng.randint(0, 4)
    sign = "-" if rng.random() < 0.3 else ""
    d = Decimal(f"{sign}{m}").scaleb(-s, context=CTX)
    return text(d)


def c_string(s):
    return '"' + s + '"'


def main():
    rng = random.Random(20260807)
    arith = [(op, a, b) for op, a, b in CURATED_ARITH]
    for _ in range(600):
        op = rng.choice("+-*/")
        arith.append((op, random_decimal(rng), random_decimal(rng)))
    rounds = list(CURATED_ROUND)
    for _ in range(300):
        rounds.append((random_decimal(rng), rng.randint(0, MAX_SCALE)))
    compares = []
    for _ in range(200):
        a = random_decimal(rng)
        b = a if rng.random() < 0.1 else random_decimal(rng)
        if rng.random() < 0.2:  # the same value at another scale
            b = text(Decimal(a).quantize(Decimal(1).scaleb(-min(MAX_SCALE, scale(Decimal(a)) + 2)), context=CTX))
            if mantissa(Decimal(b)) > MAX_MANTISSA:
                b = a
        compares.append((a, b))

    print("// Generated by gen_decimal_table.py from Python's decimal module; do not edit.")
    print("inline const ArithCase kArithCases[] = {")
    for op, a, b in arith:
        expected = OPS[op](Decimal(a), Decimal(b))
        print(f"    {{'{op}', {c_string(a)}, {c_string(b)}, {c_string(expected)}}},")
    print("};")
    print("inline const RoundCase kRoundCases[] = {")
    for v, p in rounds:
        d = Decimal(v)
        r = quantize(d, p) if scale(d) > p else d
        fixed = format(r, f".{p}f")
        normalized = text(d.normalize(context=CTX))
        print(f"    {{{c_string(v)}, {p}, {c_string(text(r))}, {c_string(fixed)}, {c_string(normalized)}}},")
    print("};")
    print("inline const CompareCase kCompareCases[] = {")
    for a, b in compares:
        da, db = Decimal(a), Decimal(b)
        order = -1 if da < db else (1 if da > db else 0)
        print(f"    {{{c_string(a)}, {c_string(b)}, {order}}},")
    print("};")


if __name__ == "__main__":
    main()
