"""The Markdown report of one bench/run: figures, ratios and the targets."""

TIME_TARGET = 1.05         # helper wall time / floor wall time
INSTRUCTION_TARGET = 1.10  # helper instructions / floor instructions
RSS_MARGIN_KIB = 1024      # helper peak RSS - floor peak RSS
GROWTH_MARGIN = 1.10       # helper growth 100 -> 1000 / floor growth
PEER_STRETCH = 0.90        # helper wall time / pkcs11-tool --sign, the stretch goal
CALL_COLUMNS = ("C_GetTokenInfo", "C_OpenSession", "C_FindObjectsInit", "C_FindObjects", "C_GetAttributeValue")


def _ms(value):
    return f"{value:.2f}"


def _mi(value):
    return "" if value is None else f"{value / 1e6:.2f} M"


def _yes(flag):
    if flag is None:
        return "not measured"
    return "met" if flag else "**missed**"


def _rows_by_role(workload):
    helper = next(r for r in workload["rows"] if r["role"] == "helper")
    floor = next(r for r in workload["rows"] if r["role"] == "floor")
    peers = [r for r in workload["rows"] if r["role"] == "peer"]
    return helper, floor, peers


def verdicts(workload):
    helper, floor, peers = _rows_by_role(workload)
    found = {
        "time_ratio": helper["median_ms"] / floor["median_ms"],
        "rss_over_floor_kib": helper["rss_kib"] - floor["rss_kib"],
        "peer_ratios": {p["command"]: helper["median_ms"] / p["median_ms"] for p in peers},
    }
    if helper.get("instructions") and floor.get("instructions"):
        found["instruction_ratio"] = helper["instructions"] / floor["instructions"]
    found["time_met"] = found["time_ratio"] <= TIME_TARGET
    found["instructions_met"] = (found["instruction_ratio"] <= INSTRUCTION_TARGET
                                 if "instruction_ratio" in found else None)
    # A workload whose answer needs many certificate reads has no target
    # against a peer that locates the key by its id without reading them.
    found["peers_met"] = (all(r <= 1 for r in found["peer_ratios"].values())
                          if peers and not workload.get("many_reads") else None)
    found["peers_stretch_met"] = (all(r <= PEER_STRETCH for r in found["peer_ratios"].values())
                                  if found["peers_met"] is not None and workload["workload"].startswith("sign")
                                  else None)
    found["rss_met"] = found["rss_over_floor_kib"] <= RSS_MARGIN_KIB
    return found


