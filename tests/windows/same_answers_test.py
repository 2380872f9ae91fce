#!/usr/bin/env python3
"""The Windows helper answers as the POSIX one does, byte for byte.

Runs every line of the request table (tests/data/request-lines.txt) and a
`tokens` and a `sign` request on every fake-module fixture through the POSIX
helper with the fake module's shared library and through the Windows helper
under Wine with its DLL, and compares what each writes to standard output
and its exit status.

Two parts of a response may differ, and only they are normalised: the text
the system's loader gives inside "Could not load the PKCS#11 library (...)"
(dlerror() on POSIX, FormatMessageW on Windows), and the name of a crash,
a signal on POSIX and the exception Windows raises for the same fault
(SIGSEGV and EXCEPTION_ACCESS_VIOLATION, ...). The Windows fake module
has no libcrypto: it loads the fixtures' signing keys but cannot sign with
them, so a `sign` that the POSIX build answers with a real signature is
compared on a copy of the fixture without its signing keys, for both builds
alike; everything else runs on the fixture as it is. The exchanges of
the rehearsal manifest (fixtures.json) run too, as written there, but for
those that sign for real. Fixtures with a signal that has no Windows meaning are left out and
named.
"""

import argparse
import base64
import concurrent.futures
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "host"))
import request_lines  # noqa: E402

LOADER_TEXT = re.compile(rb'(Could not load the PKCS#11 library \().*?(\)"\}\})')
CRASH_NAMES = {b"SIGSEGV": b"EXCEPTION_ACCESS_VIOLATION", b"SIGILL": b"EXCEPTION_ILLEGAL_INSTRUCTION",
               b"SIGFPE": b"EXCEPTION_INT_DIVIDE_BY_ZERO"}
CRASH = re.compile(rb"(crashed \()(" + b"|".join(CRASH_NAMES) + rb")(\))")
SIGNING_KEY = re.compile(r" signing-key=\S+")
NOT_ON_WINDOWS = re.compile(r"signal\s+SIG(BUS|SYS|KILL)\b")
EC_KEY = bytes.fromhex("2a8648ce3d0201")
ED25519_KEY = bytes.fromhex("2b6570")


def normalised(output):
    output = CRASH.sub(lambda m: m.group(1) + CRASH_NAMES[m.group(2)] + m.group(3), output)
    return LOADER_TEXT.sub(rb"\1(the loader's text)\2", output)


class Helper:
    """One build's helper and fake module, started as a host starts it."""

    def __init__(self, binary, module, command=(), environment=None, path_prefix=""):
        self.binary, self.module = binary, path_prefix + module
        self.command, self.environment, self.path_prefix = list(command), environment or {}, path_prefix

    def run(self, stdin, scenario=None):
        environment = dict(os.environ, **self.environment)
        if scenario is not None:
            environment["FAKE_P11_SCENARIO"] = self.path_prefix + scenario
        done = subprocess.run(self.command + [self.binary], input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, env=environment, timeout=120)
        return normalised(done.stdout), done.returncode


def key_mechanism(der):
    if EC_KEY in der:
        return "ecdsa", 32
    if ED25519_KEY in der:
        return "eddsa", 40
    return "rsa", 51


def sign_request(module, listing, scenario_text):
    """A sign request for the first certificate with a visible key, else the
    first certificate (its key may show only after login), or None."""
    pairs = [(token, certificate) for token in listing.get("tokens", []) for certificate in token["certificates"]]
    pairs.sort(key=lambda pair: not pair[1]["has_key"])
    if not pairs:
        return None
    token, certificate = pairs[0]
    der = base64.b64decode(certificate["der"])
    mechanism, length = key_mechanism(der)
    after_serial = scenario_text.split('serial "%s"' % token["serial"], 1)[-1]
    pin = re.search(r'^\s*pin "([^"]*)"', after_serial, re.M)
    request = {"op": "sign", "module": module, "serial": token["serial"], "label": "",
               "cert": hashlib.sha256(der).hexdigest(), "mechanism": mechanism,
               "data": base64.b64encode(bytes(range(length))).decode(), "pin": not token["pin_pad"]}
    line = json.dumps(request, separators=(",", ":")) + "\n"
    return line + ((pin.group(1) if pin else "1234") + "\n" if request["pin"] else "")


def copy_of_fixture(fixtures, path, workdir, text, suffix=""):
    """The scenario's text in workdir, its relative paths reaching fixtures/."""
    scenario = Path(workdir) / (path.stem + suffix + path.suffix)
    scenario.write_text('base-dir "%s"\n%s' % (fixtures, text), encoding="utf-8")
    return str(scenario)


