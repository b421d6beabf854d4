#!/usr/bin/python3
"""Cross-check of core::Decimal against a model built on Python's decimal module.

Usage: decimal_crosscheck.py PATH_TO_decimal_driver [SEED]

The script generates seeded random cases, sends them to the driver (one operation per line,
see tests/core_driver/decimal_driver.cpp), computes the expected answer with the model below
and reports every difference. Exit status 0 when all agree.

The model of the decimal type
-----------------------------
* A value is a coefficient c and a scale s with |c| < 2**96 and 0 <= s <= 28; it stands for
  c / 10**s and is written as plain text with exactly s fraction digits (zero without "-").
* FIT(x, s), the value of an exact number x wanted at scale s: the largest scale
  t <= min(s, 28) at which x rounded half to even to t places has |c| < 2**96, rounded once
  from the exact x; none ("overflow") when not even t = 0 works.
* EXACT(x, s): the largest scale t <= s at which x itself (no rounding) has |c| < 2**96;
  none ("overflow") when there is none: only trailing zeros may be given up.
* add, sub: EXACT(exact result, max(sa, sb)).   mul: FIT(exact product, sa + sb).
* div: q = a / b exactly (a fraction); t0 = max(sa - sb, 0). The scales t in t0..28 at which
  q rounded half to even to t places fits form a range t0..tmax (none: overflow). The result
  is q at the smallest t in that range where q is exact, else q rounded at tmax.
* rem: the remainder of truncating division (sign of the dividend), scale max(sa, sb).
* round(n, mode): unchanged when s <= n, else q quantized to n places with the mode.
  he = ROUND_HALF_EVEN, haz = ROUND_HALF_UP (Python's name for half away from zero),
  htz = ROUND_HALF_DOWN, tz = ROUND_DOWN, afz = ROUND_UP, floor, ceil.
* parse_plain: optional sign, digits, at most one ".", "_" allowed once a digit was seen;
  value FIT(text value, number of digits after the point).
* parse: parse_plain, else mantissa text "e"/"E" [sign] digits: FIT(m * 10**e, max(0, f - e))
  with f the mantissa's fraction digits.
* double: the shortest digits that read back as the double (repr without trailing zeros),
  at the scale those digits give (100.0 -> 100, 2.5e-07 -> 0.00000025).
  double_exact: FIT(Decimal(float), its natural scale).
  double_reduced: the exact expansion, shortened one digit at a time with half-up while the
  coefficient is >= 2**52 and fraction digits remain, trailing fraction zeros removed, then FIT.

The model states the rules the C++ type is meant to follow; nothing here is tuned to the
implementation. Where common 96-bit decimal libraries behave otherwise, this model (and the
C++ type) deliberately keeps one uniform rule:
  * zero is an ordinary value: 0 * 1.05 is 0.00 and 0.00 + 5 is 5.00 (no shortcut that
    drops the scale of a zero operand or result);
  * there is no negative zero: -0.00 reads as 0.00 and prints without "-";
  * a sum or difference is never rounded: one that needs more digits than fit, however far
    right, is an overflow like one whose integer part does not fit (1E15 - 1E-13 + 1E-28);
  * every rounding forced by the 96-bit / 28-digit limits (products, quotients, and digits
    of text beyond the limits) is half to even, decided on the exact value.
"""

import decimal
import random
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

LIMIT = 2**96
MAX_SCALE = 28
CTX = decimal.Context(prec=500, Emax=10**6, Emin=-(10**6), traps=[decimal.InvalidOperation])
decimal.setcontext(CTX)  # exact arithmetic for + - * in the model
MODES = {
    "he": decimal.ROUND_HALF_EVEN,
    "haz": decimal.ROUND_HALF_UP,
    "htz": decimal.ROUND_HALF_DOWN,
    "tz": decimal.ROUND_DOWN,
    "afz": decimal.ROUND_UP,
    "floor": decimal.ROUND_FLOOR,
    "ceil": decimal.ROUND_CEILING,
}


