#!/usr/bin/env python3
"""Configures the project afresh in temporary build trees and checks what the
configuration makes of the switches a user gives.

    configure_test.py --cmake CMAKE --source DIR -- [configure arguments...]

The arguments after "--" reproduce the outer build's compilers and package
locations. Checks: Release builds default to -O2, but a CMAKE_C(XX)_FLAGS_RELEASE
the user gives is kept, also on a later configure; P11BRIDGE_WERROR makes
warnings errors in every layer; BUILD_TESTING=OFF leaves the tests out.
"""

import argparse
import json
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ARGS = None
LAYER_SOURCES = ("src/pkcs11/", "src/tokens/", "src/protocol/")


class FreshConfiguration(unittest.TestCase):
    def setUp(self):
        self._tree = tempfile.TemporaryDirectory(prefix="p11bridge-configure-")
        self.tree = Path(self._tree.name)
        self.addCleanup(self._tree.cleanup)

    def configure(self, *arguments):
        result = subprocess.run([ARGS.cmake, "-S", ARGS.source, "-B", str(self.tree), "-DCMAKE_BUILD_TYPE=Release",
                                 *ARGS.configure, *arguments], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, f"configure failed:\n{result.stdout}{result.stderr}")
        return result

    def cached(self, name):
        for line in (self.tree / "CMakeCache.txt").read_text().splitlines():
            if line.startswith(name + ":"):
                return line.split("=", 1)[1]
        self.fail(f"{name} is not in the cache")

    def layer_commands(self):
        entries = json.loads((self.tree / "compile_commands.json").read_text())
        commands = [e["command"].split() for e in entries if any(s in e["file"] for s in LAYER_SOURCES)]
        self.assertTrue(commands, "no compile command for the layers' sources")
        return commands

    def test_release_defaults_to_o2(self):
        self.configure("-DBUILD_TESTING=OFF")
        for lang in ("C", "CXX"):
            self.assertEqual(self.cached(f"CMAKE_{lang}_FLAGS_RELEASE"), "-O2 -DNDEBUG")
        for command in self.layer_commands():
            self.assertIn("-O2", command)
            self.assertNotIn("-O3", command)

    def test_release_flags_the_user_gives_are_kept(self):
        given = "-O1 -DNDEBUG -DGIVEN_BY_THE_USER"
        self.configure("-DBUILD_TESTING=OFF", f"-DCMAKE_CXX_FLAGS_RELEASE={given}", f"-DCMAKE_C_FLAGS_RELEASE={given}")
        self.configure()  # a later configure without them keeps them too
        for lang in ("C", "CXX"):
            self.assertEqual(self.cached(f"CMAKE_{lang}_FLAGS_RELEASE"), given)
        for command in self.layer_commands():
            self.assertIn("-DGIVEN_BY_THE_USER", command)
            self.assertNotIn("-O2", command)

    def test_werror_reaches_every_layer_only_when_asked(self):
        self.configure("-DBUILD_TESTING=OFF")
        for command in self.layer_commands():
            self.assertNotIn("-Werror", command)
        self.configure("-DP11BRIDGE_WERROR=ON")
        for command in self.layer_commands():
            self.assertIn("-Werror", command)

    def test_build_testing_off_leaves_the_tests_out(self):
        self.configure("-DBUILD_TESTING=OFF")
        files = {e["file"] for e in json.loads((self.tree / "compile_commands.json").read_text())}
        self.assertTrue(any(f.endswith("src/protocol/main.cpp") for f in files))
        self.assertFalse([f for f in files if "/tests/" in f or "/testing/" in f])
        self.assertFalse((self.tree / "CTestTestfile.cmake").exists())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("configure", nargs="*")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
