#!/usr/bin/env python3
"""Rehearses every failure code as the fake module's README tells a host
developer to: for each of the eleven codes, the README's fixture table names
a fixture, its serial, its certificate's fingerprint, the exact request and
the PIN line; the request goes through the helper, and the answer must carry
that code.

    rehearsal_test.py --helper P11BRIDGE --module LIBFAKEPKCS11
                      --scenarios DIR --readme README.md

The same check runs on the build tree and on an installed tree.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ARGS = None

CODES = ("wrong_pin", "pin_locked", "pin_expired", "cancelled", "gone", "not_logged_in", "device_error",
         "key_cannot_sign", "module", "bad_request", "other")

TABLE_HEADING = "## Rehearsing every failure code"
CUSTOM_HEADING = "## A complete custom scenario"
MISBEHAVIOUR_HEADING = "### A misbehaving module"
MISBEHAVIOURS = ("prints-to-stdout", "exit-during-initialize", "crash-during-sign", "slow-pin-pad",
                 "endless-search", "fork-holds-pipes")


def fixture_rows(readme_text, heading=None):
    """The rows of the fixture table (the first table after the heading
    whose first column is "fixture"), as lists of cells."""
    section = readme_text.split(heading or TABLE_HEADING, 1)[1]
    rows, in_table = [], False
    for line in section.splitlines():
        if line.startswith("| fixture |"):
            in_table = True
        elif in_table and not line.startswith("|"):
            break
        if in_table:
            rows.append([cell.strip() for cell in line.strip().strip("|").split(" | ")])
    return rows[2:]  # past the header and its rule


def code_span(cell):
    """The text of the cell's first `code span`."""
    match = re.search(r"`([^`]*)`", cell)
    return match.group(1) if match else None


def custom_scenario(readme_text):
    """The first fenced block after the custom scenario's heading."""
    section = readme_text.split(CUSTOM_HEADING, 1)[1]
    return section.split("```\n", 2)[1]


def ecdsa_der(r_and_s):
    """Ecdsa-Sig-Value in DER from r||s, for openssl."""
    def integer(value):
        value = value.lstrip(b"\0") or b"\0"
        if value[0] & 0x80:
            value = b"\0" + value
        return bytes([2, len(value)]) + value
    half = len(r_and_s) // 2
    body = integer(r_and_s[:half]) + integer(r_and_s[half:])
    return bytes([0x30, len(body)]) + body