def text(c, s):
    sign = "-" if c < 0 else ""
    digits = str(abs(c)).rjust(s + 1, "0")
    if s == 0:
        return sign + digits
    return sign + digits[:-s] + "." + digits[-s:]


def coefficient_at(x, t, rounding=decimal.ROUND_HALF_EVEN):
    """x (Decimal) rounded to t places, as an integer coefficient."""
    q = x.quantize(Decimal(1).scaleb(-t), rounding=rounding, context=CTX)
    return int(q.scaleb(t, context=CTX))


def fit(x, s):
    if x != 0 and x.adjusted() >= 29:  # more than 29 integer digits never fit
        return None
    for t in range(min(s, MAX_SCALE), -1, -1):
        c = coefficient_at(x, t)
        if abs(c) < LIMIT:
            return (c, t)
    return None


def exact(x, s):
    v = fit(x, s)
    return v if v is not None and dec(*v) == x else None


def show(v):
    return "NONE" if v is None else text(*v)


def dec(c, s):
    return Decimal(c).scaleb(-s, context=CTX)


def round_fraction(q, t):
    """Fraction q times 10**t rounded half to even, and whether that was exact."""
    n = q * 10**t
    floor = n.numerator // n.denominator
    rest = n - floor
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and floor % 2 == 1):
        floor += 1
    return floor, rest == 0


def model_div(a, b):
    (ca, sa), (cb, sb) = a, b
    if cb == 0:
        return None
    q = Fraction(ca, 10**sa) / Fraction(cb, 10**sb)
    t0 = max(sa - sb, 0)
    best = None
    for t in range(t0, MAX_SCALE + 1):
        c, exact = round_fraction(q, t)
        if abs(c) >= LIMIT:
            break
        if exact:
            return (c, t)
        best = (c, t)
    return best


def model_rem(a, b):
    (ca, sa), (cb, sb) = a, b
    if cb == 0:
        return None
    s = max(sa, sb)
    x, y = ca * 10 ** (s - sa), cb * 10 ** (s - sb)
    r = abs(x) % abs(y)
    return (-r if x < 0 else r, s)


def plain_fault(t):
    if t == "":
        return "Invalid decimal: empty"
    body = t[1:] if t[0] in "+-" else t
    seen_digit = seen_point = False
    for ch in body:
        if ch in "0123456789":
            seen_digit = True
        elif ch == ".":
            if seen_point:
                return "Invalid decimal: two decimal points"
            seen_point = True
        elif ch == "_":
            if not seen_digit:
                return "Invalid decimal: must start lead with a number"
        else:
            return "Invalid decimal: unknown character"
    if not seen_digit:
        return "Invalid decimal: no digits found"
    return None


def plain_value(t):
    """(exact Decimal, fraction digits) of text that passed plain_fault."""
    body = t.replace("_", "")
    negative = body.startswith("-")
    body = body.lstrip("+-")
    whole, _, frac = body.partition(".")
    digits = (whole + frac) or "0"
    x = Decimal(int(digits)).scaleb(-len(frac), context=CTX)
    return (-x if negative else x), len(frac)


def model_parse_plain(t):
    fault = plain_fault(t)
    if fault:
        return "ERR " + fault
    x, f = plain_value(t)
    v = fit(x, f)
    return "ERR Invalid decimal: overflow from too many digits" if v is None else show(v)


def model_parse(t):
    fault = plain_fault(t)
    if fault is None:
        return model_parse_plain(t)
    cut = min([i for i in (t.find("e"), t.find("E")) if i >= 0], default=-1)
    if cut < 0:
        return "ERR " + fault
    base, exp = t[:cut], t[cut + 1:]
    base_fault = plain_fault(base)
    if base_fault:
        return "ERR " + base_fault
    digits = exp[1:] if exp[:1] in ("+", "-") else exp
    if digits == "" or not all(ch in "0123456789" for ch in digits):
        return "ERR Invalid decimal: invalid exponent"
    e = max(-10**5, min(10**5, int(exp)))  # beyond this everything overflows or rounds to 0
    x, f = plain_value(base)
    v = fit(x.scaleb(e, context=CTX), max(0, f - e))
    return "ERR Invalid decimal: overflow from too many digits" if v is None else show(v)


