#!/usr/bin/env python3
"""Turns compare.sh's measurements into bench/RESULTS.md (printed to stdout).

usage: report.py RESULTS_TSV MACHINE_TXT
"""
import csv
import json
import statistics
import sys

LABELS = {
    "korvex2": "**korvex2 / korply2**",
    "korvex2_O": "**korvex2 -O / korply2**",
    "korvex2_OZ": "**korvex2 -O -Z / korply2**",
    "xdelta3": "xdelta3 (default)",
    "xdelta3_nosec": "xdelta3 -S none",
    "zstd3": "zstd -3 --patch-from",
    "zstd19": "zstd -19 --patch-from",
    "bsdiff": "bsdiff / bspatch",
    "rdiff": "rdiff (signature+delta / patch)",
    "cp": "ceiling: cp NEW",
    "crc32": "ceiling: crc32 NEW",
}
PEERS = ["xdelta3", "xdelta3_nosec", "zstd3", "zstd19", "bsdiff", "rdiff"]
MIB = 1048576.0


def load(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    for r in rows:
        for k in ("gen_s", "apply_s"):
            v = r[k]
            r[k] = [float(x) for x in v.split(",")] if v not in ("", "-") else []
        for k in ("old_bytes", "new_bytes"):
            r[k] = int(r[k])
        r["delta_bytes"] = int(r["delta_bytes"]) if r["delta_bytes"] not in ("", "-") else None
        for k in ("gen_rss_kb", "apply_rss_kb"):
            r[k] = int(r[k]) if r[k] not in ("", "-") else None
    return rows


def machine(path):
    out = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            out[key] = value
    return out


def secs(x):
    if x is None:
        return "—"
    if x < 0.1:
        return f"{x:.4f}"
    if x < 10:
        return f"{x:.3f}"
    return f"{x:.2f}"


def med(values):
    return statistics.median(values) if values else None


def mib(kb):
    return "—" if kb is None else f"{kb / 1024.0:.1f}"


def size_text(n):
    return f"{n / MIB:.1f} MiB" if n >= MIB else f"{n / 1024.0:.0f} KiB"


def ok(r):
    return r is not None and r["status"] == "ok"


def micro(w, path):
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return
    w("## Micro-benchmarks (kvx_micro_bench)")
    w("")
    w("Google Benchmark, in process. Crc32: the three CRC-32 paths over one 16 MiB buffer. ChunkFinder: one search for a 16-byte chunk that is absent from a random 8 MiB OLD, plain Boyer-Moore-Horspool scan (index:0, IndexPolicy::kNever) against the full index (index:1, kAlways), the sampled index of every 8th offset (index:2, kSampled) and that index behind filters over every offset (index:3, kFiltered), all built before the timing, at the near half-width (4096) and the wide one (OLD/16). OldIndex/Build: the index over all of the 8 MiB OLD, full (stride:1) or sampled (stride:8), with filters (filtered:1) or not, built by the calling thread alone (helper:0) and with the index's helper thread (helper:1), wall time. Encode: the whole chunk encoder on 2 MiB unrelated random files, per index policy.")
    w("")
    w("| case | wall time | CPU time | iterations | throughput | other |")
    w("|---|---:|---:|---:|---:|---|")
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            w(f"| {b['name']} | error: {b.get('error_message', '')} | | | | |")
            continue
        unit = b.get("time_unit", "ns")
        rate = ""
        if "bytes_per_second" in b:
            rate = f"{b['bytes_per_second'] / 1e6:,.1f} MB/s"
        elif "items_per_second" in b:
            rate = f"{b['items_per_second']:,.0f} searches/s"
        other = []
        if b.get("label"):
            other.append(b["label"])
        if "indexMiB" in b:
            other.append(f"index {b['indexMiB']:.1f} MiB")
        if "deltaBytes" in b:
            other.append(f"delta {int(b['deltaBytes']):,} bytes")
        def num(x):
            return f"{x:,.0f}" if x >= 100 else f"{x:.3g}"
        w(f"| {b['name']} | {num(b['real_time'])} {unit} | {num(b['cpu_time'])} {unit} | {b['iterations']} | {rate} | {', '.join(other)} |")
    w("")


def main():
    rows = load(sys.argv[1])
    m = machine(sys.argv[2])
    pairs = []
    by = {}
    for r in rows:
        if r["pair"] not in by:
            pairs.append(r["pair"])
            by[r["pair"]] = {}
        by[r["pair"]][r["tool"]] = r

    out = []
    w = out.append
    w("# Benchmark results")
    w("")
    w("Written by `bench/compare.sh` (see the end for how it measures); do not edit by hand.")
    w("")

    # ---------------------------------------------------------- headline
    w("## Headline")
    w("")
    w("Medians of the timed runs; \"best peer\" is the best of xdelta3 (both), zstd --patch-from (both), bsdiff and rdiff on that pair.")
    w("")
    w("| pair | NEW | korvex2 delta (% of NEW) | smallest peer delta | korvex2 gen s | xdelta3 gen s | zstd -3 gen s | korply2 apply s | fastest peer apply s | korply2 apply MB/s | korvex2 / korply2 peak MiB |")
    w("|---|---:|---:|---|---:|---:|---:|---:|---|---:|---:|")
    for p in pairs:
        t = by[p]
        k = t.get("korvex2")
        if not ok(k):
            w(f"| {p} | | korvex2 {k['status'] if k else 'not run'} | | | | | | | | |")
            continue
        new = k["new_bytes"]
        peers = [t[x] for x in PEERS if ok(t.get(x))]
        small = min(peers, key=lambda r: r["delta_bytes"], default=None)
        fast = min(peers, key=lambda r: med(r["apply_s"]), default=None)
        xd = t.get("xdelta3")
        z3 = t.get("zstd3")
        kap = med(k["apply_s"])
        w("| {} | {} | {} ({:.2f} %) | {} | {} | {} | {} | {} | {} | {:.0f} | {} / {} |".format(
            p, size_text(new), f"{k['delta_bytes']:,}", 100.0 * k["delta_bytes"] / new,
            f"{small['delta_bytes']:,} ({100.0 * small['delta_bytes'] / new:.2f} %, {LABELS[small['tool']]})" if small else "—",
            secs(med(k["gen_s"])),
            secs(med(xd["gen_s"])) if ok(xd) else "—",
            secs(med(z3["gen_s"])) if ok(z3) else "—",
            secs(kap),
            f"{secs(med(fast['apply_s']))} ({LABELS[fast['tool']]})" if fast else "—",
            new / kap / 1e6 if kap else 0.0,
            mib(k["gen_rss_kb"]), mib(k["apply_rss_kb"])))
    w("")

    # ---------------------------------------------------------- targets
    w("### Targets")
    w("")
    w("| target | result | figures |")
    w("|---|---|---|")

    def target(name, checks):
        # checks: (passed on medians, or None for "not measured", text[,
        # passed on minimums]); a failed check is marked in the figures.
        measured = [c for c in checks if c[0] is not None]
        if not measured:
            verdict = "not measured"
        elif all(c[0] for c in measured):
            verdict = "met" if len(measured) == len(checks) else "met where measured"
        elif all(c[2] if len(c) > 2 else c[0] for c in measured):
            verdict = "**MISSED** on medians (met on minimums)"
        else:
            verdict = "**MISSED**"
        figures = "; ".join(("✗ " if c[0] is False else "") + c[1] for c in checks)
        w(f"| {name} | {verdict} | {figures} |")

    checks = []
    for p in pairs:
        t = by[p]
        k = t.get("korvex2")
        if not ok(k):
            checks.append((None, f"{p}: korvex2 not measured"))
            continue
        kap = med(k["apply_s"])
        peers = [(x, med(t[x]["apply_s"])) for x in PEERS if ok(t.get(x))]
        if not peers:
            checks.append((None, f"{p}: no peer"))
            continue
        best = min(peers, key=lambda v: v[1])
        best_min = min(min(t[x]["apply_s"]) for x in PEERS if ok(t.get(x)))
        checks.append((kap < best[1], f"{p}: {secs(kap)} vs {secs(best[1])} ({LABELS[best[0]]})",
                       min(k["apply_s"]) < best_min))
    target("korply2 applies faster than every peer, every pair (median)", checks)

    # korvex2 -O: the size targets, its time against the peers' smallest
    # settings and xdelta3, and korply2 on its deltas.
    size_targets = {"r3_": 7.5, "r4_": 12.2, "s1_": 3.2, "s2_": 1.9}
    checks = []
    for p in pairs:
        o, k = by[p].get("korvex2_O"), by[p].get("korvex2")
        if not ok(o):
            continue
        share = 100.0 * o["delta_bytes"] / o["new_bytes"]
        limit = next((v for key, v in size_targets.items() if p.startswith(key)), None)
        if limit is not None:
            checks.append((share <= limit, f"{p}: {share:.2f} % ≤ {limit} %"))
        elif ok(k):
            checks.append((o["delta_bytes"] < k["delta_bytes"], f"{p}: {o['delta_bytes']:,} < {k['delta_bytes']:,} (default)"))
    target("korvex2 -O delta sizes (% of NEW; pairs without a figure: smaller than the default's)", checks or [(None, "not run")])
    checks = []
    for p in pairs:
        t = by[p]
        o = t.get("korvex2_O")
        if not ok(o):
            continue
        og = med(o["gen_s"])
        for x in ("bsdiff", "zstd19"):
            if ok(t.get(x)):
                checks.append((og < med(t[x]["gen_s"]), f"{p}: {secs(og)} vs {LABELS[x]} {secs(med(t[x]['gen_s']))}"))
        if ok(t.get("xdelta3")) and o["new_bytes"] < 16 * MIB:
            ratio = og / med(t["xdelta3"]["gen_s"])
            checks.append((ratio <= 2.0, f"{p}: {ratio:.2f}× xdelta3"))
    target("korvex2 -O generates faster than bsdiff and zstd -19, within 2× of xdelta3 under 16 MiB (median)", checks or [(None, "not run")])
    checks = []
    for p in pairs:
        t = by[p]
        o = t.get("korvex2_O")
        if not ok(o):
            continue
        oa = med(o["apply_s"])
        peers = [(x, med(t[x]["apply_s"])) for x in PEERS if ok(t.get(x))]
        if peers:
            best = min(peers, key=lambda v: v[1])
            checks.append((oa < best[1], f"{p}: {secs(oa)} vs {secs(best[1])} ({LABELS[best[0]]})"))
        if ok(t.get("cp")):
            ratio = oa / med(t["cp"]["apply_s"])
            checks.append((ratio <= 2.0, f"{p}: {ratio:.2f}× cp NEW"))
    target("korply2 on -O deltas faster than every peer's apply and ≤ 2× cp NEW (median)", checks or [(None, "not run")])

    big = [p for p in pairs if p.startswith("s3_")]
    checks = []
    for p in big:
        k = by[p].get("korvex2")
        if ok(k):
            rate = k["new_bytes"] / med(k["apply_s"]) / 1e9
            best_rate = k["new_bytes"] / min(k["apply_s"]) / 1e9
            checks.append((rate >= 1.0, f"{p}: {rate:.2f} GB/s of NEW (median; best run {best_rate:.2f} GB/s)",
                           best_rate >= 1.0))
            checks.append((k["apply_rss_kb"] < 64 * 1024, f"peak {mib(k['apply_rss_kb'])} MiB"))
    target("korply2 ≥ 1 GB/s of NEW on the 100 MB pair, peak memory < 64 MiB", checks or [(None, "100 MB pair not run")])

    checks = []
    for p in pairs:
        t = by[p]
        k = t.get("korvex2")
        xs = [(x, med(t[x]["gen_s"])) for x in ("xdelta3", "xdelta3_nosec") if ok(t.get(x))]
        if not ok(k) or not xs:
            checks.append((None, f"{p}: not measured"))
            continue
        kg = med(k["gen_s"])
        xmin = min(v for _, v in xs)
        xmin_min = min(min(t[x]["gen_s"]) for x, _ in xs)
        checks.append((kg < xmin, f"{p}: {secs(kg)} vs {secs(xmin)}", min(k["gen_s"]) < xmin_min))
    target("korvex2 generates faster than xdelta3 (either setting), every pair (median)", checks)

    checks = []
    for p in pairs:
        t = by[p]
        k, z = t.get("korvex2"), t.get("zstd3")
        if not ok(k) or not ok(z):
            checks.append((None, f"{p}: not measured"))
            continue
        ratio = med(k["gen_s"]) / med(z["gen_s"])
        ratio_min = min(k["gen_s"]) / min(z["gen_s"])
        checks.append((ratio <= 1.5, f"{p}: {ratio:.2f}× (minimums {ratio_min:.2f}×)", ratio_min <= 1.5))
    target("korvex2 within 1.5× of zstd -3 --patch-from's generate time, every pair", checks)

    checks = []
    for p in pairs:
        if p.startswith("s4_"):
            k = by[p].get("korvex2")
            if ok(k):
                checks.append((med(k["gen_s"]) < 1.0, f"{p}: {secs(med(k['gen_s']))} s", min(k["gen_s"]) < 1.0))
    target("korvex2 on the unrelated 10 MB pair under 1 s", checks or [(None, "pair not run")])

    checks = []
    for p in pairs:
        k = by[p].get("korvex2")
        if ok(k):
            limit = k["old_bytes"] / 1024.0 + 160 * 1024
            checks.append((k["gen_rss_kb"] <= limit, f"{p}: {mib(k['gen_rss_kb'])} ≤ {limit / 1024:.1f}"))
    target("korvex2 peak memory ≤ OLD + 160 MiB, every pair (MiB)", checks)

    series = [p for p in ("s1_random_edits_1M", "s2_random_edits_10M", "s3_random_edits_100M") if ok(by.get(p, {}).get("korvex2"))]
    for kind, col in (("korvex2", "gen_s"), ("korply2", "apply_s")):
        if len(series) < 2:
            target(f"{kind} cost linear from 1 MB to 100 MB", [(None, "edit series not run")])
            continue
        per = [(p, med(by[p]["korvex2"][col]) / (by[p]["korvex2"]["new_bytes"] / MIB)) for p in series]
        text = ", ".join(f"{p.split('_')[0]} {v * 1000:.2f} ms/MiB" for p, v in per)
        # Linear: no step of the series costs more per MiB than 1.5× the step before (fixed start-up costs may make small files dearer per MiB).
        grows = all(per[i + 1][1] <= 1.5 * per[i][1] for i in range(len(per) - 1))
        target(f"{kind} cost linear from 1 MB to 100 MB (per MiB of NEW never grows past 1.5× the smaller pair's)", [(grows, text)])
    w("")

    if m.get("literal"):
        try:
            with open(m["literal"]) as f:
                w(f.read().rstrip("\n"))
            w("")
        except OSError:
            pass

    # ---------------------------------------------------------- per pair
    w("## Per pair")
    w("")
    w(f"{m['runs']} timed runs per tool after one warm-up run. Times in seconds, wall clock; memory is peak resident set (MiB). \"exact\": every apply run's output was byte-identical to NEW (cmp).")
    w("")
    for p in pairs:
        t = by[p]
        any_row = next(iter(t.values()))
        w(f"### {p}")
        w("")
        pair_load = m.get(f"load_{p}")
        w(f"OLD {any_row['old_bytes']:,} bytes, NEW {any_row['new_bytes']:,} bytes." +
          (f" Load average when the pair started: {pair_load}." if pair_load else ""))
        w("")
        w("| tool | delta bytes | % of NEW | gen min s | gen median s | apply min s | apply median s | gen peak MiB | apply peak MiB | exact |")
        w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
        for tool, r in t.items():
            label = LABELS.get(tool, tool)
            if r["status"] != "ok":
                note = r["note"] or r["status"]
                extra = f"{r['delta_bytes']:,}" if r["delta_bytes"] is not None else "—"
                w(f"| {label} | {extra} | | {note} | | | | | | |")
                continue
            d = r["delta_bytes"]
            g, a = r["gen_s"], r["apply_s"]
            w("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
                label,
                f"{d:,}" if d is not None else "—",
                f"{100.0 * d / r['new_bytes']:.2f}" if d is not None else "—",
                secs(min(g)) if g else "—", secs(med(g)) if g else "—",
                secs(min(a)) if a else "—", secs(med(a)) if a else "—",
                mib(r["gen_rss_kb"]), mib(r["apply_rss_kb"]), r["exact"]))
        w("")

    if m.get("micro"):
        micro(w, m["micro"])

    # ---------------------------------------------------------- machine
    w("## Machine and method")
    w("")
    w(f"- Processor: {m['cpu']}; {m['cores']}; memory {m['memory']}")
    w(f"- Kernel: {m['kernel']}; {m['os']}; {m['compiler']}")
    w(f"- Run: {m['date']}, {m['elapsed_s']} s in all; load average before {m['load_before']}, after {m['load_after']} (the machine may be shared: other work running at the same time slows the medians more than the minimums)")
    w(f"- Source: commit {m['commit']}, Release build")
    w(f"- Peers (Debian packages): xdelta3 {m['xdelta3']}, zstd {m['zstd']}, bsdiff {m['bsdiff']}, rdiff {m['rdiff']}, crc32 from libarchive-zip-perl {m['crc32']}, cp from coreutils {m['coreutils']}")
    w("")
    w("How it measures:")
    w("")
    w(f"- Pair by pair, tool by tool: one untimed warm-up run (generate, then apply; OLD and NEW are read once before so the page cache is warm), then {m['runs']} timed rounds of generate followed by apply. Before each command its output is deleted and `sync` is run, outside the timing. The scratch files are on the local disk, not in memory.")
    w(f"- Wall time is taken around GNU time (`/usr/bin/time -f %M`), so it includes starting GNU time and the program: the harness floor (`true` under the same wrapper) was {float(m['floor_s']) * 1000:.1f} ms. Peak memory is GNU time's maximum resident set size, the largest over the timed runs.")
    w("- korvex2 and korply2 run with default switches (`korvex2 OLD NEW DELTA`, `korply2 DELTA OLD OUT`); `korvex2 -O` and `korvex2 -O -Z` (the delta compressed with zstd) likewise, applied by the same `korply2 DELTA OLD OUT`.")
    w("- xdelta3: `xdelta3 -f -e [-S none] -s OLD NEW DELTA`, `xdelta3 -f -d -s OLD DELTA OUT`; Debian's build uses lzma secondary compression by default.")
    w("- zstd: `zstd -q -f -3|-19 --patch-from=OLD NEW -o DELTA`, `zstd -q -f -d --patch-from=OLD DELTA -o OUT`, with `--long=31` on both sides for inputs over 128 MiB; single-threaded (the default).")
    w(f"- bsdiff: `bsdiff OLD NEW DELTA`, `bspatch OLD OUT DELTA`; skipped where OLD or NEW exceeds {m['bsdiff_max_mb']} MiB (BSDIFF_MAX_MB).")
    w("- rdiff: generate = `rdiff signature OLD SIG` + `rdiff delta SIG NEW DELTA` (times added, peak memory the larger of the two); apply = `rdiff patch OLD DELTA OUT`. Delta bytes exclude the signature.")
    w("- Ceiling, in the apply columns: `cp NEW OUT` (coreutils cp copies in the kernel with copy_file_range) and `crc32 NEW` (libarchive-zip-perl: Perl reads 32 KiB blocks into zlib's crc32; includes Perl's start-up of about 10 ms).")
    w("- The corpus is built by the shared `make_corpus.sh` (real pairs from two releases of npm packages; synthetic pairs from fixed seeds).")
    w("")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
