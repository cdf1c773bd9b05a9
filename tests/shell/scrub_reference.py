#!/usr/bin/env python3
"""Second opinion on the privacy scrubber: the same literal stage and rule
table applied with Python's `re`, over random texts built from the fragments
the rules care about.

Usage: scrub_reference.py SEED COUNT  (the environment as a JSON object on stdin)
Prints a JSON list of [input, expected] pairs.
"""
import json
import random
import re
import sys

LITERAL_SOURCES = [
    ("USERNAME", 3), ("USER", 3), ("LOGNAME", 3), ("COMPUTERNAME", 3),
    ("HOSTNAME", 3), ("HOME", 4), ("USERPROFILE", 4),
]

IPV6 = (r"(?i)(?<![\w:])(?:(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})?::[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}"
        r"|[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}::)(?![\w:])|\b(?:[0-9a-f]{1,4}:){3,7}[0-9a-f]{1,4}\b")

RULES = [
    (r"""(?i)([A-Za-z]:[\\/]+Users[\\/]+)[^\\/"'\r\n]+""", "${1}<user>"),
    (r"""(/Users/)[^/\s"']+""", "${1}<user>"),
    (r"""(/home/)[^/\s"']+""", "${1}<user>"),
    (r"""(?i)\bBearer\s+[A-Za-z0-9._~+/=-]{8,}""", "Bearer <token>"),
    (r"""\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*""", "<jwt>"),
    (r"""(?i)([?&;\s"'](?:access_token|refresh_token|id_token|token|code|state|code_verifier|client_secret|password|secret|key)=)[^&\s"']+""",
     "${1}<redacted>"),
    (r"""(?i)("(?:access_token|refresh_token|id_token|token|password|secret|authorization)"\s*:\s*")[^"]*\"""",
     '${1}<redacted>"'),
    (r"""[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}""", "<email>"),
    (r"""\b(?:\d{1,3}\.){3}\d{1,3}\b""", "<ip>"),
    (IPV6, "<ip>"),
    (r"""\b[A-Za-z0-9+/_-]{40,}={0,2}""", "<blob>"),
]


def literals(env):
    out = []
    for name, min_bytes in LITERAL_SOURCES:
        value = env.get(name)
        if value is not None and len(value.encode("utf-8")) >= min_bytes:
            out.append(value)
    return sorted(out, key=lambda v: -len(v.encode("utf-8")))  # sorted() is stable


def scrub(text, env, compiled):
    for lit in literals(env):
        text = text.replace(lit, "<user>")
    for pattern, repl in compiled:
        text = pattern.sub(lambda m, repl=repl: repl.replace("${1}", m.group(1) if "${1}" in repl else ""), text)
    return text


FRAGMENTS = [
    "C:\\Users\\", "c:/users/", "D:\\\\Users\\\\", "/home/", "/Users/", "Bearer ", "bearer\t", "BEARER  ",
    "eyJ", "eyJhbGciOiJIUzI1NiJ9", ".", "..", "?code=", "&state=", ";key=", " token=", "'secret=", "\"password=",
    "\"access_token\": \"", "\"Password\":\"", "\"authorization\" : \"", "\"token\":", "@", "example.com", "x.io",
    "192.168.", "1.2.3.4", "10.0.0.255", "999.1.1.1", "fe80::", "::1", "a:b:c:d", "2001:db8:", ":", "::", "==", "=",
    "std::string", "\"", "'", "\n", "\r\n", " ", "  ", "\t", "/", "\\", "&", "?", ";", "_", "-", "%", "+", "~",
    # Unicode letters and digits where ASCII-only semantics would differ.
    # Left out on purpose, where Python's `re` departs from the Unicode
    # definitions the scrubber follows: U+001C..U+001F and U+0085, which
    # Python counts as white space, and the Turkish dotted and dotless i,
    # which Python's case folding matches to "i".
    "é", "Ж", "ß", "ſ", "K", "日本", "١٢٣", "٤", "𝟘", "😀", "ा",
]
RUN_ALPHABET = "ABCDEFabcdef0123456789+/_-"
ENV_KEYS = ["USERNAME", "USER", "HOME", "USERPROFILE", "HOSTNAME"]


def word(rng, alphabet, lo, hi):
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(lo, hi)))


def structured(rng):
    """A token that is, or nearly is, what one rule looks for."""
    b64 = "ABCabc012-_"
    hexd = "0123456789abcdefABCDEF"
    choice = rng.randrange(4)
    if choice == 0:
        return "eyJ" + word(rng, b64, 6, 14) + "." + word(rng, b64, 3, 8) + "." + word(rng, b64, 0, 6)
    if choice == 1:
        return word(rng, "ab.%+-_9", 1, 8) + "@" + word(rng, "xy.-7", 1, 8) + "." + word(rng, "comXY", 1, 3)
    if choice == 2:
        return ".".join(str(rng.randint(0, 1200)) for _ in range(rng.randint(3, 5)))
    groups = [word(rng, hexd, 1, 5) for _ in range(rng.randint(1, 8))]
    if rng.random() < 0.5:
        groups.insert(rng.randint(0, len(groups)), "")
    return ":".join(groups)


def random_text(rng, env):
    parts = []
    for _ in range(rng.randint(0, 14)):
        kind = rng.random()
        if kind < 0.55:
            parts.append(rng.choice(FRAGMENTS))
        elif kind < 0.62:
            parts.append(structured(rng))
        elif kind < 0.70:
            parts.append("".join(rng.choice(RUN_ALPHABET) for _ in range(rng.choice([3, 4, 7, 8, 9, 38, 39, 40, 41, 60]))))
        elif kind < 0.80:
            parts.append(str(rng.randint(0, 1000)))
        elif kind < 0.90:
            value = env.get(rng.choice(ENV_KEYS))
            if value:
                parts.append(value)
        else:
            parts.append("".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCXYZ0123456789") for _ in range(rng.randint(1, 12))))
    return "".join(parts)


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    env = json.load(sys.stdin)
    compiled = [(re.compile(p), r) for p, r in RULES]
    rng = random.Random(seed)
    pairs = []
    for _ in range(count):
        text = random_text(rng, env)
        pairs.append([text, scrub(text, env, compiled)])
    json.dump(pairs, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
