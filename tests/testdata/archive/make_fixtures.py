#!/usr/bin/env python3
"""Writes the archive test fixtures into the folder given as argument.

Archives come from independent writers: Python's zipfile and tarfile, Info-ZIP
zip, 7-Zip, GNU tar, and the zstd/xz tools for raw entry data. Where a writer
for a case does not exist (Zstandard and XZ entries, hostile names, ZIP64 on
small files, a hand-made Deflate64 stream), the bytes are laid out here by
hand and checked with an independent reader before use.
"""
import io
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import zipfile
import zlib

OUT = sys.argv[1]


def out(name):
    return os.path.join(OUT, name)


def run(*args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)


def payload():
    """About 300 KiB: text, a random block repeated at a distance beyond
    32 KiB (so Deflate64 needs its far distance codes) and a long run."""
    rnd = random.Random(1)
    block = bytes(rnd.getrandbits(8) for _ in range(48 * 1024))
    text = b"".join(b"line %d of the payload\n" % i for i in range(4000))
    return text + block + block + block + b"a" * 70000 + text[:1000]


PAYLOAD = payload()


# ---------------------------------------------------------------- raw ZIP ---

def raw_zip(path, entries, zip64=False, prefix=b""):
    """entries: dicts with name (bytes), data (bytes as stored), method, crc,
    usize and optional flags, made_by, ext_attr."""
    body = bytearray(prefix)
    central = bytearray()
    base = len(prefix)
    for e in entries:
        offset = len(body) - base
        flags, method = e.get("flags", 0), e["method"]
        made_by, ext_attr = e.get("made_by", (3 << 8) | 20), e.get("ext_attr", 0o100644 << 16)
        csize, usize, crc = len(e["data"]), e["usize"], e["crc"]
        need = 45 if zip64 else 20
        if zip64:
            lextra = struct.pack("<HHQQ", 1, 16, usize, csize)
            body += struct.pack("<IHHHHHIIIHH", 0x04034B50, need, flags, method, 0, 0x21, crc,
                                0xFFFFFFFF, 0xFFFFFFFF, len(e["name"]), len(lextra))
            body += e["name"] + lextra
            cextra = struct.pack("<HHQQQ", 1, 24, usize, csize, offset)
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, need, flags, method, 0, 0x21,
                                   crc, 0xFFFFFFFF, 0xFFFFFFFF, len(e["name"]), len(cextra), 0, 0, 0,
                                   ext_attr, 0xFFFFFFFF)
            central += e["name"] + cextra
        else:
            body += struct.pack("<IHHHHHIIIHH", 0x04034B50, need, flags, method, 0, 0x21, crc, csize, usize,
                                len(e["name"]), 0)
            body += e["name"]
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, need, flags, method, 0, 0x21,
                                   crc, csize, usize, len(e["name"]), 0, 0, 0, 0, ext_attr, offset)
            central += e["name"]
        body += e["data"]
    cd_offset = len(body) - base
    body += central
    n = len(entries)
    if zip64:
        end64 = len(body) - base
        body += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(central), cd_offset)
        body += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
        body += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        body += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), cd_offset, 0)
    with open(path, "wb") as f:
        f.write(body)


def stored(name, data, **kw):
    return dict(name=name, data=data, method=0, crc=zlib.crc32(data), usize=len(data), **kw)


def tool_compressed(name, data, method, tool):
    packed = subprocess.run([tool, "-c", "-q"], input=data, stdout=subprocess.PIPE, check=True).stdout
    return dict(name=name, data=packed, method=method, crc=zlib.crc32(data), usize=len(data))


# ------------------------------------------------- hand-made Deflate64 ---

class BitWriter:
    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0

    def bits(self, value, count):
        self.acc |= value << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def code(self, value, count):  # Huffman codes go most significant bit first
        self.bits(int(format(value, "0%db" % count)[::-1], 2), count)

    def done(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        return bytes(self.out)


LEN_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131,
            163, 195, 227]
LEN_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537,
             2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153]