def natural(x):
    """(coefficient, scale) of an exact Decimal at its own exponent, scale >= 0."""
    s = max(0, -x.as_tuple().exponent)
    return s


def model_double_exact(f):
    x = Decimal(f)
    return show(fit(x, natural(x)))


def model_double(f):
    # The shortest digits that read back as f, without trailing zeros: 100.0 -> 100, 0.5 -> 0.5.
    x = Decimal(repr(f)).normalize(CTX)
    return show(fit(x, natural(x)))


def model_double_reduced(f):
    x = Decimal(f)
    s = natural(x)
    c = abs(int(x.scaleb(s, context=CTX)))
    while s > 0 and c >= 2**52:
        c, last = divmod(c, 10)
        if last >= 5:
            c += 1
        s -= 1
    while s > 0 and c % 10 == 0:
        c //= 10
        s -= 1
    y = Decimal(-c if f < 0 else c).scaleb(-s, context=CTX)
    return show(fit(y, s))


# ---- case generation -------------------------------------------------------------------

def random_value(rng):
    kind = rng.random()
    if kind < 0.45:  # everyday amounts
        s = rng.choice([0, 0, 1, 2, 2, 2, 3, 4])
        c = rng.randint(-10**rng.randint(1, 9), 10**rng.randint(1, 9))
    elif kind < 0.55:  # exact ties and round figures
        s = rng.randint(1, 6)
        c = rng.randint(-10**5, 10**5) * 10 + rng.choice([5, 0, 5])
    elif kind < 0.80:  # anything the type holds
        s = rng.randint(0, MAX_SCALE)
        c = rng.randint(-(LIMIT - 1), LIMIT - 1) >> rng.randint(0, 95)
    elif kind < 0.92:  # near the largest coefficient at small scales, so sums overflow
        s = rng.randint(0, 3)
        c = rng.choice([1, -1]) * (LIMIT - rng.randint(1, 10**rng.randint(1, 28)))
    else:  # the edges
        s = rng.randint(0, MAX_SCALE)
        c = rng.choice([0, 1, -1, LIMIT - 1, -(LIMIT - 1), LIMIT // 2, 10**28, -(10**28), 5, -5])
    return (c, s)


def random_text(rng):
    """Text a user might send: valid in several forms, or near-valid garbage."""
    sign = rng.choice(["", "", "-", "+"])
    whole = "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 32)))
    frac = "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 34)))
    point = rng.choice([".", ".", ""]) if frac == "" else "."
    t = sign + whole + point + frac
    if rng.random() < 0.3 and len(t) > 1:  # underscores
        i = rng.randint(0, len(t))
        t = t[:i] + "_" + t[i:]
    if rng.random() < 0.3:  # exponent
        t += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 40))
    if rng.random() < 0.15:  # a stray character
        i = rng.randint(0, len(t))
        t = t[:i] + rng.choice([" ", ",", ".", "e", "-", "+", "x", "_", "\t"]) + t[i:]
    return t


def random_double(rng):
    kind = rng.random()
    if kind < 0.4:
        return round(rng.uniform(-1e6, 1e6), rng.randint(0, 4))
    if kind < 0.6:
        return rng.uniform(-1e6, 1e6)
    if kind < 0.8:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-40, 40)
    return rng.choice([0.0, -0.0, 0.1, 0.5, 1e20, 1e28, 7.9e28, 8e28, 1e-28, 1e-29, 5e-324,
                       1.7976931348623157e308, 1200.3000000000002, 1550.5, 2.0**52, 2.0**53 + 2])


