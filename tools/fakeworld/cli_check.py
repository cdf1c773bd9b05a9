#!/usr/bin/env python3
"""Runs the fakeworld program as a user would and asks it over HTTP.

usage: cli_check.py <fakeworld executable> <scenario file>
"""
import json
import os
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request


def main():
    exe, scenario = sys.argv[1], sys.argv[2]
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    world = subprocess.Popen([exe, "--scenario", scenario], stdout=subprocess.PIPE, text=True)
    try:
        base = world.stdout.readline().strip()
        assert base.startswith("http://127.0.0.1:"), f"first line is {base!r}"
        with opener.open(base + "/hello", timeout=10) as answer:
            assert answer.read() == b"hello from the world"
        try:
            opener.open(base + "/missing", timeout=10)
            raise AssertionError("/missing answered")
        except urllib.error.HTTPError as e:
            assert e.code == 404, e.code
    finally:
        world.terminate()
        code = world.wait(timeout=10)
    assert code == 0, f"exit code {code} after SIGTERM"

    # Mistakes end the program at once with a reason.
    with tempfile.TemporaryDirectory() as tmp:
        broken = os.path.join(tmp, "broken.json")
        with open(broken, "w") as f:
            json.dump({"routes": [{"path": "/a", "dealyMs": 5}]}, f)
        cases = [
            ([], 2, "--scenario is required"),
            (["--port"], 2, "--port needs a value"),
            (["--scenario", scenario, "--port", "x"], 2, "--port needs a number"),
            (["--scenario", scenario, "--game-seconds"], 2, "--game-seconds needs a value"),
            (["--scenario", scenario, "--game-seconds", ""], 2, "--game-seconds needs a number"),
            (["--scenario", scenario, "--game-seconds", "-1"], 2, "--game-seconds needs a number"),
            (["--scenario", os.path.join(tmp, "none.json")], 1, "cannot read"),
            (["--scenario", broken], 1, 'route 1: unknown key "dealyMs"'),
        ]
        for args, want_code, want_text in cases:
            run = subprocess.run([exe, *args], capture_output=True, text=True, timeout=10)
            assert run.returncode == want_code, (args, run.returncode, run.stderr)
            assert want_text in run.stderr, (args, run.stderr)
    print("fakeworld: ok")


if __name__ == "__main__":
    main()
