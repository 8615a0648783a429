#!/usr/bin/env bash
# korvex2's second thread, with and without a background load: each pair is
# encoded by korvex2 as it runs (a second thread where a second processor is
# allowed) and pinned to one processor (taskset: no second thread), the two
# alternating, first on a quiet machine and then beside LOAD busy loops.
# Prints min and median wall seconds per pair, mode and load.
#
# usage: bench/helper_thread.sh [CORPUS_DIR]
#   PAIRS="..."   pairs (default: r4_typescript_js_9M s4_random_unrelated_10M s2_random_edits_10M)
#   RUNS=9        runs of each mode
#   LOAD=3        busy loops for the loaded rounds
#   SWITCHES=""   korvex2 switches (e.g. -O)
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

[ $# -gt 0 ] && CORPUS=$1
PAIRS=${PAIRS:-"r4_typescript_js_9M s4_random_unrelated_10M s2_random_edits_10M"}
RUNS=${RUNS:-9}
LOAD=${LOAD:-3}
SWITCHES=${SWITCHES:-}
# shellcheck disable=SC2086
ensure_corpus $PAIRS
build_programs
command -v taskset >/dev/null || apt_install util-linux

WORK=$(mktemp -d)
LOADERS=()
cleanup() {
  [ ${#LOADERS[@]} -gt 0 ] && kill "${LOADERS[@]}" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# Wall seconds of one run.
one() { # PIN OLD NEW
  local pin=$1 start end
  start=$EPOCHREALTIME
  # shellcheck disable=SC2086
  if [ "$pin" = 1 ]; then
    taskset -c 0 "$KORVEX2" $SWITCHES "$2" "$3" "$WORK/d.kvx" >/dev/null
  else
    "$KORVEX2" $SWITCHES "$2" "$3" "$WORK/d.kvx" >/dev/null
  fi
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

stats() { # FILE
  sort -n "$1" | awk '{ v[NR] = $1 } END { printf "min %.4f  median %.4f", v[1], (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

printf '| pair | load | two threads (min / median s) | one processor (min / median s) |\n|---|---|---|---|\n'
for load in 0 "$LOAD"; do
  for ((i = 0; i < load; i++)); do
    (while :; do :; done) &
    LOADERS+=($!)
  done
  for pair in $PAIRS; do
    old=$CORPUS/$pair/old
    new=$CORPUS/$pair/new
    : >"$WORK/free" && : >"$WORK/pinned"
    one 0 "$old" "$new" >/dev/null
    for ((r = 0; r < RUNS; r++)); do
      one 0 "$old" "$new" >>"$WORK/free"
      one 1 "$old" "$new" >>"$WORK/pinned"
    done
    printf '| %s | %s busy loops, load %s | %s | %s |\n' "$pair" "$load" "$(cut -d' ' -f1 /proc/loadavg)" \
      "$(stats "$WORK/free")" "$(stats "$WORK/pinned")"
  done
  [ ${#LOADERS[@]} -gt 0 ] && kill "${LOADERS[@]}" 2>/dev/null
  LOADERS=()
done
