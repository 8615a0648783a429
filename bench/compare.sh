#!/usr/bin/env bash
# Compares korvex2/korply2 with other delta tools on the benchmark corpus and
# writes bench/RESULTS.md, bench/RESULTS.tsv and a picture of them,
# bench/RESULTS.svg (bench/plot.py, where matplotlib is installed).
#
#   usage: bench/compare.sh [CORPUS_DIR]
#
# For every pair and tool: delta size, generate and apply wall time (minimum
# and median of RUNS timed runs, after one untimed warm-up run that also
# warms the page cache), peak resident memory of generate and apply (GNU
# time's "Maximum resident set size"), and whether every apply rebuilt NEW
# byte for byte (cmp). Tools: korvex2/korply2 (default switches, -O, and
# -O -Z, whose delta is compressed with zstd; korply2 applies all three
# alike), xdelta3 (default, and -S none), zstd --patch-from at -3 and -19,
# bsdiff/bspatch, rdiff (signature + delta timed as generate); cp NEW and a
# CRC-32 of NEW as the ceiling. Installs the missing tools with apt-get,
# builds the project (Release) and the corpus when they are missing.
#
# Environment (see also common.sh: CORPUS, MAKE_CORPUS, BUILD_DIR, NO_INSTALL):
#   RUNS=5              timed runs per tool and pair (at least 1)
#   PAIRS="..."         pairs to run (default: all six)
#   TOOLS="..."         tools to run (default: all): korvex2 korvex2_O korvex2_OZ
#                       xdelta3 xdelta3_nosec zstd3 zstd19 bsdiff rdiff cp crc32
#   BSDIFF_MAX_MB=20    skip bsdiff on pairs whose OLD or NEW is larger
#                       (bsdiff needs about 17 x OLD of memory and is slow)
#   ZSTD19_MAX_MB=0     likewise for zstd -19 (0: no cap)
#   MICRO=1             also run kvx_micro_bench (about a minute) and put its
#                       table into the results (MICRO=0: don't)
#   LITERAL_SEARCH=1    also run literal_search.sh (about 4 minutes) and put
#                       its figure into the results
#   RESULTS=path        where the report goes (default bench/RESULTS.md); the
#                       TSV and the picture go beside it (.tsv, .svg)
#   PLOT=1              draw the picture (PLOT=0: don't); PLOT_PYTHON="..." the
#                       interpreters to try for matplotlib (default:
#                       /usr/bin/python3 python3)
#   WORK_DIR=path       scratch directory (default: a new one under TMPDIR,
#                       removed at the end); needs about 3 x the largest NEW
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[ $# -le 1 ] || die "usage: compare.sh [CORPUS_DIR]"
[ $# -eq 1 ] && CORPUS=$1
RUNS=${RUNS:-5}
PAIRS=${PAIRS:-$ALL_PAIRS}
ALL_TOOLS="korvex2 korvex2_O korvex2_OZ xdelta3 xdelta3_nosec zstd3 zstd19 bsdiff rdiff cp crc32"
TOOLS=${TOOLS:-$ALL_TOOLS}
BSDIFF_MAX_MB=${BSDIFF_MAX_MB:-20}
ZSTD19_MAX_MB=${ZSTD19_MAX_MB:-0}
RESULTS=${RESULTS:-$BENCH_DIR/RESULTS.md}
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a positive whole number"
for t in $TOOLS; do [[ " $ALL_TOOLS " == *" $t "* ]] || die "unknown tool $t"; done

# ------------------------------------------------------------ setup

need=()
command -v xdelta3 >/dev/null || need+=(xdelta3)
command -v bsdiff >/dev/null && command -v bspatch >/dev/null || need+=(bsdiff)
command -v rdiff >/dev/null || need+=(rdiff)
command -v zstd >/dev/null || need+=(zstd)
[ -x /usr/bin/time ] && /usr/bin/time -f %M true >/dev/null 2>&1 || need+=(time)
command -v crc32 >/dev/null || need+=(libarchive-zip-perl)
command -v python3 >/dev/null || need+=(python3)
command -v cmp >/dev/null || need+=(diffutils)
apt_install "${need[@]}"
build_programs
# shellcheck disable=SC2086
ensure_corpus $PAIRS

if [ -n "${WORK_DIR:-}" ]; then
  WORK=$WORK_DIR
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/kvx-compare.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
fi
LOG=$WORK/tools.log
TSV=$WORK/results.tsv
: >"$LOG"
: >"$WORK/loads.txt"
# A korvex2 older than -Z refuses the switch by name; such a build is
# measured without the tool rather than failing on every pair.
HAS_Z=1
if [[ " $TOOLS " == *" korvex2_OZ "* ]]; then
  printf 'a' >"$WORK/z_old"
  printf 'b' >"$WORK/z_new"
  "$KORVEX2" -O -Z "$WORK/z_old" "$WORK/z_new" "$WORK/z_delta" >"$WORK/z_out" 2>&1 ||
    { grep -q "switch '-Z'" "$WORK/z_out" && HAS_Z=0; }
  rm -f "$WORK/z_old" "$WORK/z_new" "$WORK/z_delta" "$WORK/z_out"
fi
printf 'pair\ttool\tstatus\tnote\told_bytes\tnew_bytes\tdelta_bytes\tgen_s\tapply_s\tgen_rss_kb\tapply_rss_kb\texact\n' >"$TSV"

# ------------------------------------------------------------ tools

# One command of a phase: its wall time is added to STEP_WALL, its peak
# resident memory kept in STEP_RSS (the largest of the phase's commands),
# a failure recorded in STEP_RC (and the phase's later commands not run).
# The wall time is taken around GNU time, so it includes starting GNU time
# (about a millisecond, measured as the harness floor).
step() {
  [ "$STEP_RC" = 0 ] || return 0
  local t0 t1 rc=0 rss
  t0=$EPOCHREALTIME
  /usr/bin/time -f '%M' -o "$WORK/rss" "$@" >/dev/null 2>>"$LOG" </dev/null || rc=$?
  t1=$EPOCHREALTIME
  rss=$(tail -n 1 "$WORK/rss")
  STEP_WALL=$(awk -v a="$STEP_WALL" -v b="$t0" -v c="$t1" 'BEGIN { printf "%.6f", a + c - b }')
  [[ $rss =~ ^[0-9]+$ ]] && [ "$rss" -gt "$STEP_RSS" ] && STEP_RSS=$rss
  if [ "$rc" != 0 ]; then
    STEP_RC=$rc
    printf '%s: exit %s\n' "$*" "$rc" >>"$LOG"
  fi
  return 0
}

# phase KIND TOOL: runs KIND_TOOL (KIND gen or apply) from a clean state.
phase() {
  STEP_WALL=0 STEP_RSS=0 STEP_RC=0
  if [ "$1" = gen ]; then rm -f "$DELTA" "$SIG"; else rm -f "$OUT"; fi
  sync
  "$1_$2"
}

gen_korvex2() { step "$KORVEX2" "$OLD" "$NEW" "$DELTA"; }
apply_korvex2() { step "$KORPLY2" "$DELTA" "$OLD" "$OUT"; }
gen_korvex2_O() { step "$KORVEX2" -O "$OLD" "$NEW" "$DELTA"; }
apply_korvex2_O() { apply_korvex2; }
gen_korvex2_OZ() { step "$KORVEX2" -O -Z "$OLD" "$NEW" "$DELTA"; }
apply_korvex2_OZ() { apply_korvex2; }
gen_xdelta3() { step xdelta3 -f -e -s "$OLD" "$NEW" "$DELTA"; }
apply_xdelta3() { step xdelta3 -f -d -s "$OLD" "$DELTA" "$OUT"; }
gen_xdelta3_nosec() { step xdelta3 -f -e -S none -s "$OLD" "$NEW" "$DELTA"; }
apply_xdelta3_nosec() { apply_xdelta3; }
# shellcheck disable=SC2086
gen_zstd3() { step zstd -q -f -3 $ZLONG --patch-from="$OLD" "$NEW" -o "$DELTA"; }
# shellcheck disable=SC2086
gen_zstd19() { step zstd -q -f -19 $ZLONG --patch-from="$OLD" "$NEW" -o "$DELTA"; }
# shellcheck disable=SC2086
apply_zstd3() { step zstd -q -f -d $ZLONG --patch-from="$OLD" "$DELTA" -o "$OUT"; }
apply_zstd19() { apply_zstd3; }
gen_bsdiff() { step bsdiff "$OLD" "$NEW" "$DELTA"; }
apply_bsdiff() { step bspatch "$OLD" "$OUT" "$DELTA"; }
gen_rdiff() { step rdiff -f signature "$OLD" "$SIG"; step rdiff -f delta "$SIG" "$NEW" "$DELTA"; }
apply_rdiff() { step rdiff -f patch "$OLD" "$DELTA" "$OUT"; }
# The ceiling: no delta; only "apply" is measured.
apply_cp() { step cp "$NEW" "$OUT"; }
apply_crc32() { step crc32 "$NEW"; }

is_ceiling() { [ "$1" = cp ] || [ "$1" = crc32 ]; }

# skip_reason TOOL: prints why TOOL is not run on this pair, if it is not.
skip_reason() {
  local mb=$(((BIGGER + 1048575) / 1048576))
  case $1 in
    bsdiff) [ "$BSDIFF_MAX_MB" -gt 0 ] && [ "$mb" -gt "$BSDIFF_MAX_MB" ] &&
      echo "skipped (inputs over BSDIFF_MAX_MB=$BSDIFF_MAX_MB MiB: bsdiff needs ~17x OLD of memory and minutes)" ;;
    zstd19) [ "$ZSTD19_MAX_MB" -gt 0 ] && [ "$mb" -gt "$ZSTD19_MAX_MB" ] &&
      echo "skipped (inputs over ZSTD19_MAX_MB=$ZSTD19_MAX_MB MiB)" ;;
    korvex2_OZ) [ "$HAS_Z" = 1 ] || echo "skipped (this korvex2 has no -Z)" ;;
  esac
  return 0
}

