#!/usr/bin/env python3
"""The stand-in's own contract: a broken stand-in would make every other test meaningless."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icloudpd_standin.py")
ENGINE_ENV = {"PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8", "PYTHONUNBUFFERED": "1"}


class StandinContract(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.cookies = os.path.join(self.root, "cookies")
        os.mkdir(self.cookies)
        self.scenario_file = os.path.join(self.root, "scenario.json")
        self.record_file = os.path.join(self.root, "record.jsonl")

    def tearDown(self):
        self.dir.cleanup()

    def run_standin(self, args, scenario, env=ENGINE_ENV, stdin=subprocess.DEVNULL, data=None,
                    with_scenario=True):
        scenario = dict({"username": "u", "domain": "cn"}, **scenario)
        with open(self.scenario_file, "w") as f:
            json.dump(scenario, f)
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "PIXMOOR_STANDIN_RECORD": self.record_file}
        if with_scenario:
            full_env["PIXMOOR_STANDIN_SCENARIO"] = self.scenario_file
        full_env.update(env)
        return subprocess.run([sys.executable, STANDIN] + args, env=full_env, stdin=stdin,
                              input=data, capture_output=True, timeout=30)

    def records(self, event):
        with open(self.record_file) as f:
            return [r for r in map(json.loads, f) if r["ev"] == event]

    def auth_args(self):
        return ["--domain", "cn", "--password-provider", "console", "--mfa-provider", "console",
                "--no-progress-bar", "--log-level", "info", "--cookie-directory", self.cookies,
                "--auth-only", "--username", "u"]

    def download_args(self, folder):
        return ["--domain", "cn", "--no-progress-bar", "--log-level", "info",
                "--cookie-directory", self.cookies, "--directory", folder,
                "--folder-structure", "none", "--file-match-policy",
                "name-size-dedup-with-suffix", "--size", "original",
                "--keep-unicode-in-filenames", "--username", "u"]

    def test_sign_in_with_code_records_password_and_code(self):
        # With a space, so no temporary folder name on the command line can hold it.
        password = "s3cret pass"
        done = self.run_standin(self.auth_args(), {"outcome": "code", "password": password},
                                stdin=None, data=password.encode() + b"\n123456\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"two-factor authentication code: ", done.stdout)
        self.assertEqual(self.records("password")[0]["value"], password)
        self.assertEqual(self.records("code")[0]["value"], "123456")
        start = self.records("start")[0]
        self.assertEqual(start["stdin"], "pipe")
        self.assertFalse(start["secret_in_argv"])
        self.assertEqual(os.listdir(self.cookies), ["u"])

    def test_misbehaving_engines_after_the_code(self):
        password = "s3cret pass"
        echoed = self.run_standin(self.auth_args(), {"outcome": "code", "after_code": "echo_password"},
                                  stdin=None, data=password.encode() + b"\n123456\n")
        self.assertEqual(echoed.returncode, 1)
        self.assertIn(b"for password " + password.encode() + b"-123456", echoed.stderr)
        flooded = self.run_standin(self.auth_args(),
                                   {"outcome": "code", "after_code": "flood_stderr",
                                    "flood_bytes": 3 << 20},
                                   stdin=None, data=password.encode() + b"\n123456\n")
        self.assertEqual(flooded.returncode, 1)
        self.assertEqual(flooded.stderr.count(b"x"), 3 << 20)
        self.assertTrue(flooded.stderr.endswith(b"x\nERROR Failed to verify security code\n"))

    def test_contract_violations_and_their_exit_codes(self):
        folder = os.path.join(self.root, "iCloud_Sync")
        os.mkdir(folder)
        cases = [
            (self.auth_args()[:-1] + ["other"], {}, ENGINE_ENV, 2),
            (self.auth_args(), {}, {"PYTHONUTF8": "1"}, 3),
            (self.download_args(folder), {"items": []}, ENGINE_ENV, 0),
            (self.auth_args(), {}, ENGINE_ENV, 5),  # stdin is the null device, not a pipe
            (self.download_args(os.path.join(self.root, "elsewhere")), {}, ENGINE_ENV, 7),
        ]
        for args, scenario, env, code in cases:
            with self.subTest(code=code):
                self.assertEqual(self.run_standin(args, scenario, env).returncode, code)
        self.assertEqual(self.run_standin(self.auth_args(), {}, with_scenario=False).returncode, 4)
        os.rmdir(self.cookies)
        self.assertEqual(self.run_standin(self.download_args(folder), {}).returncode, 6)

    def test_download_writes_files_and_lists_what_it_found(self):
        folder = os.path.join(self.root, "iCloud_Sync")
        os.mkdir(folder)
        with open(os.path.join(folder, "have.jpg"), "wb") as f:
            f.write(b"x" * 10)
        done = self.run_standin(self.download_args(folder), {
            "count_line": True,
            "items": [{"name": "have.jpg", "size": 10}, {"name": "new.jpg", "size": 5000}]})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"Downloading 2 original photos", done.stderr)
        self.assertIn(b"INFO Downloaded " + folder.encode() + b"/new.jpg", done.stderr)
        self.assertEqual(os.path.getsize(os.path.join(folder, "new.jpg")), 5000)
        self.assertEqual(self.records("listing")[0]["entries"][0]["name"], "have.jpg")
        self.assertEqual(self.records("start")[0]["stdin"], "null")

    def test_overwrite_mode_writes_into_every_file_it_found(self):
        folder = os.path.join(self.root, "iCloud_Sync")
        os.mkdir(folder)
        for name in ("a.jpg", "b.jpg"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"\x00" * 4)
        inodes = {name: os.stat(os.path.join(folder, name)).st_ino for name in ("a.jpg", "b.jpg")}
        done = self.run_standin(self.download_args(folder), {"overwrite_existing": "*", "items": []})
        self.assertEqual(done.returncode, 0, done.stderr)
        for name, inode in inodes.items():
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(f.read(), b"\xff" * 4)
            self.assertEqual(os.stat(os.path.join(folder, name)).st_ino, inode, "in place")
        self.assertEqual(sorted(r["name"] for r in self.records("overwrite_existing")),
                         ["a.jpg", "b.jpg"])

    def test_download_without_a_line_feed(self):
        folder = os.path.join(self.root, "iCloud_Sync")
        os.mkdir(folder)
        done = self.run_standin(self.download_args(folder), {"no_newline_bytes": 5 << 20})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, b"n" * (5 << 20) + b"\n")


if __name__ == "__main__":
    unittest.main()
