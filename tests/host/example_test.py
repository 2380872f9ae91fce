#!/usr/bin/env python3
"""Runs examples/host_client.py as its user would, and checks what it wrote.

    example_test.py softhsm|fake --client PATH --helper PATH
                    --softhsm-module PATH --fake-module PATH --scenarios DIR

softhsm: a throwaway SoftHSM2 token with an RSA and an EC key and their
certificates (made by openssl, imported by pkcs11-tool); the client lists it,
signs a file with each key (the RSA one after a wrong PIN), and openssl
verifies both signatures against the certificates.

fake: the fake module's scenarios for what SoftHSM2 cannot stage: the last
PIN try, a locked PIN, a PIN pad.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ARGS = None


def run(command, env=None, check=True):
    result = subprocess.run(command, capture_output=True, env=env)
    if check and result.returncode != 0:
        raise AssertionError(f"{command} failed ({result.returncode}):\n"
                             f"{result.stdout.decode(errors='replace')}{result.stderr.decode(errors='replace')}")
    return result


class ClientRun:
    def __init__(self, result):
        self.status = result.returncode
        self.out = result.stdout.decode("utf-8", errors="replace")
        self.err = result.stderr.decode("utf-8", errors="replace")

    def __str__(self):
        return f"status {self.status}\nstdout:\n{self.out}\nstderr:\n{self.err}"


class WorkDirectory(unittest.TestCase):
    def setUp(self):
        self._directory = tempfile.TemporaryDirectory(prefix="p11bridge-example-")
        self.dir = Path(self._directory.name)
        self.env = dict(os.environ, P11BRIDGE=ARGS.helper)
        self.message = self.dir / "message.txt"
        self.message.write_bytes(b"A contract worth signing.\n")

    def tearDown(self):
        self._directory.cleanup()

    def client(self, module, *arguments, pins=None):
        command = [sys.executable, ARGS.client, *(["--module", module] if module else []), *arguments]
        if pins is not None:
            pin_file = self.dir / "pins"
            pin_file.write_bytes(b"".join(pin + b"\n" for pin in pins))
            command += ["--pin-file", str(pin_file)]
        return ClientRun(run(command, env=self.env, check=False))


class SoftHsmExample(WorkDirectory):
    PIN = b"4711"

    def setUp(self):
        super().setUp()
        (self.dir / "tokens").mkdir()
        config = self.dir / "softhsm2.conf"
        config.write_text(f"directories.tokendir = {self.dir / 'tokens'}\nobjectstore.backend = file\n"
                          "log.level = ERROR\nslots.removable = false\n")
        self.env["SOFTHSM2_CONF"] = str(config)
        run(["softhsm2-util", "--init-token", "--free", "--label", "Example Token",
             "--pin", self.PIN.decode(), "--so-pin", "87654321"], env=self.env)
        self.rsa = self.make_key("rsa", ["-newkey", "rsa:2048"], "01")
        self.ec = self.make_key("ec", ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"], "02")

    def make_key(self, name, algorithm, key_id):
        """Key pair and self-signed certificate, imported; returns the paths
        and the fingerprint as openssl computes it."""
        base = self.dir / name
        run(["openssl", "req", "-x509", *algorithm, "-nodes", "-keyout", f"{base}.pem", "-out", f"{base}.crt",
             "-subj", f"/CN=example {name}", "-days", "30"])
        run(["openssl", "x509", "-in", f"{base}.crt", "-outform", "der", "-out", f"{base}.der"])
        run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", f"{base}.pem", "-outform", "der", "-out", f"{base}.p8"])
        run(["openssl", "pkey", "-in", f"{base}.pem", "-pubout", "-outform", "der", "-out", f"{base}.pub"])
        common = ["pkcs11-tool", "--module", ARGS.softhsm_module, "--token-label", "Example Token", "--login",
                  "--pin", self.PIN.decode(), "--id", key_id, "--label", name]
        run([*common, "--write-object", f"{base}.p8", "--type", "privkey", "--usage-sign"], env=self.env)
        run([*common, "--write-object", f"{base}.pub", "--type", "pubkey"], env=self.env)
        run([*common, "--write-object", f"{base}.der", "--type", "cert"], env=self.env)
        digest = run(["openssl", "dgst", "-sha256", "-r", f"{base}.der"]).stdout.decode().split()[0]
        return {"certificate": f"{base}.crt", "fingerprint": digest}

    def verify(self, key, signature):
        public = self.dir / "public.pem"
        run(["openssl", "x509", "-in", key["certificate"], "-noout", "-pubkey", "-out", str(public)])
        result = run(["openssl", "dgst", "-sha256", "-verify", str(public), "-signature", str(signature),
                      str(self.message)], check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(b"Verified OK", result.stdout)

    def test_lists_the_token_with_both_certificates(self):
        listed = self.client(ARGS.softhsm_module, "list")
        self.assertEqual(listed.status, 0, listed)
        self.assertIn('token "Example Token"', listed.out)
        self.assertIn(f"certificate {self.rsa['fingerprint']} key=rsa has_key=true", listed.out)
        self.assertIn(f"certificate {self.ec['fingerprint']} key=ecdsa has_key=true", listed.out)

    def test_rsa_signature_after_a_wrong_pin_verifies(self):
        signature = self.dir / "rsa.sig"
        signed = self.client(ARGS.softhsm_module, "sign", "--in", str(self.message), "--out", str(signature),
                             "--cert", self.rsa["fingerprint"], pins=[b"0000", self.PIN])
        self.assertEqual(signed.status, 0, signed)
        self.assertIn("Wrong PIN.", signed.err)
        self.assertNotIn("WARNING", signed.err)  # SoftHSM2 keeps no try counter
        self.assertEqual(len(signature.read_bytes()), 256)
        self.verify(self.rsa, signature)

    def test_ecdsa_signature_verifies(self):
        signature = self.dir / "ec.sig"
        signed = self.client(ARGS.softhsm_module, "sign", "--in", str(self.message), "--out", str(signature),
                             "--cert", self.ec["fingerprint"], pins=[self.PIN])
        self.assertEqual(signed.status, 0, signed)
        self.assertNotIn("Wrong PIN", signed.err)
        self.verify(self.ec, signature)

    def test_raw_ecdsa_signature_is_r_and_s(self):
        signature = self.dir / "ec.raw"
        signed = self.client(ARGS.softhsm_module, "sign", "--in", str(self.message), "--out", str(signature),
                             "--cert", self.ec["fingerprint"], "--raw-ecdsa", pins=[self.PIN])
        self.assertEqual(signed.status, 0, signed)
        self.assertEqual(len(signature.read_bytes()), 64)

    def test_unknown_fingerprint_is_refused_before_any_pin(self):
        signed = self.client(ARGS.softhsm_module, "sign", "--in", str(self.message), "--out",
                             str(self.dir / "none.sig"), "--cert", "00" * 32, pins=[])
        self.assertEqual(signed.status, 1, signed)
        self.assertIn("no token holds the certificate", signed.err)
        self.assertFalse((self.dir / "none.sig").exists())


class FakeModuleExample(WorkDirectory):
    def scenario(self, name):
        self.env["FAKE_P11_SCENARIO"] = str(Path(ARGS.scenarios) / f"{name}.scenario")
        self.env["FAKE_P11_LOG"] = str(self.dir / "calls.log")

    def logins(self):
        log = (self.dir / "calls.log").read_text()
        return [line for line in log.splitlines() if line.startswith("C_Login ")]

    def sign(self, *extra, pins=None):
        self.signature = self.dir / "out.sig"
        return self.client(ARGS.fake_module, "sign", "--in", str(self.message), "--out", str(self.signature),
                           *extra, pins=pins)

    def test_version_is_the_helpers(self):
        shown = self.client(None, "version")
        self.assertEqual((shown.status, shown.out), (0, f"p11bridge {ARGS.version}\n"), shown)

    def test_last_try_is_warned_about_before_the_next_pin(self):
        self.scenario("wrong-pin-final-try")
        signed = self.sign(pins=[b"0000", b"1234"])
        self.assertEqual(signed.status, 0, signed)
        self.assertIn("WARNING: one more wrong PIN will lock", signed.err)
        self.assertEqual(self.signature.read_bytes(), bytes(range(256)))
        self.assertEqual(len(self.logins()), 2)

    def test_no_further_pin_after_the_last_try_gives_up(self):
        self.scenario("wrong-pin-final-try")
        signed = self.sign(pins=[b"0000"])
        self.assertEqual(signed.status, 1, signed)
        self.assertIn("WARNING", signed.err)
        self.assertIn("giving up", signed.err)
        self.assertFalse(self.signature.exists())
        self.assertEqual(len(self.logins()), 1)

    def test_locked_pin_is_not_tried_again(self):
        self.scenario("pin-locked")
        signed = self.sign(pins=[b"1234", b"1234"])
        self.assertEqual(signed.status, 1, signed)
        self.assertIn("failed (pin_locked)", signed.err)
        self.assertEqual(len(self.logins()), 1)

    def test_pin_pad_gets_no_pin_and_ecdsa_comes_back_as_der(self):
        self.scenario("protected-auth-path")
        signed = self.sign()
        self.assertEqual(signed.status, 0, signed)
        self.assertIn("PIN pad", signed.err)
        self.assertEqual([line.split(" pin=")[1].split()[0] for line in self.logins()], ["NULL/0"])
        # The fake's signature is the bytes 0..63: r = 00..1f, s = 20..3f.
        parsed = run(["openssl", "asn1parse", "-inform", "der", "-in", str(self.signature)]).stdout.decode()
        integers = [line.split(":")[-1].strip().lower() for line in parsed.splitlines() if "INTEGER" in line]
        self.assertEqual(integers, [bytes(range(1, 32)).hex(), bytes(range(32, 64)).hex()])

    def test_pin_pad_raw_ecdsa_is_what_the_module_returned(self):
        self.scenario("protected-auth-path")
        signed = self.sign("--raw-ecdsa")
        self.assertEqual(signed.status, 0, signed)
        self.assertEqual(self.signature.read_bytes(), bytes(range(64)))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("world", choices=["softhsm", "fake"])
    parser.add_argument("--client", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--softhsm-module", required=True)
    parser.add_argument("--fake-module", required=True)
    parser.add_argument("--scenarios", required=True)
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    case = SoftHsmExample if ARGS.world == "softhsm" else FakeModuleExample
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    if rest:
        suite = unittest.TestSuite(t for t in suite if any(name in t.id() for name in rest))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
