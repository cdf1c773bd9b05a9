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

    # With --state-dir the accounts outlive the program: a world started again
    # on the folder knows the name claimed in the last one; without it a
    # world starts afresh.
    def ask(base, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(base + path, data=data, method=method,
                                         headers={"Authorization": "Bearer demo-token", "Content-Type": "application/json"})
        with opener.open(request, timeout=10) as answer:
            return json.load(answer)

    def run_world(extra, job):
        world = subprocess.Popen([exe, "--scenario", scenario, *extra], stdout=subprocess.PIPE, text=True)
        try:
            base = world.stdout.readline().strip()
            return job(base)
        finally:
            world.terminate()
            assert world.wait(timeout=10) == 0

    with tempfile.TemporaryDirectory() as tmp:
        state = os.path.join(tmp, "demo", "world")
        claimed = run_world(["--state-dir", state],
                            lambda base: ask(base, "POST", "/v1/account/username", {"username": "Kept_Name"}))
        assert claimed["username"] == "Kept_Name", claimed
        assert os.listdir(state) == ["accounts.json"], os.listdir(state)
        again = run_world(["--state-dir", state], lambda base: ask(base, "GET", "/v1/account/username"))
        assert again["username"] == "Kept_Name", again
        fresh = run_world([], lambda base: ask(base, "GET", "/v1/account/username"))
        assert fresh["username"] is None, fresh

        # A state file the world cannot read stops it with the reason.
        with open(os.path.join(state, "accounts.json"), "w") as f:
            f.write("{")
        run = subprocess.run([exe, "--scenario", scenario, "--state-dir", state], capture_output=True, text=True, timeout=10)
        assert run.returncode == 1 and "remove it to start afresh" in run.stderr, (run.returncode, run.stderr)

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
            (["--scenario", scenario, "--state-dir"], 2, "--state-dir needs a value"),
            (["--scenario", scenario, "--state-dir", ""], 2, "--state-dir needs a folder"),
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
