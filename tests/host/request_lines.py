"""The request lines of the parser's tests, from tests/data/request-lines.txt.

The file says how a line is written; the parser test reads it as well.
"""

import re
from pathlib import Path

TABLE = Path(__file__).resolve().parent.parent / "data" / "request-lines.txt"

_SIMPLE = {"$": b"$", "t": b"\t", "r": b"\r", "n": b"\n", "0": b"\0"}


def decode(text):
    """The bytes a line of the file stands for."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "$":
            out += c.encode("utf-8")
            i += 1
            continue
        e = text[i + 1]
        if e in _SIMPLE:
            out += _SIMPLE[e]
            i += 2
        elif e == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            m = re.match(r"(\d+)\*\(([^)]*)\)", text[i + 1:])
            if not m:
                raise ValueError("unknown escape in " + text)
            out += decode(m.group(2)) * int(m.group(1))
            i += 1 + m.end()
    return bytes(out)


def cases(path=TABLE):
    """(file line, accepted, line bytes) for every case of the table."""
    found = []
    for number, text in enumerate(Path(path).read_text(encoding="utf-8").splitlines(), start=1):
        if not text or text.startswith("#"):
            continue
        fields = text.split("\t")
        if fields[0] not in ("accept", "reject"):
            raise ValueError(f"{path}:{number}: neither accept nor reject")
        found.append((number, fields[0] == "accept", decode(fields[1])))
    return found
