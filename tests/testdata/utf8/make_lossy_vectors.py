#!/usr/bin/env python3
"""Writes lossy_vectors.txt: random byte strings made of the bytes where
UTF-8 decoders disagree, with Python's decoding as the second opinion
(Python replaces each maximal invalid subpart with one U+FFFD, like WHATWG).

Line format: <input hex> <decoded hex> <character count> <valid 0/1>
"""
import random

BYTES = [0x61, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
         0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5,
         0xF8, 0xFF]

CHARS = [0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF,
         0x10000, 0x1F600, 0x10FFFF]

rng = random.Random(20240611)


def fragment():
    """A stray byte, a whole character or a character cut short."""
    kind = rng.randrange(3)
    if kind == 0:
        return bytes([rng.choice(BYTES)])
    enc = chr(rng.choice(CHARS)).encode("utf-8")
    return enc if kind == 1 or len(enc) == 1 else enc[: rng.randint(1, len(enc) - 1)]


lines = []
for _ in range(600):
    data = b"".join(fragment() for _ in range(rng.randint(1, 6)))
    try:
        data.decode("utf-8")
        valid = 1
    except UnicodeDecodeError:
        valid = 0
    text = data.decode("utf-8", "replace")
    lines.append(f"{data.hex()} {text.encode('utf-8').hex()} {len(text)} {valid}")

with open("lossy_vectors.txt", "w") as f:
    f.write("\n".join(lines) + "\n")