def cases(rng, count):
    out = []
    for _ in range(count):
        a, b = random_value(rng), random_value(rng)
        if rng.random() < 0.05:  # a sum that lands exactly on 2**96 or just below it
            b = (rng.choice([1, -1]) * min(LIMIT - 1, LIMIT - abs(a[0]) - rng.randint(0, 1)), a[1])
        elif rng.random() < 0.05:  # a long amount and a tiny one: exact only while the digits fit
            s = rng.randint(8, MAX_SCALE)
            a = (rng.choice([1, -1]) * rng.randint(10**(27 - rng.randint(0, 3)), 10**28), rng.randint(0, s))
            b = (rng.choice([1, -1]) * rng.randint(1, 10**rng.randint(1, 4)) * 10**rng.randint(0, 2), s)
        ta, tb = text(*a), text(*b)
        da, db = dec(*a), dec(*b)
        out.append((f"add {ta} {tb}", show(exact(da + db, max(a[1], b[1])))))
        out.append((f"sub {ta} {tb}", show(exact(da - db, max(a[1], b[1])))))
        out.append((f"mul {ta} {tb}", show(fit(da * db, a[1] + b[1]))))
        out.append((f"div {ta} {tb}", show(model_div(a, b))))
        out.append((f"rem {ta} {tb}", show(model_rem(a, b))))
        out.append((f"cmp {ta} {tb}", str((da > db) - (da < db))))
        n = rng.randint(0, 10)
        mode = rng.choice(list(MODES))
        r = a if a[1] <= n else (coefficient_at(da, n, MODES[mode]), n)
        out.append((f"round {ta} {n} {mode}", show(r)))
        p = rng.randint(0, 30)
        if p > MAX_SCALE:
            rs = None
        elif p >= a[1]:
            rs = (a[0] * 10 ** (p - a[1]), p)
            rs = rs if abs(rs[0]) < LIMIT else None
        else:
            rs = (coefficient_at(da, p), p)
        out.append((f"rescale {ta} {p}", show(rs)))
        for op, rounding in (("trunc", decimal.ROUND_DOWN), ("floor", decimal.ROUND_FLOOR),
                             ("ceil", decimal.ROUND_CEILING)):
            out.append((f"{op} {ta}", show((coefficient_at(da, 0, rounding), 0))))
        c, s = a
        while s > 0 and c % 10 == 0:
            c, s = c // 10, s - 1
        out.append((f"normalized {ta}", text(c if c else 0, s if c else 0)))
        cut_places = rng.randint(0, 6)
        cut = text(coefficient_at(da, cut_places, decimal.ROUND_DOWN) if a[1] > cut_places
                   else a[0] * 10 ** (cut_places - a[1]), cut_places)
        if a[0] < 0 and not cut.startswith("-"):
            cut = "-" + cut
        out.append((f"cut {ta} {cut_places}", cut))
        i = int(da)  # truncates toward zero
        out.append((f"int64 {ta}", str(i) if -2**63 <= i < 2**63 else "NONE"))
        out.append((f"to_double {ta}", repr(float(da))))
        t = random_text(rng)
        out.append((f"parse_plain {t}", model_parse_plain(t)))
        out.append((f"parse {t}", model_parse(t)))
        f = random_double(rng)
        out.append((f"double {f!r}", model_double(f)))
        out.append((f"double_exact {f!r}", model_double_exact(f)))
        out.append((f"double_reduced {f!r}", model_double_reduced(f)))
    return out


def same(line, got, want):
    if line.startswith("to_double"):
        try:
            return float(got) == float(want)
        except ValueError:
            return False
    return got == want


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20240517
    rng = random.Random(seed)
    todo = cases(rng, 1500)
    stdin = "".join(line + "\n" for line, _ in todo)
    run = subprocess.run([sys.argv[1]], input=stdin, capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        print("driver failed:", run.returncode, run.stderr)
        return 1
    answers = run.stdout.split("\n")
    failures = [(line, got, want) for (line, want), got in zip(todo, answers)
                if not same(line, got, want)]
    if len(answers) < len(todo):
        print(f"driver answered {len(answers)} of {len(todo)} lines")
        return 1
    for line, got, want in failures[:30]:
        print(f"MISMATCH {line!r}: got {got!r}, want {want!r}")
    print(f"seed {seed}: {len(todo)} cases, {len(failures)} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