# record TOOL STATUS NOTE DELTA_BYTES GEN_LIST APPLY_LIST GEN_RSS APPLY_RSS EXACT
record() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$PAIR" "$1" "$2" "$3" \
    "$OLD_BYTES" "$NEW_BYTES" "$4" "$5" "$6" "$7" "$8" "$9" >>"$TSV"
}

# measure TOOL: the warm-up run, then RUNS timed generate/apply rounds.
measure() {
  local tool=$1 reason gens="" applies="" grss=0 arss=0 exact=yes size=- i
  reason=$(skip_reason "$tool")
  if [ -n "$reason" ]; then
    say "  $tool: $reason"
    record "$tool" skipped "$reason" - - - - - -
    return
  fi
  for ((i = 0; i <= RUNS; i++)); do
    if ! is_ceiling "$tool"; then
      phase gen "$tool"
      if [ "$STEP_RC" != 0 ]; then
        record "$tool" failed "generate failed (exit $STEP_RC)" - - - - - -
        say "  $tool: generate failed (exit $STEP_RC); see the log"
        return
      fi
      local now
      now=$(stat -c %s "$DELTA")
      if [ "$size" = - ]; then size=$now; elif [ "$size" != "$now" ]; then exact="no (delta size varies)"; fi
      if ((i > 0)); then
        gens+="${gens:+,}$STEP_WALL"
        ((STEP_RSS > grss)) && grss=$STEP_RSS
      fi
    fi
    phase apply "$tool"
    if [ "$STEP_RC" != 0 ]; then
      record "$tool" failed "apply failed (exit $STEP_RC)" "$size" - - - - -
      say "  $tool: apply failed (exit $STEP_RC); see the log"
      return
    fi
    if [ "$tool" = crc32 ]; then
      :
    elif ! cmp -s "$OUT" "$NEW"; then
      exact=no
    fi
    if ((i > 0)); then
      applies+="${applies:+,}$STEP_WALL"
      ((STEP_RSS > arss)) && arss=$STEP_RSS
    fi
  done
  [ "$tool" = crc32 ] && exact=-
  is_ceiling "$tool" && { size=-; gens=-; grss=-; }
  record "$tool" ok "" "$size" "$gens" "$applies" "$grss" "$arss" "$exact"
  say "  $tool: delta $size bytes, gen [$gens] apply [$applies] exact $exact"
}