class Rehearsal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = {}
        for row in fixture_rows(Path(ARGS.readme).read_text(encoding="utf-8")):
            cls.rows[code_span(row[0])] = row

    def ask(self, fixture, request, pin_line):
        return self.ask_scenario(Path(ARGS.scenarios) / f"{fixture}.scenario", request, pin_line)

    def ask_scenario(self, scenario_path, request, pin_line):
        env = dict(os.environ, FAKE_P11_SCENARIO=str(scenario_path))
        line = request.replace('"MODULE"', json.dumps(str(Path(ARGS.module).resolve())))
        stdin = line + "\n" + ("" if pin_line is None else pin_line + "\n")
        run = subprocess.run([ARGS.helper], input=stdin.encode(), capture_output=True, env=env, timeout=60)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        return json.loads(run.stdout)

    def test_every_code_has_its_fixture_row(self):
        self.assertEqual(sorted(self.rows), sorted(CODES))

    def test_each_fixture_gives_its_code(self):
        for code in CODES:
            with self.subTest(code=code):
                fixture, expected, serial, fingerprint, request, pin_line = self.rows[code][:6]
                fixture = code_span(fixture)
                self.assertEqual(fixture, code)
                scenario = (Path(ARGS.scenarios) / f"{fixture}.scenario").read_text()
                # The serial and fingerprint of the row are the fixture's.
                self.assertIn(f'serial "{code_span(serial)}"', scenario)
                certificate = re.search(r"value=file:(\S+)", scenario).group(1)
                der = (Path(ARGS.scenarios) / certificate).read_bytes()
                self.assertEqual(code_span(fingerprint), hashlib.sha256(der).hexdigest())

                pin = code_span(pin_line)
                response = self.ask(fixture, code_span(request), pin)
                self.assertIn("failed", response, response)
                self.assertEqual(response["failed"]["code"], code, response)
                last_try = "last_try` true" in expected
                self.assertIs(response["failed"]["last_try"], last_try, response)

    def first_line(self, fixture, request, pin_line):
        """The helper's one line, read as a host must: not waiting for the
        end of its output, which a module's child may hold open."""
        env = dict(os.environ, FAKE_P11_SCENARIO=str(Path(ARGS.scenarios) / f"{fixture}.scenario"))
        line = request.replace('"MODULE"', json.dumps(str(Path(ARGS.module).resolve())))
        stdin = line + "\n" + ("" if pin_line is None else pin_line + "\n")
        with tempfile.TemporaryFile() as stderr:
            process = subprocess.Popen([ARGS.helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                       env=env)
            process.stdin.write(stdin.encode())
            process.stdin.close()
            response = process.stdout.readline()
            status = process.wait(timeout=60)
            process.stdout.close()
        self.assertEqual(status, 0)
        self.assertTrue(response.endswith(b"\n"), response)
        return json.loads(response)

    def test_each_misbehaving_module_still_gets_one_answer(self):
        rows = {code_span(row[0]): row for row in
                fixture_rows(Path(ARGS.readme).read_text(encoding="utf-8"), MISBEHAVIOUR_HEADING)}
        self.assertEqual(sorted(rows), sorted(MISBEHAVIOURS))
        for fixture in MISBEHAVIOURS:
            with self.subTest(fixture=fixture):
                _, expected, serial, fingerprint, request, pin_line = rows[fixture][:6]
                scenario = (Path(ARGS.scenarios) / f"{fixture}.scenario").read_text()
                self.assertIn(f'serial "{code_span(serial)}"', scenario)
                response = self.first_line(fixture, code_span(request), code_span(pin_line))
                if code_span(expected) == "signature":
                    self.assertIn("signature", response, response)
                    continue
                self.assertEqual(response["failed"]["code"], code_span(expected), response)
                self.assertEqual(response["failed"]["text"], re.search(r'"([^"]*)"', expected).group(1))

    def test_custom_scenario_answers_as_explained(self):
        readme = Path(ARGS.readme).read_text(encoding="utf-8")
        text = custom_scenario(readme)
        # Its base-dir names an installation prefix; here it is ours.
        text = re.sub(r'^base-dir ".*"$', f'base-dir "{Path(ARGS.scenarios).resolve()}"', text, flags=re.M)
        der = (Path(ARGS.scenarios) / "ec-p256.der").read_bytes()
        fingerprint = hashlib.sha256(der).hexdigest()
        self.assertIn(fingerprint, readme.split(CUSTOM_HEADING, 1)[1])
        digest = hashlib.sha256(b"rehearsed").digest()
        sign = json.dumps(["sign", "MODULE", "CARD0007", "", fingerprint, "ecdsa",
                           base64.b64encode(digest).decode(), True], separators=(",", ":"))
        with tempfile.TemporaryDirectory(prefix="p11bridge-custom-") as directory:
            scenario = Path(directory) / "my-card.scenario"
            scenario.write_text(text)
            listed = self.ask_scenario(scenario, '["tokens","MODULE"]', None)["tokens"]
            self.assertEqual([(t["serial"], t["label"], t["manufacturer"], t["model"], t["keys_visible"])
                              for t in listed], [("CARD0007", "My Card", "Example Corp", "Card v2", True)])
            wrong = self.ask_scenario(scenario, sign, "123456")["failed"]
            self.assertEqual((wrong["code"], wrong["last_try"]), ("wrong_pin", True))
            self.assertEqual(self.ask_scenario(scenario, sign, "246810")["failed"]["code"], "device_error")

            # Without its fail line, the card signs, and the signature verifies.
            scenario.write_text(re.sub(r"^fail .*\n", "", text, flags=re.M))
            signed = base64.b64decode(self.ask_scenario(scenario, sign, "246810")["signature"])
            files = {name: Path(directory) / name for name in ("cert.der", "pub.pem", "digest", "sig.der")}
            files["cert.der"].write_bytes(der)
            files["digest"].write_bytes(digest)
            files["sig.der"].write_bytes(ecdsa_der(signed))
            subprocess.run(["openssl", "x509", "-inform", "der", "-in", files["cert.der"], "-noout", "-pubkey",
                            "-out", files["pub.pem"]], check=True)
            verified = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", files["pub.pem"],
                                       "-in", files["digest"], "-sigfile", files["sig.der"]], capture_output=True)
            self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--helper", "--module", "--scenarios", "--readme"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()