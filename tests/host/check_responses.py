#!/usr/bin/env python3
"""Checks every response line the test suite recorded.

Each line of the log (written by test_support::run_helper) must be UTF-8,
valid under docs/schema/response.schema.json, and byte for byte the compact
form with the fixed key order and escaping rule that the schema cannot
express: encoding the parsed value again that way must give the same bytes.
"""

import argparse
import json
import sys
from pathlib import Path

from jsonschema import Draft202012Validator
from jsonschema.exceptions import best_match

TOKEN_KEYS = ("label", "serial", "manufacturer", "model", "pin_pad", "keys_visible", "certificates")
CERTIFICATE_KEYS = ("der", "has_key")
FAILURE_KEYS = ("code", "last_try", "text")


def text(value):
    # json's own string form is the helper's escaping rule: \" \\ \b \t \n
    # \f \r, \u00xx in lower case for the other control bytes, everything
    # else (DEL and non-ASCII included) as it is.
    return json.dumps(value, ensure_ascii=False)


def flag(value):
    return "true" if value else "false"


def ordered(value, keys, encoders):
    return "{" + ",".join(f"{text(k)}:{encoders[k](value[k])}" for k in keys) + "}"


def certificate(entry):
    return ordered(entry, CERTIFICATE_KEYS, {"der": text, "has_key": flag})


def token(entry):
    encoders = dict.fromkeys(("label", "serial", "manufacturer", "model"), text)
    encoders.update(pin_pad=flag, keys_visible=flag,
                    certificates=lambda items: "[" + ",".join(map(certificate, items)) + "]")
    return ordered(entry, TOKEN_KEYS, encoders)


def canonical(response):
    """The byte form the helper must have written for `response`."""
    if "tokens" in response:
        return '{"tokens":[' + ",".join(map(token, response["tokens"])) + "]}"
    if "signature" in response:
        return '{"signature":' + text(response["signature"]) + "}"
    if "version" in response:
        return '{"version":' + text(response["version"]) + "}"
    failed = ordered(response["failed"], FAILURE_KEYS, {"code": text, "last_try": flag, "text": text})
    return '{"failed":' + failed + "}"


def check_line(validator, raw):
    try:
        line = raw.decode("utf-8", errors="strict")
    except UnicodeDecodeError as error:
        return f"not UTF-8 ({error})"
    try:
        response = json.loads(line)
    except ValueError as error:
        return f"not JSON ({error})"
    error = best_match(validator.iter_errors(response))
    if error is not None:
        return f"fails the schema: {error.message} (at {list(error.absolute_path)})"
    expected = canonical(response)
    if line != expected:
        return f"not in the exact byte form; expected\n    {expected[:300]}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--schema", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    schema = json.loads(Path(args.schema).read_text())
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)

    log = Path(args.log)
    if not log.exists():
        print(f"FAIL no response log at {log}: the tests that run the helper recorded nothing")
        return 1
    lines = log.read_bytes().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    kinds = {}
    problems = 0
    for number, raw in enumerate(lines, 1):
        problem = check_line(validator, raw)
        if problem:
            problems += 1
            print(f"FAIL line {number}: {raw[:300]!r}\n    {problem}")
            continue
        response = json.loads(raw)
        kind = next(iter(response))
        kind = f"failed/{response['failed']['code']}" if kind == "failed" else kind
        kinds[kind] = kinds.get(kind, 0) + 1
    print(f"{len(lines)} response lines, {problems} bad")
    for kind in sorted(kinds):
        print(f"    {kind}: {kinds[kind]}")
    if not lines:
        print("FAIL the log is empty: the tests that run the helper recorded nothing")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