def fixture_cases(posix, windows, fixtures, test_scenarios, workdir):
    """(name, posix stdin, windows stdin, scenario file) for each rehearsal
    fixture and each test-only scenario."""
    cases, left_out = [], []
    for path in sorted([*Path(fixtures).glob("*.scenario"), *Path(test_scenarios).glob("*.scenario")]):
        text = path.read_text(encoding="utf-8")
        if NOT_ON_WINDOWS.search(text):
            left_out.append(path.stem)
            continue
        scenario = copy_of_fixture(fixtures, path, workdir, text)
        tokens = lambda module: ('{"op":"tokens","module":%s}\n' % json.dumps(module)).encode()
        cases.append((path.stem + " tokens", tokens(posix.module), tokens(windows.module), scenario))
        out, _ = posix.run(tokens(posix.module), scenario)
        try:
            listing = json.loads(out)
        except ValueError:
            continue
        posix_sign = sign_request(posix.module, listing, text)
        if posix_sign is None:
            continue
        signed, _ = posix.run(posix_sign.encode(), scenario)
        if signed.startswith(b'{"signature":') and SIGNING_KEY.search(text):
            scenario = copy_of_fixture(fixtures, path, workdir, SIGNING_KEY.sub("", text), "-fixed-signatures")
        cases.append((path.stem + " sign", posix_sign.encode(),
                      sign_request(windows.module, listing, text).encode(), scenario))
    return cases, left_out


def documented_cases(posix, windows, manifest):
    """(name, posix stdin, windows stdin, scenario file) for each exchange of
    the rehearsal manifest whose answer is no real signature (which the
    Windows build cannot make): its request line with "MODULE" replaced by
    the module's path, then its PIN line unless it has none. Entries that
    need an environment of their own (a PIN counter kept across requests)
    are left out: the requests here run side by side."""
    entries = json.loads(Path(manifest).read_text(encoding="utf-8"))["fixtures"]
    cases = []
    for entry in entries:
        if "environment" in entry:
            continue
        for number, exchange in enumerate(entry["exchanges"], start=1):
            if exchange.get("signature") == "real":
                continue
            stdin = lambda module, exchange=exchange: (
                exchange["request"].replace('"MODULE"', json.dumps(module)) + "\n" +
                ("" if exchange["pin"] is None else exchange["pin"] + "\n")).encode()
            cases.append(("fixtures.json %s %d" % (entry["name"], number), stdin(posix.module), stdin(windows.module),
                          str(Path(manifest).parent / entry["file"])))
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--posix-helper", required=True)
    parser.add_argument("--posix-module", required=True)
    parser.add_argument("--windows-helper", required=True)
    parser.add_argument("--windows-module", required=True)
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--wine-prefix", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--test-scenarios", required=True)
    parser.add_argument("--jobs", type=int, default=8)
    args = parser.parse_args()

    absolute = lambda path: str(Path(path).resolve())
    posix = Helper(absolute(args.posix_helper), absolute(args.posix_module))
    # Wine shows the build machine's files on drive Z:.
    windows = Helper(absolute(args.windows_helper), absolute(args.windows_module), [args.wine],
                     {"WINEPREFIX": args.wine_prefix, "WINEDEBUG": "-all"}, path_prefix="Z:")

    with tempfile.TemporaryDirectory(prefix="same-answers-") as workdir:
        cases = [("request-lines.txt:%d" % number, line + b"\n", line + b"\n", None)
                 for number, _, line in request_lines.cases()]
        fixtures, left_out = fixture_cases(posix, windows, args.fixtures, args.test_scenarios, workdir)
        fixtures += documented_cases(posix, windows, Path(args.fixtures).parent / "fixtures.json")
        cases += fixtures

        def compare(case):
            name, posix_input, windows_input, scenario = case
            return name, posix.run(posix_input, scenario), windows.run(windows_input, scenario)

        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            results = list(pool.map(compare, cases))

    differing = [(name, p, w) for name, p, w in results if p != w]
    for name, (p_out, p_status), (w_out, w_status) in differing:
        print("%s differs:\n  POSIX   (status %d): %r\n  Windows (status %d): %r" % (name, p_status, p_out, w_status, w_out))
    print("%d requests (%d from the request table, %d on fixtures), %d answered alike, %d differently"
          % (len(results), len(results) - len(fixtures), len(fixtures), len(results) - len(differing), len(differing)))
    print("fixtures left out (not stageable on Windows): " + (", ".join(left_out) or "none"))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
