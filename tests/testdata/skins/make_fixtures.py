#!/usr/bin/env python3
"""Writes the PNG files the skin checks are tested with.

Made with Python's own zlib and struct, independently of the launcher's
code; ImageMagick's `identify` reads every complete file here with the size
its name gives. Run from this folder: python3 make_fixtures.py
"""
import struct
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, colour=(200, 80, 40, 255)):
    row = b"\x00" + bytes(colour) * width
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    idat = zlib.compress(row * height, 9)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def main():
    sizes = [(64, 64), (64, 32), (64, 48), (128, 128), (32, 64)]
    for w, h in sizes:
        with open(f"skin-{w}x{h}.png", "wb") as f:
            f.write(png(w, h))
    whole = png(64, 64)
    # Cut inside the header: one byte short of the height field's end.
    with open("cut-header.png", "wb") as f:
        f.write(whole[:23])
    # Cut after the header: the check reads no further than byte 24.
    with open("cut-body.png", "wb") as f:
        f.write(whole[:40])


if __name__ == "__main__":
    main()
