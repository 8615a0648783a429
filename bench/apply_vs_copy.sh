#!/usr/bin/env bash
# korply2 beside a plain copy of NEW (`cp NEW`), on the same pairs, runs
# alternating: wall seconds (min and median) and each one's ratio to cp's.
# With BASE_COMMIT, that commit's korply2 runs in the same rounds, so that
# before and after are measured side by side on one machine state.
#
# usage: bench/apply_vs_copy.sh [BASE_COMMIT] [CORPUS_DIR]
#   PAIRS="..."       pairs (default: r3_esbuild_bin_9M r4_typescript_js_9M s2_random_edits_10M s3_random_edits_100M)
#   DELTAS="-O ''"    the korvex2 switches of the deltas applied, one delta per entry ('' the default)
#   RUNS=11           runs of each program
#   KORVEX2=...       the generator that makes the deltas (default: the one built here); the
#                     deltas are made once per pair and switch, and kept in DELTA_DIR when set
#   BUILD_DIR, SKIP_BUILD=1, CORPUS: as for the other scripts (bench/common.sh)
#
# Each delta is applied once by every korply2 first and must give NEW back
# byte for byte. Run it on a quiet machine: the ratios move with the load.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

BASE=${1:-}
[ $# -gt 1 ] && CORPUS=$2
PAIRS=${PAIRS:-"r3_esbuild_bin_9M r4_typescript_js_9M s2_random_edits_10M s3_random_edits_100M"}
RUNS=${RUNS:-11}
# shellcheck disable=SC2086
ensure_corpus $PAIRS
build_programs
KORVEX2=${KORVEX2:-$BUILD_DIR/bin/korvex2}

WORK=$(mktemp -d)
DELTA_DIR=${DELTA_DIR:-$WORK/deltas}
mkdir -p "$DELTA_DIR"
cleanup() {
  [ -n "$BASE" ] && git -C "$REPO_DIR" worktree remove --force "$WORK/base" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

declare -A APPLIER=([after]=$KORPLY2)
BUILDS=(after)
if [ -n "$BASE" ]; then
  say "building $BASE"
  git -C "$REPO_DIR" worktree add --detach "$WORK/base" "$BASE" >/dev/null 2>&1
  cmake -S "$WORK/base" -B "$WORK/base-build" -DCMAKE_BUILD_TYPE=Release -DKVX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$WORK/base-build" -j2 --target korply2 >/dev/null
  APPLIER[before]=$(program "$WORK/base-build" korply2)
  BUILDS=(before after)
fi

eval "set -- ${DELTAS:-"-O ''"}"
SWITCHES=("$@")

printf '%-26s %-8s %-14s %8s %8s %9s %9s\n' pair delta program min median "min/cp" "median/cp"
for pair in $PAIRS; do
  old=$CORPUS/$pair/old
  new=$CORPUS/$pair/new
  for switch in "${SWITCHES[@]}"; do
    label=${switch:-default}
    delta=$DELTA_DIR/$pair${switch}.kvx
    if [ ! -s "$delta" ]; then
      # shellcheck disable=SC2086
      "$KORVEX2" $switch "$old" "$new" "$delta" >/dev/null || die "$pair $label: korvex2 failed"
    fi
    # Each program replaces the file it wrote itself the round before, as
    # cp does: what replacing a file costs depends on how it was written.
    for build in "${BUILDS[@]}"; do
      rm -f "$WORK/rebuilt-$build"
      "${APPLIER[$build]}" "$delta" "$old" "$WORK/rebuilt-$build" >/dev/null || die "$pair $label: $build korply2 failed"
      cmp -s "$WORK/rebuilt-$build" "$new" || die "$pair $label: $build korply2 did not rebuild NEW"
    done
    cp "$new" "$WORK/copy"
    declare -A times=()
    for ((run = 0; run < RUNS; run++)); do
      times[cp]+="$(timed cp "$new" "$WORK/copy") "
      for build in "${BUILDS[@]}"; do
        times[$build]+="$(timed "${APPLIER[$build]}" "$delta" "$old" "$WORK/rebuilt-$build") "
      done
    done
    # shellcheck disable=SC2086
    read -r cpMin cpMedian < <(printf '%s\n' ${times[cp]} | stats)
    printf '%-26s %-8s %-14s %8s %8s\n' "$pair" "$label" "cp NEW" "$cpMin" "$cpMedian"
    for build in "${BUILDS[@]}"; do
      # shellcheck disable=SC2086
      read -r min median < <(printf '%s\n' ${times[$build]} | stats)
      printf '%-26s %-8s %-14s %8s %8s %8.2fx %8.2fx\n' "$pair" "$label" "korply2 $build" "$min" "$median" \
        "$(echo "$min / $cpMin" | bc -l)" "$(echo "$median / $cpMedian" | bc -l)"
    done
    unset times
  done
done