DIST_EXTRA = [0, 0, 0, 0] + [i // 2 for i in range(2, 30)]


def fixed_litlen(w, sym):
    if sym < 144:
        w.code(0x30 + sym, 8)
    elif sym < 256:
        w.code(0x190 + sym - 144, 9)
    elif sym < 280:
        w.code(sym - 256, 7)
    else:
        w.code(0xC0 + sym - 280, 8)


def deflate64_fixed(program):
    """program: list of bytes (literals) or (length, distance) pairs.
    Returns (compressed, expected output). Lengths above 258 use code 285
    with its 16 extra bits; distances above 32768 use codes 30 and 31."""
    w, data = BitWriter(), bytearray()
    w.bits(1, 1)  # final block
    w.bits(1, 2)  # fixed codes
    for step in program:
        if isinstance(step, bytes):
            for b in step:
                fixed_litlen(w, b)
            data += step
            continue
        length, dist = step
        if length > 258:
            fixed_litlen(w, 285)
            w.bits(length - 3, 16)
        else:
            i = max(i for i in range(28) if LEN_BASE[i] <= length)
            fixed_litlen(w, 257 + i)
            w.bits(length - LEN_BASE[i], LEN_EXTRA[i])
        d = max(i for i in range(32) if DIST_BASE[i] <= dist)
        w.code(d, 5)
        w.bits(dist - DIST_BASE[d], DIST_EXTRA[d])
        for _ in range(length):
            data.append(data[-dist])
    fixed_litlen(w, 256)
    return w.done(), bytes(data)


def handmade_deflate64():
    rnd = random.Random(7)
    program = [bytes(rnd.getrandbits(8) for _ in range(60000)),
               (300, 40000),      # distance code 30
               (5000, 1),         # length code 285, overlapping copy
               (65538, 50000),    # longest length, distance code 31
               (1000, 65536),     # the whole window back
               b"end"]
    packed, data = deflate64_fixed(program)
    path = out("deflate64_handmade.zip")
    raw_zip(path, [dict(name=b"handmade.bin", data=packed, method=9, crc=zlib.crc32(data), usize=len(data))])
    with open(out("deflate64_handmade.bin"), "wb") as f:
        f.write(data)
    with open(out("deflate64_handmade.raw"), "wb") as f:
        f.write(packed)
    # 7-Zip decodes Deflate64 on its own: it must agree before we use the file.
    check = out("check7z")
    run("7zz", "x", "-y", "-o" + check, path)
    with open(os.path.join(check, "handmade.bin"), "rb") as f:
        assert f.read() == data, "7-Zip disagrees with the hand-made Deflate64 stream"
    shutil.rmtree(check)


# ------------------------------------------------------------------ ZIPs ---

def method_zips():
    with open(out("payload.bin"), "wb") as f:
        f.write(PAYLOAD)
    for name, method in [("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED),
                         ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)]:
        with zipfile.ZipFile(out(name + ".zip"), "w", method) as z:
            z.writestr("data/payload.bin", PAYLOAD)
    raw_zip(out("zstd.zip"), [tool_compressed(b"data/payload.bin", PAYLOAD, 93, "zstd")])
    raw_zip(out("xz.zip"), [tool_compressed(b"data/payload.bin", PAYLOAD, 95, "xz")])
    src = out("d64src")
    os.makedirs(os.path.join(src, "data"))
    with open(os.path.join(src, "data", "payload.bin"), "wb") as f:
        f.write(PAYLOAD)
    run("7zz", "a", "-tzip", "-mm=Deflate64", out("deflate64.zip"), "data", cwd=src)
    # An LZMA entry without an end marker (flag bit 1 clear): it ends at its size.
    run("7zz", "a", "-tzip", "-mm=LZMA:eos=off", out("lzma-sized.zip"), "data", cwd=src)
    with zipfile.ZipFile(out("lzma-sized.zip")) as z:
        assert all(i.flag_bits & 2 == 0 for i in z.infolist())
    # Written to a pipe, Info-ZIP puts sizes and CRC in data descriptors.
    streamed = subprocess.run(["zip", "-q", "-r", "-", "data"], cwd=src, stdout=subprocess.PIPE, check=True)
    with open(out("streamed.zip"), "wb") as f:
        f.write(streamed.stdout)
    shutil.rmtree(src)
    raw_zip(out("zip64.zip"), [stored(b"data/payload.bin", PAYLOAD)], zip64=True)
    with zipfile.ZipFile(out("zip64.zip")) as z:
        assert z.testzip() is None
    with open(out("deflate.zip"), "rb") as f:
        plain = f.read()
    with open(out("prefixed.zip"), "wb") as f:
        f.write(b"#!/bin/sh\necho self-extractor stub\n" * 10 + plain)
    with zipfile.ZipFile(out("empty.zip"), "w"):
        pass


def problem_zips():
    with zipfile.ZipFile(out("badcrc.zip"), "w") as z:
        z.writestr("ok.txt", b"fine\n")
        z.writestr("bad.txt", b"the stored bytes are changed after writing\n")
    with open(out("badcrc.zip"), "r+b") as f:
        raw = f.read()
        at = raw.index(b"the stored bytes")
        f.seek(at)
        f.write(b"THE")
    src = out("encsrc")
    os.makedirs(src)
    for n in ("first.txt", "second.txt"):
        with open(os.path.join(src, n), "w") as f:
            f.write("secret " + n)
    # The first entry plain, the second encrypted: the error must name index 1.
    run("zip", "-q", out("zipcrypto.zip"), "first.txt", cwd=src)
    run("zip", "-q", "-P", "secret", out("zipcrypto.zip"), "second.txt", cwd=src)
    run("7zz", "a", "-tzip", out("aes.zip"), "first.txt", cwd=src)
    run("7zz", "a", "-tzip", "-psecret", "-mem=AES256", out("aes.zip"), "second.txt", cwd=src)
    shutil.rmtree(src)
    # Method 1 (shrink) is real but not ours to read.
    raw_zip(out("shrink.zip"), [stored(b"first.txt", b"plain\n"),
                                dict(name=b"second.txt", data=b"\x00" * 8, method=1, crc=0, usize=8)])
    with open(out("not_a_zip.zip"), "wb") as f:
        f.write(b"this is not an archive\n" * 10)
    with open(out("deflate.zip"), "rb") as f:
        raw = f.read()
    with open(out("truncated.zip"), "wb") as f:
        f.write(raw[: len(raw) // 2])


NAMES = [
    # (entry name, comes out as) -- None: passed over
    (b"/rooted.txt", None),
    (b"\\rooted-back.txt", None),
    (b"C:/drive.txt", None),
    (b"c:drive-relative.txt", None),
    (b"../up.txt", None),
    (b"inner/../../up-later.txt", None),
    (b"inner/../flat.txt", "flat.txt"),
    (b"nul\x00name.txt", None),
    (b"folder/", "folder"),
    (b"two/deep/file.txt", "two/deep/file.txt"),
    (b"back\\slashed\\file.txt", "back/slashed/file.txt"),
    (b"./dot/./file.txt", "dot/file.txt"),
]


def names_zip():
    entries = [stored(name, b"") if name.endswith(b"/") else stored(name, b"x") for name, _ in NAMES]
    raw_zip(out("names.zip"), entries)
    # The names with a NUL or a drive break Info-ZIP's listing; zipfile is enough here.
    with zipfile.ZipFile(out("names.zip")) as z:
        assert len(z.infolist()) == len(NAMES)


def mode_archives():
    def info(name, attr, system=3):
        i = zipfile.ZipInfo(name)
        i.external_attr, i.create_system = attr, system
        return i
    with zipfile.ZipFile(out("modes.zip"), "w") as z:
        z.writestr(info("wide.sh", 0o100777 << 16), b"#!/bin/sh\n")
        z.writestr(info("plain.sh", 0o100644 << 16), b"#!/bin/sh\n")
        z.writestr(info("link", 0o120777 << 16), b"wide.sh")
        z.writestr(info("dos.exe", 0o100755 << 16, system=0), b"MZ")  # FAT host: no Unix bits
    tar_gz(out("modes.tar.gz"), [
        (member("wide.sh", mode=0o777), b"#!/bin/sh\n"),
        (member("setuid", mode=0o4755), b"#!/bin/sh\n"),
        (member("ro", tarfile.DIRTYPE, mode=0o555), None),
        (member("ro/inside.txt", mode=0o444), b"inside"),
    ])


def tree(root):
    """A small Java home: launcher with its exec bit, a long path, a link."""
    home = os.path.join(root, "jdk-21.0.2+13")
    os.makedirs(os.path.join(home, "bin"))
    os.makedirs(os.path.join(home, "lib", "server"))
    os.makedirs(os.path.join(home, "legal", "java.base"))
    deep = os.path.join(home, "lib", "a-folder-name-long-enough-to-need-an-extension-record-in-tar-archives",
                        "another-rather-long-folder-name")
    os.makedirs(deep)
    with open(os.path.join(home, "bin", "java"), "wb") as f:
        f.write(b"#!/bin/sh\necho java\n")
    os.chmod(os.path.join(home, "bin", "java"), 0o755)
    with open(os.path.join(home, "lib", "server", "libjvm.so"), "wb") as f:
        f.write(PAYLOAD[:100000])
    with open(os.path.join(deep, "with-a-long-file-name-as-well.properties"), "w") as f:
        f.write("key=value\n")
    with open(os.path.join(home, "release"), "w") as f:
        f.write('JAVA_VERSION="21.0.2"\n')
    with open(os.path.join(home, "legal", "java.base", "LICENSE"), "w") as f:
        f.write("license text\n")
    os.chmod(os.path.join(home, "legal", "java.base", "LICENSE"), 0o444)
    return home


def jdk_archives():
    src = out("jdksrc")
    home = tree(src)
    run("zip", "-q", "-r", out("jdk.zip"), os.path.basename(home), cwd=src)
    # For tar: an in-tree link and a hard link, and fixed times.
    os.symlink("java.base/LICENSE", os.path.join(home, "legal", "LICENSE"))
    os.link(os.path.join(home, "release"), os.path.join(home, "release.hardlink"))
    run("touch", "-h", "-d", "2024-01-02 03:04:05 UTC", *[os.path.join(d, n) for d, ds, fs in os.walk(home)
                                                          for n in ds + fs] + [home])
    run("tar", "-czf", out("jdk.tar.gz"), "--format=gnu", os.path.basename(home), cwd=src)
    run("tar", "-czf", out("jdk-pax.tar.gz"), "--format=pax", os.path.basename(home), cwd=src)
    shutil.rmtree(src)
    with open(out("jdk.tar.gz"), "rb") as f:
        raw = f.read()
    with open(out("truncated.tar.gz"), "wb") as f:
        f.write(raw[: len(raw) // 2])
    plain = zlib.decompress(raw, 16 + zlib.MAX_WBITS)
    with open(out("plain.tar.gz"), "wb") as f:
        f.write(plain)
    # Two gzip members one after the other, split inside an entry's data.
    with open(out("jdk-multimember.tar.gz"), "wb") as f:
        for part in (plain[:10000], plain[10000:]):
            f.write(subprocess.run(["gzip", "-c", "-n"], input=part, stdout=subprocess.PIPE, check=True).stdout)


def tar_gz(path, members):
    """members: (TarInfo, bytes or None)"""
    with tarfile.open(path, "w:gz") as t:
        for info, data in members:
            if data is not None:
                info.size = len(data)
            t.addfile(info, io.BytesIO(data) if data is not None else None)


def member(name, kind=tarfile.REGTYPE, link="", mode=0o644):
    i = tarfile.TarInfo(name)
    i.type, i.linkname, i.mode, i.mtime = kind, link, mode, 1700000000
    return i


def hostile_tars():
    tar_gz(out("names.tar.gz"), [
        (member("/absolute/file.txt"), b"abs"),
        (member("../up.txt"), b"up"),
        (member("inner/../../up-later.txt"), b"up"),
        (member("inner/../sneaky.txt"), b"dotdot"),
        (member("./kept/file.txt"), b"kept"),
        (member("old-style-folder/", mode=0o755), b""),  # a folder in pre-POSIX tars
    ])
    # A link to a folder outside, then a file written through it.
    tar_gz(out("symlink_escape.tar.gz"), [
        (member("esc", tarfile.SYMTYPE, "../outside"), None),
        (member("esc/pwned.txt"), b"pwned"),
    ])
    tar_gz(out("symlink_escape_abs.tar.gz"), [
        (member("esc", tarfile.SYMTYPE, "/"), None),
        (member("esc/tmp/pwned.txt"), b"pwned"),
    ])
    # A link left at a name, then a file of that name: the link is replaced.
    tar_gz(out("symlink_replaced.tar.gz"), [
        (member("target.txt", tarfile.SYMTYPE, "../outside/secret.txt"), None),
        (member("target.txt"), b"replaced"),
    ])
    tar_gz(out("hardlink_escape.tar.gz"), [
        (member("hl", tarfile.LNKTYPE, "../outside/secret.txt"), None),
    ])
    tar_gz(out("hardlink_through_symlink.tar.gz"), [
        (member("esc", tarfile.SYMTYPE, "../outside"), None),
        (member("hl", tarfile.LNKTYPE, "esc/secret.txt"), None),
    ])
    tar_gz(out("hardlink_absolute.tar.gz"), [
        (member("hl", tarfile.LNKTYPE, os.path.join(OUT, "secret.txt")), None),
    ])
    with open(out("secret.txt"), "w") as f:
        f.write("outside\n")


# ------------------------------------------------------------- bombs ---

def local_header(name, data, crc, usize, method=0):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, len(data), usize,
                       len(name), 0) + name


def central_record(name, data, crc, usize, offset, method=0):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, 0, method, 0, 0x21, crc,
                       len(data), usize, len(name), 0, 0, 0, 0, 0o100644 << 16, offset) + name


def laid_out(path, body, records):
    """body: the local part; records: central records pointing into it."""
    central = b"".join(records)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(records), len(records), len(central), len(body), 0)
    with open(path, "wb") as f:
        f.write(body + central + end)


def bomb_zips():
    zeros = b"\0" * (1 << 20)
    packed = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = packed.compress(zeros) + packed.flush()
    crc = zlib.crc32(zeros)
    # Sixteen directory records share one local entry, each under its own name.
    body = local_header(b"f00", packed, crc, len(zeros), method=8) + packed
    laid_out(out("shared_local.zip"), body,
             [central_record(b"f%02d" % i, packed, crc, len(zeros), 0, method=8) for i in range(16)])
    # The same, every record under the local entry's own name.
    laid_out(out("shared_same_name.zip"), body,
             [central_record(b"f00", packed, crc, len(zeros), 0, method=8) for _ in range(16)])
    # The first entry's stored data quotes the second entry whole.
    inner = local_header(b"b", b"inner\n", zlib.crc32(b"inner\n"), 6) + b"inner\n"
    body = local_header(b"a", inner, zlib.crc32(inner), len(inner)) + inner
    laid_out(out("quoted_entry.zip"), body,
             [central_record(b"a", inner, zlib.crc32(inner), len(inner), 0),
              central_record(b"b", b"inner\n", zlib.crc32(b"inner\n"), 6, 30 + 1)])
    # Apart, but the directory renames the second entry.
    first = local_header(b"a", b"one\n", zlib.crc32(b"one\n"), 4) + b"one\n"
    second = local_header(b"b", b"two\n", zlib.crc32(b"two\n"), 4) + b"two\n"
    laid_out(out("renamed_entry.zip"), first + second,
             [central_record(b"a", b"one\n", zlib.crc32(b"one\n"), 4, 0),
              central_record(b"evil", b"two\n", zlib.crc32(b"two\n"), 4, len(first))])
    # One honest entry far beyond any sane ratio, as ZIP and as tar.gz.
    big = b"\0" * (65 << 20)
    with zipfile.ZipFile(out("ratio.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("zeros.bin", big)
    tar_gz(out("ratio.tar.gz"), [(member("zeros.bin"), big)])
    # zipfile must read them, or the refusal would prove nothing.
    with zipfile.ZipFile(out("shared_same_name.zip")) as z:
        assert len(z.infolist()) == 16 and z.read(z.infolist()[5]) == zeros
    with zipfile.ZipFile(out("quoted_entry.zip")) as z:
        assert z.read("b") == b"inner\n"


# ------------------------------------------------ many entries at once ---

def many_entry(i, big):
    """Entry i of the many-entry archives, in a folder of its own. The big
    ones take long enough to decode that small later entries finish first."""
    rnd = random.Random(i)
    block = bytes(rnd.getrandbits(8) for _ in range(4096))
    data = (block + b"entry %d\n" % i) * ((8 << 20) // 4096 if big else rnd.randint(1, 16))
    packer = zlib.compressobj(6, zlib.DEFLATED, -15)
    return data, dict(name=b"dir%02d/file%02d.bin" % (i, i), data=packer.compress(data) + packer.flush(),
                      method=8, crc=zlib.crc32(data), usize=len(data))


def many_zips():
    def write(name, big=(), bad_crc=(), bad_method=()):
        entries = []
        for i in range(48):
            _, e = many_entry(i, i in big)
            if i in bad_crc:
                e["crc"] ^= 1
            if i in bad_method:
                e["method"] = 1
            entries.append(e)
        raw_zip(out(name), entries)

    write("many.zip", big=(5,))
    # Entry 20 is big and found broken only at its end; entry 40 is small
    # and found broken at once. One by one, 20 is the failure met first.
    write("many_badcrc.zip", big=(5, 20), bad_crc=(20, 40))
    write("many_badmethod.zip", big=(5,), bad_method=(20,))
    # Each entry far below the limit, all of them together above it.
    zeros = b"\0" * (1 << 20)
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = packer.compress(zeros) + packer.flush()
    raw_zip(out("many_sum.zip"), [dict(name=b"zeros%02d.bin" % i, data=packed, method=8, crc=zlib.crc32(zeros),
                                       usize=len(zeros)) for i in range(65)])
    with zipfile.ZipFile(out("many.zip")) as z:
        assert z.read("dir05/file05.bin") == many_entry(5, True)[0]
    with zipfile.ZipFile(out("many_sum.zip")) as z:
        assert z.read("zeros64.bin") == zeros


def main():
    os.makedirs(OUT, exist_ok=True)
    many_zips()
    method_zips()
    handmade_deflate64()
    problem_zips()
    names_zip()
    jdk_archives()
    hostile_tars()
    mode_archives()
    bomb_zips()


main()
