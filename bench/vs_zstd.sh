#!/usr/bin/env bash
# korvex2 (the default mode) beside `zstd -3 --patch-from`, runs alternating
# on the same pairs: wall seconds (min and median) of each and their ratio.
# zstd is a peer to time against, not our format's implementation.
#
# usage: bench/vs_zstd.sh [CORPUS_DIR]
#   PAIRS="..."    pairs (default: r4_typescript_js_9M s4_random_unrelated_10M)
#   RUNS=11        runs of each program
#   KORVEX2=...    the korvex2 to time (default: built in BUILD_DIR; with
#                  SKIP_BUILD=1 the one already there)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

[ $# -gt 0 ] && CORPUS=$1
PAIRS=${PAIRS:-"r4_typescript_js_9M s4_random_unrelated_10M"}
RUNS=${RUNS:-11}
# shellcheck disable=SC2086
ensure_corpus $PAIRS
if [ -z "${KORVEX2:-}" ]; then
  build_programs
fi
command -v zstd >/dev/null || apt_install zstd

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"  # korvex2 may stage its literal bytes beside the delta

printf '%-26s %-12s %8s %8s\n' pair program min median
for pair in $PAIRS; do
  old=$CORPUS/$pair/old
  new=$CORPUS/$pair/new
  kvx=() zst=()
  for ((run = 0; run < RUNS; run++)); do
    kvx+=("$(timed "$KORVEX2" "$old" "$new" "$WORK/d.kvx")")
    zst+=("$(timed zstd -q -f -3 --patch-from="$old" "$new" -o "$WORK/d.zst")")
  done
  read -r kmin kmed < <(printf '%s\n' "${kvx[@]}" | stats)
  read -r zmin zmed < <(printf '%s\n' "${zst[@]}" | stats)
  printf '%-26s %-12s %8s %8s\n' "$pair" korvex2 "$kmin" "$kmed"
  printf '%-26s %-12s %8s %8s\n' "$pair" "zstd -3" "$zmin" "$zmed"
  awk -v a="$kmin" -v b="$zmin" -v c="$kmed" -v d="$zmed" -v p="$pair" \
    'BEGIN { printf "%-26s %-12s %8.2f %8.2f\n", p, "ratio", a / b, c / d }'
done