# ------------------------------------------------------------ run

# What GNU time and the harness cost by themselves.
STEP_WALL=0 STEP_RSS=0 STEP_RC=0
floor=()
for ((i = 0; i < 20; i++)); do
  STEP_WALL=0
  step true
  floor+=("$STEP_WALL")
done
FLOOR_S=$(printf '%s\n' "${floor[@]}" | sort -g | head -n 1)

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
STARTED=$(date -u '+%Y-%m-%d %H:%M UTC')
T_START=$EPOCHREALTIME
for PAIR in $PAIRS; do
  OLD=$CORPUS/$PAIR/old
  NEW=$CORPUS/$PAIR/new
  OLD_BYTES=$(stat -c %s "$OLD")
  NEW_BYTES=$(stat -c %s "$NEW")
  BIGGER=$((OLD_BYTES > NEW_BYTES ? OLD_BYTES : NEW_BYTES))
  # zstd needs a long window past 128 MiB, on both sides.
  ZLONG=""
  ((BIGGER > 134217728)) && ZLONG=--long=31
  DELTA=$WORK/delta
  SIG=$WORK/signature
  OUT=$WORK/out
  say "$PAIR: OLD $OLD_BYTES bytes, NEW $NEW_BYTES bytes, load $(cut -d' ' -f1 /proc/loadavg)"
  echo "load_$PAIR=$(cut -d' ' -f1-3 /proc/loadavg)" >>"$WORK/loads.txt"
  cat "$OLD" "$NEW" >/dev/null
  for tool in $TOOLS; do
    measure "$tool"
  done
  rm -f "$DELTA" "$SIG" "$OUT"
