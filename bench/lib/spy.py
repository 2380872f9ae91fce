"""Call counts: every command of a workload run once through OpenSC's
pkcs11-spy, which logs each PKCS#11 call it passes on to the real module."""

import os
from pathlib import Path

import measure

SPY = ["/usr/lib/x86_64-linux-gnu/pkcs11-spy.so", "/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so",
       "/usr/lib64/pkcs11-spy.so", "/usr/lib/pkcs11-spy.so"]
# The columns of the report, beside the total.
SHOWN = ("C_GetTokenInfo", "C_OpenSession", "C_FindObjectsInit", "C_FindObjects", "C_GetAttributeValue")


def spy_path():
    return next((path for path in SPY if Path(path).exists()), None)


def count_calls(commands, module, scratch, out_dir):
    """{command name: {function: calls, "total": calls}} with `module`
    replaced by the spy in every command line and request."""
    spy = spy_path()
    if spy is None:
        return {}
    out_dir.mkdir(parents=True, exist_ok=True)
    counts = {}
    for command in commands:
        if command.role == "baseline":
            continue
        log_file = out_dir / (command.name.replace(" ", "_").replace("/", "_") + ".log")
        if log_file.exists():
            log_file.unlink()
        if command.user:
            out_dir.chmod(0o777)  # the measured user writes the log
        env = dict(command.env or os.environ, PKCS11SPY=module, PKCS11SPY_OUTPUT=str(log_file))
        spied = measure.Command(command.name, [spy if a == module else a for a in command.argv],
                                command.stdin.replace(module.encode(), spy.encode()), env, command.expect,
                                command.role, command.user)
        sample = measure.run_once(spied, scratch)
        measure.check(spied, sample)
        calls = {}
        for line in log_file.read_text(errors="replace").splitlines():
            number, _, function = line.partition(": ")
            if number.isdigit() and function.startswith("C_"):
                calls[function.strip()] = calls.get(function.strip(), 0) + 1
        calls["total"] = sum(calls.values())
        counts[command.name] = calls
    return counts
