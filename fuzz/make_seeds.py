#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, made from the test tables.

Every line of a request table (tests/data/request-lines.txt, read as the
parser test reads it) and every string literal in the given test sources
(adjacent literals joined, as the compiler joins them) becomes one seed,
shaped for its target:

  request_path  the literal as a request line (a line feed added when it has
                none), and once more followed by a PIN line; and request
                lines at the line limit
  base64        the literal as it is
  token_text    the literal as it is (the target pads it to the field sizes)
  encoder       the literal in every text field, in the byte layout that
                FuzzedDataProvider reads, once for each response kind
  certificate_key  the literal as it is; a .der source is itself one seed

Usage: make_seeds.py TARGET OUTPUT_DIR SOURCE...
"""

import hashlib
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "host"))
import request_lines  # noqa: E402

SIMPLE_ESCAPES = {
    "n": b"\n", "t": b"\t", "r": b"\r", "v": b"\v", "f": b"\f", "a": b"\a", "b": b"\b",
    "\\": b"\\", '"': b'"', "'": b"'", "?": b"?",
}


def decode_body(body):
    """The bytes of an ordinary literal's body, escapes resolved."""
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        e = body[i + 1]
        if e in SIMPLE_ESCAPES:
            out += SIMPLE_ESCAPES[e]
            i += 2
        elif e == "x":
            m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        elif e in "uU":
            width = 4 if e == "u" else 8
            out += chr(int(body[i + 2:i + 2 + width], 16)).encode("utf-8")
            i += 2 + width
        else:
            raise ValueError("unknown escape \\" + e)
    return bytes(out)


def literals(text):
    """The string literals of C++ source text, adjacent ones joined."""
    found = []
    pending = None  # the literal being joined, until something else comes
    i = 0
    while i < len(text):
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = len(text) if i < 0 else i
            continue
        if text.startswith("/*", i):
            i = text.find("*/", i) + 2
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(', text[i:])
        plain = re.match(r'(?:u8|u|U|L)?"', text[i:])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end_mark = ")" + raw.group(1) + '"'
            start = i + raw.end()
            end = text.find(end_mark, start)
            piece = text[start:end].encode("utf-8")
            i = end + len(end_mark)
        elif plain and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            start = i + plain.end()
            j = start
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            piece = decode_body(text[start:j])
            i = j + 1
        elif text[i] == "'":
            j = i + 1
            while text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            if pending is not None:
                found.append(pending)
                pending = None
            continue
        else:
            if not text[i].isspace() and pending is not None:
                found.append(pending)
                pending = None
            i += 1
            continue
        pending = piece if pending is None else pending + piece
    if pending is not None:
        found.append(pending)
    return found


def fdp_string(piece):
    """`piece` as FuzzedDataProvider::ConsumeRandomLengthString reads it."""
    return piece.replace(b"\\", b"\\\\") + b"\\ "


def shaped(target, piece):
    if target == "request_path":
        line = piece if piece.endswith(b"\n") else piece + b"\n"
        return [line, line + b"1234\n"]
    if target in ("base64", "token_text", "certificate_key"):
        return [piece]
    if target == "encoder":
        # Integers come from the end: the kind first, then counts and flags.
        return [fdp_string(piece) * 24 + bytes([1, 1, 1, 1, 1, 1, kind]) for kind in range(4)]
    raise ValueError("unknown target " + target)


def boundary_seeds():
    """Request lines at the line limit, which no literal in the tables spells out."""
    request = b'{"op":"tokens","module":"/a"}'
    longest = request + b" " * (65535 - len(request))
    return [
        longest + b"\n",              # 65 535 bytes and a line feed: read, then parsed
        longest + b" \n",             # one byte more: no request
        b" " * 65536,                  # the limit without a line feed
        b"[" * 65535 + b"\n",         # deep nesting at the limit
    ]


def main():
    target, out_dir, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(out_dir, exist_ok=True)
    for name in os.listdir(out_dir):
        os.remove(os.path.join(out_dir, name))
    seeds = set()
    if target == "request_path":
        seeds.update(boundary_seeds())
    for source in sources:
        if source.endswith(".der"):
            with open(source, "rb") as f:
                seeds.add(f.read())
            continue
        if source.endswith(".txt"):
            for _, _, line in request_lines.cases(source):
                seeds.update(shaped(target, line))
            continue
        with open(source, encoding="utf-8") as f:
            for piece in literals(f.read()):
                seeds.update(shaped(target, piece))
    for seed in seeds:
        name = hashlib.sha1(seed).hexdigest()
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(seed)
    print("%s: %d seeds" % (target, len(seeds)))


if __name__ == "__main__":
    main()