done

MICRO_JSON=""
if [ "${MICRO:-1}" = 1 ]; then
  say "kvx_micro_bench"
  MICRO_JSON=$WORK/micro.json
  "$MICRO_BENCH" --benchmark_filter='^(Crc32|ChunkFinder|OldIndex|Encode)/' \
    --benchmark_out="$MICRO_JSON" --benchmark_out_format=json >/dev/null 2>>"$LOG" ||
    { say "kvx_micro_bench failed; see the log"; MICRO_JSON=""; }
fi

LITERAL_MD=""
if [ "${LITERAL_SEARCH:-0}" = 1 ]; then
  LITERAL_MD=$WORK/literal.md
  # The same programs as above, not a rebuild of a tree that may have moved on.
  BUILD_DIR=$BUILD_DIR SKIP_BUILD=1 bash "$BENCH_DIR/literal_search.sh" "$CORPUS" >"$LITERAL_MD" ||
    { say "literal_search.sh failed; the results go without it"; LITERAL_MD=""; }
fi

# ------------------------------------------------------------ report

ELAPSED=$(awk -v a="$T_START" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo unknown; }
{
  echo "cpu=$(lscpu | sed -n 's/^Model name: *//p' | head -n 1)"
  echo "cores=$(nproc) ($(lscpu | sed -n 's/^Thread(s) per core: *//p') thread(s) per core)"
  echo "memory=$(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "kernel=$(uname -sr)"
  echo "os=$(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "date=$STARTED"
  echo "load_before=$LOAD_BEFORE"
  echo "load_after=$LOAD_AFTER"
  echo "elapsed_s=$ELAPSED"
  echo "runs=$RUNS"
  echo "floor_s=$FLOOR_S"
  echo "compiler=$(g++ --version | head -n 1)"
  echo "commit=$(git -C "$REPO_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown)$(
    [ -n "$(GIT_OPTIONAL_LOCKS=0 git -C "$REPO_DIR" status --porcelain --untracked-files=no 2>/dev/null)" ] && echo ' (with uncommitted changes)')"
  echo "xdelta3=$(version_of xdelta3)"
  echo "zstd=$(version_of zstd)"
  echo "bsdiff=$(version_of bsdiff)"
  echo "rdiff=$(version_of rdiff)"
  echo "crc32=$(version_of libarchive-zip-perl)"
  echo "coreutils=$(version_of coreutils)"
  echo "bsdiff_max_mb=$BSDIFF_MAX_MB"
  echo "zstd19_max_mb=$ZSTD19_MAX_MB"
  echo "literal=$LITERAL_MD"
  echo "micro=$MICRO_JSON"
  cat "$WORK/loads.txt"
} >"$WORK/machine.txt"
python3 "$BENCH_DIR/report.py" "$TSV" "$WORK/machine.txt" >"$RESULTS.tmp"
mv "$RESULTS.tmp" "$RESULTS"
cp "$TSV" "${RESULTS%.md}.tsv"
say "wrote $RESULTS (and ${RESULTS%.md}.tsv) in ${ELAPSED} s"

# The picture beside the tables. Debian's matplotlib is seen by the system
# interpreter, which need not be the python3 first on PATH.
if [ "${PLOT:-1}" = 1 ]; then
  plot_python=""
  for py in ${PLOT_PYTHON:-/usr/bin/python3 python3}; do
    if command -v "$py" >/dev/null && "$py" -c 'import matplotlib' 2>/dev/null; then
      plot_python=$py
      break
    fi
  done
  if [ -z "$plot_python" ]; then
    say "no matplotlib, so no picture: apt-get install python3-matplotlib, then /usr/bin/python3 bench/plot.py ${RESULTS%.md}.tsv"
  elif "$plot_python" "$BENCH_DIR/plot.py" "${RESULTS%.md}.tsv" "${RESULTS%.md}.svg"; then
    say "drew ${RESULTS%.md}.svg"
  else
    say "plot.py failed; the results stand without the picture"
  fi
fi
