"""Running one command as a whole process and measuring it.

Every measured process is started by bench-launch (bench/tools/launch.c),
which opens the process's input and output files first, then takes the wall
time around posix_spawn and wait4 (no shell, no interpreter in between) and
the child's peak RSS (ru_maxrss from wait4).
Instruction counts come from valgrind's callgrind, which also gives the split
by shared object.
"""

import math
import os
import re
import shutil
import statistics
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path


@dataclass
class Command:
    name: str              # as the tables show it
    argv: list
    stdin: bytes = b""     # written to a file that becomes standard input
    env: dict = None
    expect: bytes = b""    # standard output must start with this
    role: str = "peer"     # "helper", "baseline", "floor", "floor-full" or "peer"
    user: str = None       # "UID:GID" to run as, when not the runner's own


@dataclass
class Sample:
    seconds: float
    max_rss_kib: int
    status: int
    output: bytes


@dataclass
class Series:
    command: Command
    samples: list = field(default_factory=list)
    instructions: int = None
    objects: dict = None   # shared object -> instructions (self cost)

    def seconds(self):
        return [s.seconds for s in self.samples]

    def summary(self):
        times = self.seconds()
        rss = [s.max_rss_kib for s in self.samples]
        return {
            "runs": len(times),
            "median_ms": 1000 * statistics.median(times),
            "min_ms": 1000 * min(times),
            "max_ms": 1000 * max(times),
            "rss_kib": int(statistics.median(rss)),
            "rss_max_kib": max(rss),
            "instructions": self.instructions,
            "objects": self.objects,
        }


class Scratch:
    """Files for standard input and output of the children."""

    def __init__(self, root):
        root.mkdir(parents=True, exist_ok=True)
        self.root = Path(tempfile.mkdtemp(prefix="run-", dir=root))
        self._inputs = {}

    def input_file(self, data):
        path = self._inputs.get(data)
        if path is None:
            path = self.root / f"in-{len(self._inputs)}"
            path.write_bytes(data)
            self._inputs[data] = path
        return path

    def output_file(self, name):
        return self.root / f"out-{name}"


LAUNCHER = None  # bench-launch, set by the runner


def launch(argv, stdin, out_path, env, copies=1, pass_stdin=None, user=None):
    """Runs argv through bench-launch; returns (elapsed seconds, [(status,
    maxrss KiB)]). `stdin` is a file path, or "-" with `pass_stdin` the
    descriptor to hand on."""
    command = ([LAUNCHER] + (["-n", str(copies)] if copies > 1 else []) + (["-u", user] if user else [])
               + [str(stdin), str(out_path)] + list(argv))
    done = subprocess.run(command, env=env if env is not None else os.environ, stdin=pass_stdin,
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"bench-launch failed for {argv}: {done.stderr}")
    lines = done.stdout.split("\n")
    elapsed = int(lines[0].split()[1]) / 1e9
    children = []
    for line in lines[1:]:
        parts = line.split()
        if parts:
            children.append((int(parts[3]), int(parts[5])))
    return elapsed, children


def run_once(command, scratch):
    stdin_path = scratch.input_file(command.stdin)
    out_path = scratch.output_file("out")
    elapsed, children = launch(command.argv, stdin_path, out_path, command.env, user=command.user)
    status, max_rss = children[0]
    return Sample(elapsed, max_rss, status, out_path.read_bytes())


def check(command, sample, accept_status=(0,)):
    if sample.status not in accept_status or not sample.output.startswith(command.expect):
        head = sample.output[:300].decode(errors="replace")
        raise RuntimeError(f"{command.name}: exit status {sample.status}, output {head!r}")


