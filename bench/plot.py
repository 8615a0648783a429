#!/usr/bin/python3
"""Draws compare.sh's measurements: per corpus pair, delta size against the
time to make it, one marker per tool, and the apply times beside.

usage: plot.py [RESULTS_TSV [PICTURE]]

RESULTS_TSV defaults to bench/RESULTS.tsv, PICTURE to the TSV's name with
.svg. The picture's format follows its extension (.svg, .png, .pdf).
Medians of the timed runs. Needs matplotlib (Debian: python3-matplotlib,
which the system interpreter /usr/bin/python3 sees).
"""
import csv
import io
import math
import os
import re
import statistics
import sys

try:
    import matplotlib
    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.transforms import blended_transform_factory
    from matplotlib.ticker import FuncFormatter, LogLocator, NullFormatter
except ImportError:
    sys.stderr.write(
        "plot.py needs matplotlib: apt-get install python3-matplotlib, then run it\n"
        "with /usr/bin/python3 (a python3 of its own needs pip install matplotlib)\n")
    sys.exit(2)

# Ours in one blue family, darker as the delta gets smaller; peers in muted
# colours (one per program, filled for its stronger setting).
STYLES = {
    #  tool            label                        colour     marker size filled ours
    "korvex2":       ("korvex2 (default)",         "#6baed6", "o", 7, True, True),
    "korvex2_O":     ("korvex2 -O",                "#2171b5", "D", 6, True, True),
    "korvex2_OZ":    ("korvex2 -O -Z",             "#08306b", "*", 11, True, True),
    "xdelta3":       ("xdelta3",                   "#808080", "^", 7, True, False),
    "xdelta3_nosec": ("xdelta3 -S none",           "#808080", "^", 7, False, False),
    "zstd3":         ("zstd -3 --patch-from",      "#b8865b", "s", 6, False, False),
    "zstd19":        ("zstd -19 --patch-from",     "#b8865b", "s", 6, True, False),
    "bsdiff":        ("bsdiff / bspatch",          "#74a36a", "P", 8, True, False),
    "rdiff":         ("rdiff",                     "#9b7bb0", "X", 8, True, False),
}
# Short names for the apply panel's rows.
SHORT = {
    "korvex2": "default", "korvex2_O": "-O", "korvex2_OZ": "-O -Z",
    "xdelta3": "xdelta3", "xdelta3_nosec": "xd3 -S none", "zstd3": "zstd -3",
    "zstd19": "zstd -19", "bsdiff": "bspatch", "rdiff": "rdiff",
}
CEILING = "cp"  # copying NEW: the floor under any apply time
MIB = 1048576.0


def style(tool):
    return STYLES.get(tool, (tool, "#444444", "o", 6, False, False))


