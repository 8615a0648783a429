#!/usr/bin/env bash
# How long korvex2's encoder takes on the unrelated 10 MB pair with the plain
# (literal) Boyer-Moore-Horspool search alone, against the index. korvex2 has
# no switch for the search, so kvx_micro_bench runs the whole chunk encoder
# in process on the pair with each index policy (the plain search once, taking
# about 4 minutes; the indexed ones for about 2 s each). Prints Markdown.
#
#   usage: bench/literal_search.sh [CORPUS_DIR]
#
# Environment: as common.sh (CORPUS, MAKE_CORPUS, BUILD_DIR, NO_INSTALL);
#   LITERAL_PAIR=s4_random_unrelated_10M  the pair
#   POLICIES=never,always,sampled,filtered,whenitpays   the policies run
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[ $# -le 1 ] || die "usage: literal_search.sh [CORPUS_DIR]"
[ $# -eq 1 ] && CORPUS=$1
PAIR=${LITERAL_PAIR:-s4_random_unrelated_10M}
POLICIES=${POLICIES:-never,always,sampled,filtered,whenitpays}

command -v python3 >/dev/null || apt_install python3
[ -x /usr/bin/time ] || apt_install time
build_programs
ensure_corpus "$PAIR"
OLD=$CORPUS/$PAIR/old
NEW=$CORPUS/$PAIR/new

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kvx-literal.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# korvex2 as shipped (its default policy), best of three, for reference.
best=""
for _ in 1 2 3; do
  rm -f "$WORK/delta"
  t0=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$WORK/rss" "$KORVEX2" "$OLD" "$NEW" "$WORK/delta" >/dev/null
  t1=$EPOCHREALTIME
  best=$(awk -v b="$best" -v t="$(awk -v a="$t0" -v c="$t1" 'BEGIN { print c - a }')" \
    'BEGIN { printf "%.3f", (b == "" || t < b) ? t : b }')
done
rss=$(tail -n 1 "$WORK/rss")

say "encoder on $PAIR with policies $POLICIES (the plain search alone takes minutes)"
KVX_BENCH_OLD=$OLD KVX_BENCH_NEW=$NEW KVX_BENCH_POLICIES=$POLICIES \
  "$MICRO_BENCH" --benchmark_filter='^EncodeFiles/' --benchmark_format=json \
  --benchmark_out="$WORK/encode.json" --benchmark_out_format=json >/dev/null 2>"$WORK/bench.log" ||
  { cat "$WORK/bench.log" >&2; die "kvx_micro_bench failed"; }

python3 - "$WORK/encode.json" "$PAIR" "$best" "$rss" <<'EOF'
import json, sys
data = json.load(open(sys.argv[1]))
pair, korvex2_s, rss_kb = sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
runs = {}
for b in data["benchmarks"]:
    policy = b["name"].split("/")[1]
    scale = {"s": 1.0, "ms": 1e-3, "us": 1e-6, "ns": 1e-9}[b.get("time_unit", "ns")]
    runs[policy] = (b["real_time"] * scale, b.get("deltaBytes"), b.get("error_message"), b.get("iterations"))
names = {"never": "plain scan only (IndexPolicy::kNever)",
         "always": "full index from the first search (IndexPolicy::kAlways)",
         "sampled": "sampled index, every 8th offset, from the first search (IndexPolicy::kSampled)",
         "filtered": "sampled index behind filters over every offset, from the first search (IndexPolicy::kFiltered)",
         "whenitpays": "the index that pays, once scanning would cost more (IndexPolicy::kWhenItPays, korvex2's default)"}
print(f"### Literal search against the index on {pair}")
print()
print("The whole chunk encoder (encodeChunks, in process: NEW read from its file, the delta written;")
print("OLD already in memory), through `kvx_micro_bench` (`bench/literal_search.sh`): the plain scan once,")
print("the indexed policies the mean of their runs over about 2 s.")
print()
print("| search | encoder s | delta bytes |")
print("|---|---:|---:|")
for key in ("never", "always", "sampled", "filtered", "whenitpays"):
    if key in runs:
        t, d, err, _ = runs[key]
        tt = f"error: {err}" if err else f"{t:.2f}"
        dd = f"{int(d):,}" if d else "—"
        print(f"| {names[key]} | {tt} | {dd} |")
print(f"| korvex2 as a program, default switches (best of 3, includes reading OLD; peak {rss_kb / 1024:.1f} MiB) | {korvex2_s:.2f} | |")
print()
if "never" in runs and ("always" in runs or "whenitpays" in runs):
    idx = min(runs[k][0] for k in ("always", "filtered", "whenitpays") if k in runs)
    print(f"**Literal search takes {runs['never'][0]:.1f} s vs indexed {idx:.2f} s on the unrelated 10 MB pair "
          f"({runs['never'][0] / idx:.0f}× slower).**")
EOF
