#!/usr/bin/env python3
"""Checks docs/schema/request.schema.json against the parser's test table.

The table is tests/data/request-lines.txt, which the parser's own tests
read and hold the parser to. Then:

- every line the parser accepts must be strict JSON and valid under the schema;
- every line the parser rejects for its shape or its types (the line is
  strict JSON, but not a request) must be invalid under the schema.

Lines the parser rejects for grammar reasons are beyond JSON Schema, which
sees only the parsed value: bytes that are not UTF-8, a byte-order mark,
anything that is not strict RFC 8259 JSON, numbers beyond the range of a
double, unpaired surrogate escapes, nesting deeper than 127 levels, and
repeated keys (a parsed object keeps only one of them). Those lines are
counted and listed, not validated.
"""

import argparse
import json
import math
import sys
from pathlib import Path

from jsonschema import Draft202012Validator
from jsonschema.exceptions import best_match

import request_lines

MAX_DEPTH = 127


class BeyondSchema(Exception):
    """The line breaks a rule that a JSON Schema cannot express."""

    def __init__(self, reason, detail=""):
        super().__init__(f"{reason} ({detail})" if detail else reason)
        self.reason = reason


def parse_number(text):
    value = float(text)
    if math.isinf(value):
        raise BeyondSchema("number beyond the range of a double")
    return int(text) if text.lstrip("-").isdigit() else value


def refuse_constant(name):
    raise BeyondSchema(f"{name} is not JSON")


def pairs_without_repeats(pairs):
    keys = [key for key, _ in pairs]
    if len(set(keys)) != len(keys):
        raise BeyondSchema("repeated key")
    return dict(pairs)


def check_value(value, depth=1):
    if isinstance(value, str):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in value):
            raise BeyondSchema("unpaired surrogate escape")
    elif isinstance(value, (list, dict)):
        if depth > MAX_DEPTH:
            raise BeyondSchema(f"nested deeper than {MAX_DEPTH} levels")
        items = value if isinstance(value, list) else [*value.keys(), *value.values()]
        for item in items:
            check_value(item, depth + 1)


def strict_json(line, allow_repeated_keys):
    """The parsed value of `line` (bytes), or BeyondSchema."""
    try:
        text = line.decode("utf-8", errors="strict")
    except UnicodeDecodeError:
        raise BeyondSchema("not UTF-8") from None
    if text.startswith("\ufeff"):
        raise BeyondSchema("byte-order mark")
    try:
        value = json.loads(
            text,
            parse_float=parse_number,
            parse_int=parse_number,
            parse_constant=refuse_constant,
            object_pairs_hook=None if allow_repeated_keys else pairs_without_repeats,
        )
    except (ValueError, RecursionError) as error:
        raise BeyondSchema("not strict JSON", str(error)) from None
    check_value(value)
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--table", default=str(request_lines.TABLE))
    parser.add_argument("--schema", required=True)
    parser.add_argument("--verbose", action="store_true", help="list the lines not validated")
    args = parser.parse_args()

    schema = json.loads(Path(args.schema).read_text())
    Draft202012Validator.check_schema(schema)
    validator = Draft202012Validator(schema)

    problems = []
    accepted_checked = rejected_checked = 0
    beyond = []
    for number, accepted, line in request_lines.cases(args.table):
        test = f"request-lines.txt:{number}"
        shown = repr(line) if len(line) <= 160 else repr(line[:160]) + f"... ({len(line)} bytes)"
        if accepted:
            # Repeated ignored keys are fine; whichever one a reader keeps,
            # an ignored key may hold anything.
            try:
                value = strict_json(line, allow_repeated_keys=True)
            except BeyondSchema as why:
                problems.append(f"{test}: accepted line is not strict JSON ({why}): {shown}")
                continue
            error = best_match(validator.iter_errors(value))
            if error is not None:
                problems.append(f"{test}: accepted line fails the schema: {shown}\n    {error.message}")
            accepted_checked += 1
        else:
            try:
                value = strict_json(line, allow_repeated_keys=False)
            except BeyondSchema as why:
                beyond.append((why.reason, shown))
                continue
            if validator.is_valid(value):
                problems.append(f"{test}: rejected line passes the schema: {shown}")
            rejected_checked += 1

    print(f"accepted lines valid under the schema: {accepted_checked}")
    print(f"rejected lines invalid under the schema: {rejected_checked}")
    print(f"rejected for reasons beyond JSON Schema, not validated: {len(beyond)}")
    for reason in sorted({reason for reason, _ in beyond}):
        print(f"    {reason}: {sum(1 for r, _ in beyond if r == reason)}")
    if args.verbose:
        for reason, shown in beyond:
            print(f"    {reason}: {shown}")
    # Without lines of both kinds the table was not read, whatever else held.
    if accepted_checked == 0 or rejected_checked == 0:
        problems.append("the table yielded no accepted or no schema-checkable rejected lines")
    for problem in problems:
        print(f"FAIL {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