def workload_table(workload):
    helper, floor, _ = _rows_by_role(workload)
    lines = [f"### {workload['workload']}", "",
             "| command | runs | median ms | min ms | max ms | x floor | x helper | instructions | x floor |"
             " peak RSS KiB | RSS - floor KiB |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for row in workload["rows"]:
        instructions = row.get("instructions")
        instruction_ratio = (f"{instructions / floor['instructions']:.3f}"
                             if instructions and floor.get("instructions") else "")
        lines.append(f"| {row['command']} | {row['runs']} | {_ms(row['median_ms'])} | {_ms(row['min_ms'])} | "
                     f"{_ms(row['max_ms'])} | "
                     f"{row['median_ms'] / floor['median_ms']:.3f} | {row['median_ms'] / helper['median_ms']:.3f} | "
                     f"{_mi(instructions)} | {instruction_ratio} | {row['rss_kib']} | "
                     f"{row['rss_kib'] - floor['rss_kib']:+d} |")
    found = verdicts(workload)
    parts = [f"time {found['time_ratio']:.3f} x floor ({_yes(found['time_met'])})"]
    if "instruction_ratio" in found:
        parts.append(f"instructions {found['instruction_ratio']:.3f} x floor ({_yes(found['instructions_met'])})")
    if found["peer_ratios"]:
        peers = ", ".join(f"{name} {ratio:.3f}" for name, ratio in found["peer_ratios"].items())
        verdict = "no target" if found["peers_met"] is None else _yes(found["peers_met"])
        if found["peers_stretch_met"] is not None:
            verdict += f"; stretch <= {PEER_STRETCH}: {_yes(found['peers_stretch_met'])}"
        parts.append(f"helper / peer time: {peers} ({verdict})")
    parts.append(f"RSS {found['rss_over_floor_kib']:+d} KiB over the floor ({_yes(found['rss_met'])})")
    lines += ["", "Targets: " + "; ".join(parts) + ".", ""]
    lines += call_table(workload)
    lines += cost_table(workload)
    return lines


COST_COLUMNS = ("C_Initialize", "C_GetTokenInfo", "C_OpenSession", "C_FindObjectsInit", "C_FindObjects",
                "C_GetAttributeValue", "C_Login", "C_Sign")


def cost_table(workload):
    rows = [r for r in workload["rows"] if r.get("pkcs11_costs") and r.get("instructions")]
    if not rows or not workload["workload"].startswith("sign"):
        return []
    lines = ["Instructions inside the module's functions (inclusive, one run under callgrind), in millions; "
             "`outside` is the rest of the process: start, the program's own work and the calls not shown:", "",
             "| command | " + " | ".join(COST_COLUMNS) + " | outside | total |",
             "|---|" + "---:|" * (len(COST_COLUMNS) + 2)]
    for row in rows:
        costs = row["pkcs11_costs"]
        shown = sum(costs.get(c, 0) for c in COST_COLUMNS)
        lines.append(f"| {row['command']} | " + " | ".join(f"{costs.get(c, 0) / 1e6:.2f}" for c in COST_COLUMNS)
                     + f" | {(row['instructions'] - shown) / 1e6:.2f} | {row['instructions'] / 1e6:.2f} |")
    return lines + [""]


def call_table(workload):
    calls = workload.get("calls")
    if not calls:
        return []
    lines = ["PKCS#11 calls of one run (pkcs11-spy):", "",
             "| command | " + " | ".join(CALL_COLUMNS) + " | all calls |",
             "|---|" + "---:|" * (len(CALL_COLUMNS) + 1)]
    for name, counts in calls.items():
        lines.append(f"| {name} | " + " | ".join(str(counts.get(c, 0)) for c in CALL_COLUMNS)
                     + f" | {counts['total']} |")
    return lines + [""]


def baseline_lines(workloads):
    rows = []
    for workload in workloads:
        helper = next(r for r in workload["rows"] if r["role"] == "helper")
        baseline = next((r for r in workload["rows"] if r["role"] == "baseline"), None)
        if baseline is None:
            continue
        rows.append(f"| {workload['workload']} | {_ms(baseline['median_ms'])} | {_ms(helper['median_ms'])} | "
                    f"{_mi(baseline.get('instructions'))} | {_mi(helper.get('instructions'))} | "
                    f"{baseline['rss_kib']} | {helper['rss_kib']} |")
    if not rows:
        return []
    return ["### Before and after (baseline binary beside the measured one)", "",
            "| workload | before ms | after ms | before instructions | after instructions | before RSS KiB |"
            " after RSS KiB |", "|---|---:|---:|---:|---:|---:|---:|"] + rows + [""]


def object_table(workload):
    helper, floor, _ = _rows_by_role(workload)
    if not helper.get("objects") or not floor.get("objects"):
        return []
    names = sorted(set(helper["objects"]) | set(floor["objects"]),
                   key=lambda n: -max(helper["objects"].get(n, 0), floor["objects"].get(n, 0)))
    lines = [f"#### Instructions by shared object: {workload['workload']}", "",
             "| object | helper | floor | helper - floor |", "|---|---:|---:|---:|"]
    for name in names:
        h, f = helper["objects"].get(name, 0), floor["objects"].get(name, 0)
        if max(h, f) < 20000:
            continue
        lines.append(f"| {name} | {h:,} | {f:,} | {h - f:+,} |")
    lines.append(f"| total | {helper['instructions']:,} | {floor['instructions']:,} | "
                 f"{helper['instructions'] - floor['instructions']:+,} |")
    return lines + [""]


def growth_lines(tokens):
    by_name = {w["workload"]: w for w in tokens}
    small = by_name.get("tokens, SoftHSM2, 100 certificates")
    large = by_name.get("tokens, SoftHSM2, 1000 certificates")
    if not small or not large:
        return []
    h100, f100, _ = _rows_by_role(small)
    h1000, f1000, _ = _rows_by_role(large)
    helper_growth = h1000["median_ms"] - h100["median_ms"]
    floor_growth = f1000["median_ms"] - f100["median_ms"]
    met = helper_growth <= GROWTH_MARGIN * floor_growth
    return ["### Growth from 100 to 1 000 certificates", "",
            "| | 100 certs ms | 1 000 certs ms | growth ms | growth factor |", "|---|---:|---:|---:|---:|",
            f"| helper | {_ms(h100['median_ms'])} | {_ms(h1000['median_ms'])} | {_ms(helper_growth)} | "
            f"{h1000['median_ms'] / h100['median_ms']:.3f} |",
            f"| floor | {_ms(f100['median_ms'])} | {_ms(f1000['median_ms'])} | {_ms(floor_growth)} | "
            f"{f1000['median_ms'] / f100['median_ms']:.3f} |", "",
            f"Target: helper growth {_ms(helper_growth)} ms <= 1.10 x floor growth {_ms(floor_growth)} ms = "
            f"{_ms(GROWTH_MARGIN * floor_growth)} ms ({_yes(met)}; ratio {helper_growth / floor_growth:.3f}).", ""]


def render(results):
    m = results["machine"]
    lines = ["# p11bridge benchmark report", "",
             f"- command: `{results['command_line']}`",
             f"- helper: `{results['helper']}`"
             + (f", baseline `{results['baseline']}`" if results.get("baseline") else "")
             + f"; at least {results['runs']} measured runs per command (more for fast workloads, see `runs`), "
               "alternating",
             f"- machine: {m['cpu']}, {m['usable_cpus']} usable of {m['cpus']} CPUs"
             f"{', ' + m['hypervisor'] + ' guest' if m['hypervisor'] else ''}; {m['kernel']}; {m['compiler']}",
             f"- load average at start {' '.join(m['loadavg_start'])}, at end {' '.join(m.get('loadavg_end', []))}",
             f"- {m['softhsm2'] and 'SoftHSM2 ' + m['softhsm2']}; {m['pkcs11-tool']}; {m['p11tool']}; "
             f"p11-kit {m['p11-kit']}; {m['valgrind']}", ""]
    if "tokens" in results or "sign" in results:
        lines += ["## Whole-process workloads", "",
                  "Wall time over the runs (median, min, max), instructions of one run under callgrind, peak RSS "
                  "(median ru_maxrss). `x floor` and `x helper` are ratios of the medians.", ""]
        for workload in results.get("tokens", []) + results.get("sign", []):
            lines += workload_table(workload)
        lines += growth_lines(results.get("tokens", []))
        lines += baseline_lines(results.get("tokens", []) + results.get("sign", []))
        for workload in results.get("tokens", []) + results.get("sign", []):
            lines += object_table(workload)
    if "concurrency" in results:
        lines += ["## Concurrent signing (RSA-2048, one SoftHSM2 token)", "",
                  "n processes started at once; requests per second = n / (start of the first to the end of the "
                  "last), median over the rounds.", "",
                  "| command | at once | requests | failed | median batch ms | requests/s | best requests/s |",
                  "|---|---:|---:|---:|---:|---:|---:|"]
        for row in results["concurrency"]:
            lines.append(f"| {row['command']} | {row['concurrent']} | {row['requests']} | {row['failures']} | "
                         f"{_ms(row['median_batch_ms'])} | {row['requests_per_second']:.1f} | "
                         f"{row['best_requests_per_second']:.1f} |")
        kinds = {}
        for row in results["concurrency"]:
            for text, count in row.get("failure_kinds", {}).items():
                kinds.setdefault(text, {}).setdefault(row["command"], 0)
                kinds[text][row["command"]] += count
        if kinds:
            lines += ["", "Failures by answer (all levels together):", ""]
            for text, by_command in kinds.items():
                counts = ", ".join(f"{name} {count}" for name, count in by_command.items())
                lines.append(f"- `{text}`: {counts}")
        lines.append("")
    if "bounded_input" in results:
        lines += ["## Bounded input: 1 GiB without a newline", "",
                  "| standard input | runs | most bytes read | answer \"no request\" every time | median ms | max ms |"
                  " peak RSS KiB |", "|---|---:|---:|---|---:|---:|---:|"]
        for row in results["bounded_input"]:
            lines.append(f"| {row['stdin']} | {row['runs']} | {row['max_bytes_read']} | "
                         f"{'yes' if row['all_no_request'] else '**no**'} | {_ms(row['median_ms'])} | "
                         f"{_ms(row['max_ms'])} | {row['rss_kib']} |")
        lines.append("")
    if "startup" in results:
        rows = results["startup"]
        floor = next(r for r in rows if r["role"] == "floor")
        lines += ["## Process start (no module loaded)", "",
                  "The helper answering an empty input, beside a C program that only fails to load a missing module.",
                  "",
                  "| command | runs | median ms | min ms | max ms | instructions | ld.so instructions | peak RSS KiB |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|"]
        for row in rows:
            loader = (row.get("objects") or {}).get("ld.so (dynamic loader)")
            lines.append(f"| {row['command']} | {row['runs']} | {_ms(row['median_ms'])} | {_ms(row['min_ms'])} | "
                         f"{_ms(row['max_ms'])} | {_mi(row.get('instructions'))} | {_mi(loader)} | "
                         f"{row['rss_kib']} |")
        helper = next(r for r in rows if r["role"] == "helper")
        lines += ["", f"Difference: {_ms(helper['median_ms'] - floor['median_ms'])} ms, "
                      f"{helper['rss_kib'] - floor['rss_kib']:+d} KiB.", ""]
    if "micro" in results:
        lines += ["## Micro-benchmarks (Google Benchmark, median of 5 repetitions)", "",
                  "| benchmark | time | throughput |", "|---|---:|---:|"]
        for row in results["micro"]["rows"]:
            rate = row.get("bytes_per_second")
            lines.append(f"| {row['name']} | {row['real_time']:.1f} {row['time_unit']} | "
                         f"{'' if rate is None else f'{rate / (1 << 20):.0f} MiB/s'} |")
        lines.append("")
    return "\n".join(lines)