def alternate(commands, runs, warmup, scratch, log=None, accept_status=(0,), min_seconds=0.0, max_runs=1000):
    """Runs every command at least `runs` times, one after another in
    rotating order, so that a burst of load on the shared machine falls on
    all of them. Fast commands get more rounds, until the first command has
    run for `min_seconds` in all (at most `max_runs` rounds): a median of a
    few milliseconds needs many samples on a noisy machine."""
    series = [Series(c) for c in commands]
    first_seconds = []
    for _ in range(warmup):
        for s in series:
            sample = run_once(s.command, scratch)
            check(s.command, sample, accept_status)
            if s is series[0]:
                first_seconds.append(sample.seconds)
    if first_seconds and min_seconds > 0:
        runs = max(runs, min(max_runs, math.ceil(min_seconds / min(first_seconds))))
    for round_index in range(runs):
        shift = round_index % len(series)
        for s in series[shift:] + series[:shift]:
            sample = run_once(s.command, scratch)
            check(s.command, sample, accept_status)
            sample.output = b""  # checked; not kept
            s.samples.append(sample)
        if log and (round_index + 1) % max(10, runs // 5) == 0:
            log(f"  round {round_index + 1}/{runs}")
    return series


def _object_group(path):
    name = os.path.basename(path)
    for prefix, group in (("ld-linux", "ld.so (dynamic loader)"), ("libc.so", "libc"),
                          ("libstdc++", "libstdc++"), ("libcrypto", "libcrypto"),
                          ("libsofthsm2", "libsofthsm2 (module)"), ("p11-kit-trust", "p11-kit-trust (module)"),
                          ("libp11-kit", "libp11-kit"), ("libgcc_s", "libgcc_s"), ("libm.so", "libm")):
        if name.startswith(prefix):
            return group
    return name


def parse_callgrind(path):
    """(total Ir, {object group: self Ir}) from a callgrind output file."""
    total = None
    groups = {}
    names = {}
    current = "?"
    skip_next = False
    with open(path) as lines:
        for line in lines:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
                continue
            if line.startswith(("ob=", "cob=")):
                # "(id) name" defines a compressed name, "(id)" refers to
                # one; a called object (cob=) may be the first to name it.
                named = line.partition("=")[2].strip()
                name = named
                if named.startswith("("):
                    ident, _, name = named.partition(")")
                    name = name.strip()
                    if name:
                        names[ident] = name
                    name = names.get(ident, "?")
                if line.startswith("ob="):
                    current = name
                continue
            if line.startswith("calls="):
                skip_next = True  # the next cost line is the call's inclusive cost
                continue
            first = line[:1]
            if first.isdigit() or first in "+-*":
                if skip_next:
                    skip_next = False
                    continue
                parts = line.split()
                if len(parts) >= 2:
                    group = _object_group(current)
                    groups[group] = groups.get(group, 0) + int(parts[1])
    return total, groups


def callgrind(command, scratch, out_dir, accept_status=(0,)):
    """Instruction count of one run under callgrind."""
    out_dir.mkdir(parents=True, exist_ok=True)
    out_file = out_dir / f"callgrind.{command.name.replace(' ', '_').replace('/', '_')}"
    valgrind = shutil.which("valgrind") or "/usr/bin/valgrind"
    argv = [valgrind, "--tool=callgrind", f"--callgrind-out-file={out_file}"] + command.argv
    if command.user:
        out_dir.chmod(0o777)  # the measured user writes the output file
    sample = run_once(Command(command.name, argv, command.stdin, command.env, command.expect, user=command.user),
                      scratch)
    check(command, sample, accept_status)
    total, groups = parse_callgrind(out_file)
    return total, groups, out_file


_INCLUSIVE_LINE = re.compile(r"^\s*([\d,]+) .*?:(C_\w+)(?:'\d+)? \[")


def pkcs11_costs(callgrind_file):
    """{PKCS#11 function: instructions spent inside it, inclusive} from a
    callgrind output file. The outermost entry counts (through
    p11-kit-proxy, the proxy's C_Sign includes the module's)."""
    annotate = shutil.which("callgrind_annotate") or "/usr/bin/callgrind_annotate"
    done = subprocess.run([annotate, "--inclusive=yes", "--threshold=100", str(callgrind_file)], capture_output=True,
                          text=True, check=False)
    costs = {}
    for line in done.stdout.splitlines():
        match = _INCLUSIVE_LINE.match(line)
        if match:
            name, value = match.group(2), int(match.group(1).replace(",", ""))
            costs[name] = max(costs.get(name, 0), value)
    return costs


def tool_version(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, check=False, timeout=20)
        text = (done.stdout or done.stderr).strip().splitlines()
        return text[0] if text else ""
    except (OSError, subprocess.TimeoutExpired):
        return "absent"
