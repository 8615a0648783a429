#!/usr/bin/env bash
# Compressed delta files against plain ones, runs alternating on the same
# pairs: what -Z costs korvex2 -O and korply2, and what it saves.
#
# usage: bench/compressed.sh [CORPUS_DIR]
#   PAIRS="..."   pairs (default: all six)
#   LEVELS="..."  -Z levels besides the default one, for sizes only (default: 19)
#   RUNS=5        runs of each program
#   BUILD_DIR, SKIP_BUILD=1, CORPUS: as for the other scripts (bench/common.sh)
#
# For each pair: the -O delta's size and the -O -Z one's at the default
# level and at LEVELS, as percent of NEW; korvex2 -O and korvex2 -O -Z
# (min and median wall seconds, and the ratio); korply2 on the plain -O
# delta and on the -O -Z one. Every delta made is applied once and must
# give NEW back byte for byte, and the compressed one must unpack to the
# plain one.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

[ $# -gt 0 ] && CORPUS=$1
PAIRS=${PAIRS:-"r3_esbuild_bin_9M r4_typescript_js_9M s1_random_edits_1M s2_random_edits_10M s3_random_edits_100M s4_random_unrelated_10M"}
LEVELS=${LEVELS:-19}
RUNS=${RUNS:-5}
# shellcheck disable=SC2086
ensure_corpus $PAIRS
build_programs
command -v zstd >/dev/null || apt_install zstd

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

percent() { echo "scale=2; 100 * $1 / $2" | bc -l; }

check_rebuilds() { # DELTA OLD NEW
  rm -f "$WORK/rebuilt"
  "$KORPLY2" "$1" "$2" "$WORK/rebuilt" >/dev/null || die "korply2 failed on $1"
  cmp -s "$WORK/rebuilt" "$3" || die "korply2 did not rebuild NEW from $1"
}

printf '%-26s %-22s %10s %8s %8s %8s\n' pair what size/min "%NEW" median ratio
for pair in $PAIRS; do
  old=$CORPUS/$pair/old
  new=$CORPUS/$pair/new
  newSize=$(stat -c %s "$new")
  plain=$WORK/plain.kvx
  packed=$WORK/packed.kvx
  "$KORVEX2" -O "$old" "$new" "$plain" >/dev/null || die "$pair: korvex2 -O failed"
  "$KORVEX2" -O -Z "$old" "$new" "$packed" >/dev/null || die "$pair: korvex2 -O -Z failed"
  zstd -q -d -c "$packed" | cmp -s - "$plain" || die "$pair: the -Z delta does not unpack to the plain one"
  check_rebuilds "$plain" "$old" "$new"
  check_rebuilds "$packed" "$old" "$new"
  printf '%-26s %-22s %10s %8s\n' "$pair" "-O" "$(stat -c %s "$plain")" "$(percent "$(stat -c %s "$plain")" "$newSize")"
  printf '%-26s %-22s %10s %8s\n' "$pair" "-O -Z" "$(stat -c %s "$packed")" "$(percent "$(stat -c %s "$packed")" "$newSize")"
  for level in $LEVELS; do
    "$KORVEX2" -O "-Z$level" "$old" "$new" "$WORK/level.kvx" >/dev/null || die "$pair: korvex2 -O -Z$level failed"
    size=$(stat -c %s "$WORK/level.kvx")
    printf '%-26s %-22s %10s %8s\n' "$pair" "-O -Z$level" "$size" "$(percent "$size" "$newSize")"
  done

  declare -A times=()
  for ((run = 0; run < RUNS; run++)); do
    times[gen]+="$(timed "$KORVEX2" -O "$old" "$new" "$WORK/t.kvx") "
    times[genZ]+="$(timed "$KORVEX2" -O -Z "$old" "$new" "$WORK/t.kvx") "
    times[apply]+="$(timed "$KORPLY2" "$plain" "$old" "$WORK/rebuilt") "
    times[applyZ]+="$(timed "$KORPLY2" "$packed" "$old" "$WORK/rebuilt") "
  done
  for part in "gen:genZ:korvex2 -O / -O -Z" "apply:applyZ:korply2 plain / -Z"; do
    IFS=: read -r base other label <<<"$part"
    # shellcheck disable=SC2086
    read -r baseMin baseMedian < <(printf '%s\n' ${times[$base]} | stats)
    # shellcheck disable=SC2086
    read -r otherMin otherMedian < <(printf '%s\n' ${times[$other]} | stats)
    printf '%-26s %-22s %10s %8s %8s\n' "$pair" "${label% / *}" "$baseMin" "" "$baseMedian"
    printf '%-26s %-22s %10s %8s %8s %7.2fx\n' "$pair" "${label%% *} ${label##* / }" "$otherMin" "" "$otherMedian" \
      "$(echo "$otherMedian / $baseMedian" | bc -l)"
  done
  unset times
done
