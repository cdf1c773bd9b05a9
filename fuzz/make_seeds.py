#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Valid and near-valid inputs, made by independent writers where there are
any: Python's zipfile and tarfile, 7-Zip (Deflate64), GNU tar and minisign.
Seeds are named seed-*; inputs kept from fuzzing runs (crash-*, slow-*) are
left alone. Run it again after changing a writer; it only adds and replaces
seed-* files.
"""
import base64
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def run(*args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kw).stdout


# --- json -------------------------------------------------------------------

def json_seeds():
    good = {
        "name": "x", "items": [{"id": "a", "size": 5, "small": -3}, {"id": "b"}],
        "weights": {"w": 1.5, "v": -0.0}, "order": {"z": -9223372036854775808, "a": 1},
        "flag": None, "byte": 255, "ratio": 0.25, "extra": {"deep": [[[]]], "s": "\u00e9\u2028"},
    }
    put("json", "record", json.dumps(good))
    put("json", "record-array-form", '["x", [["a", 1, null]], {}, {}, true, 0, 1e-7, null]')
    cases = {
        "trailing-comma": '{"name": "x",}',
        "duplicate-key": '{"name": "x", "name": "y"}',
        "repeated-unknown": '{"name": "x", "u": 1, "u": 2}',
        "big-numbers": '[18446744073709551615, 18446744073709551616, -9223372036854775809, 1e400, -0, 1.5e-400]',
        "escapes": '["\\ud83d\\ude00", "\\ud800", "\\u0000", "\\/\\b\\f\\n\\r\\t"]',
        "bad-escape": '["\\x41"]',
        "deep": "[" * 127 + "]" * 127,
        "too-deep": "[" * 129 + "]" * 129,
        "control-char": '["a\x01b"]',
        "bom": "\ufeff{}",
        "overlong-utf8": b'["\xc0\xaf"]',
        "lone-continuation": b'["\x80"]',
        "numbers-edge": '[0, -1, 1.0, 1E+2, 01, -, 1.]',
        "literals": '[true, false, null, tru, nul]',
        "byte-range": '{"name": "x", "byte": 256}',
        "float-range": '{"name": "x", "ratio": 1e39}',
        "unterminated": '{"name": "x',
        "two-values": '{} {}',
        "empty": "",
        "whitespace": " \t\r\n",
    }
    for name, text in cases.items():
        put("json", name, text)


# --- zip --------------------------------------------------------------------

def zip_bytes(entries, **kw):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", **kw) as z:
        for info, data in entries:
            z.writestr(info, data)
    return buf.getvalue()


def entry(name, mode=None, method=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
    info.compress_type = method
    if mode is not None:
        info.create_system = 3
        info.external_attr = mode << 16
    return info


def zip_seeds(tmp):
    text = b"java runtime " * 40
    for label, method in [("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED),
                          ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)]:
        put("zip", label, zip_bytes([(entry("jdk/bin/java", 0o100755, method), text),
                                     (entry("jdk/lib/", 0o40755, zipfile.ZIP_STORED), b""),
                                     (entry("jdk/release", None, method), b"JAVA_VERSION=21\n")]))
    put("zip", "zip64", zip_bytes([(entry("a.txt"), b"abc" * 30)], allowZip64=True))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        with z.open(entry("forced64.txt"), "w", force_zip64=True) as f:
            f.write(b"z" * 100)
    put("zip", "zip64-forced", buf.getvalue())
    hostile = [(entry("../escape.txt"), b"x"), (entry("/abs/root.txt"), b"x"), (entry("C:\\win\\drive.txt"), b"x"),
               (entry("a/../../b.txt"), b"x"), (entry("link", 0o120777, zipfile.ZIP_STORED), b"../outside"),
               (entry("dir/"), b""), (entry("dir/file"), b"in dir")]
    put("zip", "hostile-names", zip_bytes(hostile))
    put("zip", "empty", zip_bytes([]))
    put("zip", "comment", zip_bytes([(entry("c.txt"), b"c")]) [:-2] + struct.pack("<H", 5) + b"hello")
    put("zip", "bomb-ratio", zip_bytes([(entry("zeros"), b"\0" * (1 << 17))]))
    whole = zip_bytes([(entry("t.txt"), text)])
    put("zip", "truncated", whole[: len(whole) // 2])
    put("zip", "bad-crc", whole[:40] + bytes([whole[40] ^ 1]) + whole[41:])
    # 7-Zip writes Deflate64; the raw streams also seed the decoder's own target.
    src = os.path.join(tmp, "d64")
    os.makedirs(src)
    with open(os.path.join(src, "text.txt"), "wb") as f:
        f.write(b"".join(b"line %d of a runtime file with repeats\n" % (i % 50) for i in range(1800)))
    with open(os.path.join(src, "zeros.bin"), "wb") as f:
        f.write(b"\0" * 70000)
    for name in ("text.txt", "zeros.bin"):
        out = os.path.join(tmp, name + ".zip")
        run("7zz", "a", "-tzip", "-mm=Deflate64", out, os.path.join(src, name))
        with open(out, "rb") as f:
            data = f.read()
        put("zip", "deflate64-" + name, data)
        with zipfile.ZipFile(out) as z:
            info = z.infolist()[0]
        hdr = data[info.header_offset:info.header_offset + 30]
        nlen, xlen = struct.unpack("<HH", hdr[26:30])
        start = info.header_offset + 30 + nlen + xlen
        put("deflate64", "7zip-" + name, data[start:start + info.compress_size])
    # Plain deflate streams read the same unless they use length 258.
    for label, payload in [("short", b"hello hello hello"), ("mixed", bytes(range(256)) * 4 + b"ab" * 300)]:
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        put("deflate64", "zlib-" + label, c.compress(payload) + c.flush())
    put("deflate64", "stored-block", b"\x01\x05\x00\xfa\xffhello")
    put("deflate64", "empty", b"")
    put("deflate64", "reserved-block", b"\x07")


# --- tar.gz -----------------------------------------------------------------

def tar_bytes(members, fmt=tarfile.PAX_FORMAT, gz=True):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz" if gz else "w", format=fmt) as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def member(name, kind=tarfile.REGTYPE, data=b"", mode=0o644, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 1700000000
    info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    return info, data if kind == tarfile.REGTYPE else None


def tar_seeds(tmp):
    tree = os.path.join(tmp, "jdk")
    os.makedirs(os.path.join(tree, "bin"))
    os.makedirs(os.path.join(tree, "lib", "server"))
    with open(os.path.join(tree, "bin", "java"), "wb") as f:
        f.write(b"#!/bin/sh\necho java\n")
    os.chmod(os.path.join(tree, "bin", "java"), 0o755)
    with open(os.path.join(tree, "lib", "server", "libjvm.so"), "wb") as f:
        f.write(b"\x7fELF" + b"\0" * 300)
    os.symlink("server/libjvm.so", os.path.join(tree, "lib", "libjvm.so"))
    os.link(os.path.join(tree, "bin", "java"), os.path.join(tree, "bin", "java-hard"))
    for fmt in ("gnu", "pax", "ustar"):
        out = os.path.join(tmp, fmt + ".tar.gz")
        run("tar", "--format=" + fmt, "--owner=0", "--group=0", "--mtime=@1700000000", "-czf", out, "-C", tmp, "jdk")
        with open(out, "rb") as f:
            put("tar_gz", "gnutar-" + fmt + ".tar.gz", f.read())
    # Plain tar streams: the target compresses them itself.
    run("tar", "--format=gnu", "-cf", os.path.join(tmp, "plain.tar"), "-C", tmp, "jdk")
    with open(os.path.join(tmp, "plain.tar"), "rb") as f:
        put("tar_gz", "gnutar-plain.tar", f.read())
    long_name = "jdk/" + "d" * 120 + "/" + "f" * 120
    for fmt, label in [(tarfile.GNU_FORMAT, "gnu-longname"), (tarfile.PAX_FORMAT, "pax-longname")]:
        put("tar_gz", label + ".tar", tar_bytes([member(long_name, data=b"long"),
                                                 member("jdk/l", tarfile.SYMTYPE, link="x" * 150)], fmt, gz=False))
    hostile = [member("../escape.txt", data=b"x"), member("/abs.txt", data=b"x"),
               member("up", tarfile.SYMTYPE, link=".."), member("up/through.txt", data=b"x"),
               member("abs", tarfile.SYMTYPE, link="/tmp"), member("abs/through.txt", data=b"x"),
               member("hard", tarfile.LNKTYPE, link="../secret"), member("dir", tarfile.DIRTYPE, mode=0o000),
               member("dir/inside.txt", data=b"x"), member("fifo", tarfile.FIFOTYPE),
               member("dev", tarfile.CHRTYPE)]
    put("tar_gz", "hostile.tar", tar_bytes(hostile, tarfile.PAX_FORMAT, gz=False))
    put("tar_gz", "replace-file-with-link.tar", tar_bytes([member("a", data=b"one"),
                                                           member("a", tarfile.SYMTYPE, link="/etc/passwd"),
                                                           member("a", data=b"two")], gz=False))
    put("tar_gz", "big-zeros.tar.gz", tar_bytes([member("zeros", data=b"\0" * (1 << 17))]))
    whole = tar_bytes([member("t.txt", data=b"text " * 200)])
    put("tar_gz", "truncated.tar.gz", whole[: len(whole) // 2])
    put("tar_gz", "pax-bad-record.tar", b"" + tar_pax_header(b"9999 path=x\n") + b"\0" * 1024)
    put("tar_gz", "empty.tar", b"\0" * 1024)


def tar_pax_header(records):
    info = tarfile.TarInfo("././@PaxHeader")
    info.type = tarfile.XHDTYPE
    info.size = len(records)
    head = info.tobuf(tarfile.USTAR_FORMAT)
    pad = (-len(records)) % 512
    return head + records + b"\0" * pad


# --- scrubber ---------------------------------------------------------------

def scrubber_seeds():
    texts = {
        "paths": "failed to open C:\\Users\\alice\\AppData\\x and /home/alice/.config/y as alice on ALICE-PC",
        "secrets": 'token=abc.def.ghi "access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig" Bearer 0123456789abcdef0123456789abcdef',
        "contacts": "mail alice@example.com from 192.168.1.20 and fe80::1ff:fe23:4567:890a port 11010",
        "unicode": "Benutzer Jürgen \u00e9\u4e2d\u6587 \U0001f600 \u202e",
        "invalid-utf8": b"bad \xff\xfe bytes \xc3",
        "long-run": "a" * 4000,
        "many-ats": "@" * 2000 + "." * 2000,
        "digits": "1." * 2000,
        "hex-run": "0123456789abcdef" * 300,
        "slashes": "\\" * 3000,
        "empty": "",
    }
    for name, text in texts.items():
        put("scrubber", name, text)


# --- minisign ---------------------------------------------------------------

def minisign_seeds(tmp):
    pub, sec = os.path.join(tmp, "m.pub"), os.path.join(tmp, "m.key")
    data = os.path.join(tmp, "launcher.AppImage")
    with open(data, "wb") as f:
        f.write(b"the new launcher program\n")
    run("minisign", "-G", "-W", "-f", "-p", pub, "-s", sec)
    run("minisign", "-S", "-s", sec, "-m", data, "-t", "quarvelin 1.2.3")
    with open(pub, "rb") as f:
        key = f.read()
    with open(data + ".minisig", "rb") as f:
        sig = f.read()
    with open(data, "rb") as f:
        body = f.read()
    sep = b"\xff"
    put("minisign", "valid", key + sep + sig + sep + body)
    put("minisign", "valid-base64", base64.b64encode(key) + sep + base64.b64encode(sig) + sep + body)
    put("minisign", "key-line-only", key.splitlines()[1] + sep + sig + sep + body)
    put("minisign", "wrong-data", key + sep + sig + sep + body + b"!")
    lines = sig.splitlines()
    put("minisign", "bad-trusted-comment", key + sep + b"\n".join(lines[:2] + [b"trusted comment: other"] + lines[3:]) + sep + body)
    run("minisign", "-S", "-l", "-s", sec, "-m", data, "-x", data + ".legacy")
    with open(data + ".legacy", "rb") as f:
        put("minisign", "legacy", key + sep + f.read() + sep + body)
    put("minisign", "truncated", key[:40] + sep + sig[:60])
    put("minisign", "empty", b"")


# --- semver, redirect, records ---------------------------------------------

def small_seeds():
    versions = ["1.2.3\n1.2.4", "v1.0.0-alpha\n1.0.0-alpha.1", "1.0.0-rc.1+build.5\n1.0.0",
                "1.0.0-alpha.beta\n1.0.0-beta.11", "01.2.3\n1.2.3-01", "18446744073709551615.0.0\n18446744073709551616.0.0",
                "1.2\n1.2.3.4", "1.0.0-\n1.0.0+", "1.0.0-0.3.7\n1.0.0-x.7.z.92", "V1.0.0\n v1.0.0"]
    for i, v in enumerate(versions):
        put("semver", "pair-%d" % i, v)

    heads = {
        "good": "GET /callback?code=abc&state=s7 HTTP/1.1\r\nHost: 127.0.0.1:53682\r\n",
        "error": "GET /callback?error=access_denied&error_description=no&state=s7 HTTP/1.1\r\nHost: x",
        "error-no-state": "GET /callback?error=access_denied HTTP/1.1",
        "wrong-state": "GET /callback?code=abc&state=zz HTTP/1.1",
        "wrong-path": "GET /favicon.ico HTTP/1.1",
        "encoded": "GET /callback?code=a%2Bb%20c+d&state=s%37&state=s7 HTTP/1.0",
        "absolute-form": "GET http://127.0.0.1:1/callback?code=1&state=s7 HTTP/1.1",
        "malformed": "GET  /callback HTTP/1.1",
        "no-version": "GET /callback?code=1&state=s7",
        "percent-bad": "GET /callback?code=%zz&state=%ff%fe HTTP/1.1",
        "fragment": "GET /callback#x?code=1&state=s7 HTTP/1.1",
        "bare-lf": "POST /callback?code=1&state=s7 HTTP/1.1\nContent-Length: 4",
    }
    for name, text in heads.items():
        put("redirect", name, text)

    launch_dir = os.path.join(HERE, "..", "tests", "testdata", "launch")
    for index, fname in [(1, "version_1.21.1.json"), (2, "fabric_profile_1.21.1.json"), (3, "neoforge_profile_21.1.77.json")]:
        with open(os.path.join(launch_dir, fname), "rb") as f:
            put("records", fname, bytes([index]) + f.read())
    manifest = {"latest": {}, "versions": [{"id": "1.21.1", "url": "https://x/1.json", "sha1": "ab" * 20, "type": "release"}]}
    put("records", "manifest.json", b"\x00" + json.dumps(manifest).encode())
    assets = {"objects": {"icons/a.png": {"hash": "0a" * 20, "size": 3}, "b": {"hash": "../../x", "size": 1},
                          "c": {"hash": "", "size": 0}}}
    put("records", "assets.json", b"\x04" + json.dumps(assets).encode())
    hostile = {"id": "x", "mainClass": "M", "assetIndex": {"id": "1", "sha1": "", "size": 0, "url": ""},
               "libraries": [{"name": "a:b:c", "downloads": {"artifact": {"path": "../../etc/x.jar", "sha1": "", "size": 1, "url": ""}}},
                             {"name": "a:b:1", "downloads": {"artifact": {"path": "C:/x.jar", "sha1": "", "size": 1, "url": ""}},
                              "rules": [{"action": "allow", "os": {"name": "windows", "arch": "x86", "version": "^10"}},
                                        {"action": "disallow", "features": {"is_quick_play_multiplayer": True}}]}],
               "arguments": {"game": ["--a", {"rules": [{"action": "allow", "features": {"has_custom_resolution": True}}], "value": ["--w", "1"]}],
                             "jvm": [{"rules": [{"action": "allow", "os": {"name": "linux"}}], "value": "-Dx"}]}}
    put("records", "version-hostile.json", b"\x01" + json.dumps(hostile).encode())


def main():
    with tempfile.TemporaryDirectory() as tmp:
        json_seeds()
        zip_seeds(tmp)
        tar_seeds(tmp)
        scrubber_seeds()
        minisign_seeds(tmp)
        small_seeds()


if __name__ == "__main__":
    main()
