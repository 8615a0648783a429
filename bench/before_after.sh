#!/usr/bin/env bash
# The programs of an earlier commit beside those of the working tree, on the
# same pairs, runs alternating: wall seconds (min and median) of korvex2,
# korvex2 -O and korply2 for each, and whether both wrote the same delta.
# For a change that must leave speed alone.
#
# usage: bench/before_after.sh BASE_COMMIT [CORPUS_DIR]
#   PAIRS="..."   pairs (default: r3_esbuild_bin_9M r4_typescript_js_9M s2_random_edits_10M s4_random_unrelated_10M)
#   RUNS=7        runs of each program and build
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

[ $# -ge 1 ] || die "usage: $0 BASE_COMMIT [CORPUS_DIR]"
BASE=$1
[ $# -gt 1 ] && CORPUS=$2
PAIRS=${PAIRS:-"r3_esbuild_bin_9M r4_typescript_js_9M s2_random_edits_10M s4_random_unrelated_10M"}
RUNS=${RUNS:-7}
# shellcheck disable=SC2086
ensure_corpus $PAIRS
build_programs

WORK=$(mktemp -d)
cleanup() {
  git -C "$REPO_DIR" worktree remove --force "$WORK/base" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

say "building $BASE"
git -C "$REPO_DIR" worktree add --detach "$WORK/base" "$BASE" >/dev/null 2>&1
cmake -S "$WORK/base" -B "$WORK/base-build" -DCMAKE_BUILD_TYPE=Release -DKVX_BUILD_TESTS=OFF >/dev/null
cmake --build "$WORK/base-build" -j2 --target korvex2 korply2 >/dev/null

declare -A BIN_DIR=([before]="$WORK/base-build" [after]="$BUILD_DIR")

printf '%-26s %-10s %-7s %8s %8s\n' pair program build min median
for pair in $PAIRS; do
  old=$CORPUS/$pair/old
  new=$CORPUS/$pair/new
  for build in before after; do
    "$(program "${BIN_DIR[$build]}" korvex2)" "$old" "$new" "$WORK/$build.kvx" >/dev/null
    "$(program "${BIN_DIR[$build]}" korvex2)" -O "$old" "$new" "$WORK/$build-O.kvx" >/dev/null
  done
  cmp -s "$WORK/before.kvx" "$WORK/after.kvx" || die "$pair: the deltas differ"
  cmp -s "$WORK/before-O.kvx" "$WORK/after-O.kvx" || die "$pair: the -O deltas differ"
  declare -A times=()
  for ((run = 0; run < RUNS; run++)); do
    for build in before after; do
      bin=${BIN_DIR[$build]}
      times[$build/korvex2]+="$(timed "$(program "$bin" korvex2)" "$old" "$new" "$WORK/run.kvx") "
      times[$build/korvex2-O]+="$(timed "$(program "$bin" korvex2)" -O "$old" "$new" "$WORK/run.kvx") "
      # Each build replaces its own NEW of the round before: what replacing
      # a file costs depends on how it was written.
      times[$build/korply2]+="$(timed "$(program "$bin" korply2)" "$WORK/before.kvx" "$old" "$WORK/rebuilt-$build") "
    done
  done
  for program in korvex2 korvex2-O korply2; do
    for build in before after; do
      # shellcheck disable=SC2086
      read -r min median < <(printf '%s\n' ${times[$build/$program]} | stats)
      printf '%-26s %-10s %-7s %8s %8s\n' "$pair" "$program" "$build" "$min" "$median"
    done
  done
  unset times
done
say "same deltas from both builds on every pair"