def load(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    pairs, by = [], {}
    for r in rows:
        for k in ("gen_s", "apply_s"):
            v = r[k]
            r[k] = [float(x) for x in v.split(",")] if v not in ("", "-") else []
        r["new_bytes"] = int(r["new_bytes"])
        r["delta_bytes"] = int(r["delta_bytes"]) if r["delta_bytes"] not in ("", "-") else None
        if r["pair"] not in by:
            pairs.append(r["pair"])
            by[r["pair"]] = {}
        by[r["pair"]][r["tool"]] = r
    return pairs, by


def med(values):
    return statistics.median(values) if values else None


def seconds_text(x, _pos=None):
    if x >= 1:
        return f"{x:g} s"
    if x >= 1e-3:
        return f"{x * 1e3:g} ms"
    return f"{x * 1e6:g} µs"


def percent_text(x, _pos=None):
    return f"{x:g} %"


def size_text(n):
    return f"{n / MIB:.1f} MiB" if n >= MIB else f"{n / 1024.0:.0f} KiB"


def log_if_wide(ax, axis, values, ratio=8.0):
    """Log scale where the values span more than RATIO, with plain labels."""
    values = [v for v in values if v and v > 0]
    if not values or max(values) / min(values) <= ratio:
        return False
    (ax.set_xscale if axis == "x" else ax.set_yscale)("log")
    log_ticks(ax.xaxis if axis == "x" else ax.yaxis, min(values), max(values))
    return True


def log_ticks(axis, lo, hi, narrow=False):
    """Labels at 1-2-5, 1-3 or 1 per decade: as many as fit the panel."""
    decades = math.log10(hi / lo) * (2.0 if narrow else 1.0)
    subs = (1.0, 2.0, 5.0) if decades <= 1.6 else (1.0, 3.0) if decades <= 2.6 else (1.0,)
    axis.set_major_locator(LogLocator(base=10, subs=subs, numticks=12))
    axis.set_minor_formatter(NullFormatter())


def pad_log(lo, hi, factor=1.6):
    return lo / factor, hi * factor


def draw_pair(fig, cell, pair, tools, order):
    inner = cell.subgridspec(1, 2, width_ratios=(3.0, 1.35), wspace=0.42)
    ax = fig.add_subplot(inner[0])
    ap = fig.add_subplot(inner[1])
    any_row = next(iter(tools.values()))
    new = any_row["new_bytes"]

    points = []
    for tool in order:
        r = tools.get(tool)
        if r is None or tool == CEILING or r["status"] != "ok":
            continue
        if r["delta_bytes"] is None or not r["gen_s"]:
            continue
        points.append((tool, med(r["gen_s"]), 100.0 * r["delta_bytes"] / new))

    # Our variants joined: the size bought with the time.
    ours = [(g, p) for t, g, p in points if style(t)[5]]
    if len(ours) > 1:
        ax.plot([g for g, _ in ours], [p for _, p in ours], color="#9ecae1",
                lw=1.2, zorder=1, solid_capstyle="round")
    for tool, g, p in points:
        label, colour, marker, size, filled, mine = style(tool)
        ax.plot([g], [p], linestyle="none", marker=marker, markersize=size,
                markerfacecolor=colour if filled else "white", markeredgecolor=colour,
                markeredgewidth=1.3, zorder=4 if mine else 3)

    ax.set_title(f"{pair}  (NEW {size_text(new)})", fontsize=9.5, loc="left", pad=4)
    ax.tick_params(labelsize=7.5)
    ax.grid(True, which="major", color="#e6e6e6", lw=0.6)
    ax.set_axisbelow(True)
    gens = [g for _, g, _ in points]
    sizes = [p for _, _, p in points]
    if log_if_wide(ax, "x", gens):
        ax.set_xlim(*pad_log(min(gens), max(gens), 1.5))
    if log_if_wide(ax, "y", sizes):
        ax.set_ylim(*pad_log(min(sizes), max(sizes), 1.5))
    ax.xaxis.set_major_formatter(FuncFormatter(seconds_text))
    ax.yaxis.set_major_formatter(FuncFormatter(percent_text))
    ax.set_xlabel("time to make the delta", fontsize=8, labelpad=2)
    ax.set_ylabel("delta, % of NEW", fontsize=8, labelpad=2)

    # Apply times: one row per tool, the legend's order top down.
    # A tool skipped or failed on this pair keeps its row, saying so.
    rows = [t for t in order if t != CEILING and t in tools]
    applies = []
    row_text = blended_transform_factory(ap.transAxes, ap.transData)
    for i, tool in enumerate(rows):
        label, colour, marker, size, filled, mine = style(tool)
        r = tools[tool]
        if r["status"] != "ok" or not r["apply_s"]:
            ap.text(0.5, i, r["status"] if r["status"] != "ok" else "no times",
                    transform=row_text, ha="center", va="center", fontsize=6.5,
                    color="#888888", fontstyle="italic")
            continue
        a = med(r["apply_s"])
        applies.append(a)
        ap.plot([a], [i], linestyle="none", marker=marker, markersize=size * 0.8,
                markerfacecolor=colour if filled else "white", markeredgecolor=colour,
                markeredgewidth=1.1, zorder=3)
    ceiling = tools.get(CEILING)
    if ceiling is not None and ceiling["status"] == "ok" and ceiling["apply_s"]:
        c = med(ceiling["apply_s"])
        applies.append(c)
        ap.axvline(c, color="#999999", lw=0.9, ls=(0, (3, 2)), zorder=2)
    n_ours = sum(1 for t in rows if style(t)[5])
    if 0 < n_ours < len(rows):
        ap.axhline(n_ours - 0.5, color="#c8c8c8", lw=0.7, zorder=1)
    ap.set_yticks(range(len(rows)))
    ap.set_yticklabels([SHORT.get(t, t) for t in rows], fontsize=6.5)
    for tick, tool in zip(ap.get_yticklabels(), rows):
        if style(tool)[5]:
            tick.set_color(style(tool)[1])
            tick.set_fontweight("bold")
    ap.set_ylim(len(rows) - 0.5, -0.5)
    ap.tick_params(axis="x", labelsize=7)
    ap.tick_params(axis="y", length=0, pad=2)
    ap.grid(True, axis="y", color="#eeeeee", lw=0.6)
    ap.grid(True, axis="x", which="major", color="#e6e6e6", lw=0.6)
    ap.set_axisbelow(True)
    if applies:
        ap.set_xscale("log")
        log_ticks(ap.xaxis, min(applies), max(applies), narrow=True)
        ap.set_xlim(*pad_log(min(applies), max(applies), 1.4))
    ap.xaxis.set_major_formatter(FuncFormatter(seconds_text))
    ap.set_title("apply", fontsize=8, loc="left", pad=4)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    tsv = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "RESULTS.tsv")
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.splitext(tsv)[0] + ".svg"
    if len(sys.argv) > 3:
        sys.exit(__doc__.strip())
    pairs, by = load(tsv)
    if not pairs:
        sys.exit(f"plot.py: no measurements in {tsv}")

    # Tools measured somewhere: legend entries and apply rows.
    seen = {t for p in pairs for t, r in by[p].items() if r["status"] == "ok"}
    order = [t for t in STYLES if t in seen] + sorted(seen - set(STYLES) - {CEILING, "crc32"})
    runs = max((len(r["gen_s"]) for p in pairs for r in by[p].values()), default=0)

    plt.rcParams.update({
        "svg.fonttype": "none",      # text stays text: no glyph outlines in the file
        "svg.hashsalt": "kvx-bench",  # the same ids every time, for small diffs
        "font.family": "sans-serif",
        "font.sans-serif": ["DejaVu Sans", "Helvetica", "Arial"],
        "axes.edgecolor": "#888888",
        "axes.linewidth": 0.7,
        "xtick.color": "#555555",
        "ytick.color": "#555555",
        "xtick.major.width": 0.6,
        "ytick.major.width": 0.6,
    })
    cols = 2 if len(pairs) > 1 else 1
    grid_rows = (len(pairs) + cols - 1) // cols
    # Margins in inches: the legend above, the footnote below.
    height = 3.15 * grid_rows + 1.2
    width = 6.2 * cols
    fig = plt.figure(figsize=(width, height))
    grid = fig.add_gridspec(grid_rows, cols, left=0.75 / width, right=1.0 - 0.18 / width,
                            bottom=0.62 / height,
                            top=1.0 - 0.95 / height, hspace=0.42, wspace=0.2)
    for i, pair in enumerate(pairs):
        draw_pair(fig, grid[i // cols, i % cols], pair, by[pair], order)

    # One legend: ours on the first line, the peers and the floor on the second.
    def handle(tool):
        label, colour, marker, size, filled, mine = style(tool)
        return Line2D([], [], linestyle="none", marker=marker, markersize=size,
                      markerfacecolor=colour if filled else "white",
                      markeredgecolor=colour, markeredgewidth=1.3, label=label)
    ours = [handle(t) for t in order if style(t)[5]]
    peers = [handle(t) for t in order if not style(t)[5]]
    if any(CEILING in by[p] for p in pairs):
        peers.append(Line2D([], [], color="#999999", lw=0.9, ls=(0, (3, 2)),
                            label="cp NEW (apply floor)"))
    for n, line in enumerate((ours, peers)):
        if line:
            fig.legend(handles=line, loc="upper center", ncol=len(line), fontsize=8,
                       frameon=False, bbox_to_anchor=(0.5, 1.0 - (0.06 + 0.3 * n) / height),
                       handletextpad=0.3, columnspacing=1.6, borderaxespad=0.0)
    fig.text(0.5, 0.1 / height,
             f"Medians of {runs} timed run{'s' if runs != 1 else ''} (bench/compare.sh). "
             "Lower and further left is better; apply: further left is better.",
             ha="center", va="bottom", fontsize=7.5, color="#666666")
    if out.endswith(".svg"):
        # Without the indentation the file is a tenth smaller; text stays on
        # one line in matplotlib's SVG, so nothing inside an element moves.
        buf = io.StringIO()
        fig.savefig(buf, format="svg", metadata={"Date": None})
        with open(out, "w") as f:
            f.write(re.sub(r"\n[ \t]+", "\n", buf.getvalue()))
    else:
        fig.savefig(out)
    print(f"plot.py: wrote {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
