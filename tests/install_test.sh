#!/bin/sh
# Installs the build into a temporary prefix and runs the installed programs
# through a round trip: korvex2 writes a delta file, korply2 rebuilds NEW
# from it in a directory that holds only OLD, with the names taken from the
# delta file.
#   usage: tests/install_test.sh CMAKE BUILD_DIR [CONFIG]
set -eu
cmake=$1
build=$2
config=${3:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "FAIL: $*"
  exit 1
}

# Runs a program with its output in a log; it must exit 0 and end "<Done!>".
run() {
  log=$1
  shift
  status=0
  "$@" >"$log" 2>&1 || status=$?
  if [ $status -ne 0 ] || ! grep -qx '<Done!>' "$log"; then
    cat "$log"
    fail "$* exited with status $status"
  fi
}

if [ -n "$config" ]; then
  "$cmake" --install "$build" --prefix "$prefix" --config "$config" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }
else
  "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }
fi

for file in bin/korvex2 bin/korply2; do
  [ -x "$prefix/$file" ] || fail "$file not installed as a program"
done
for file in share/man/man1/korvex2.1.gz share/man/man1/korply2.1.gz share/doc/korvex2/FORMAT.md \
            share/doc/korvex2/copyright; do
  [ -f "$prefix/$file" ] || fail "$file not installed"
done

# OLD and NEW: a text with a block changed, one inserted and one removed.
mkdir "$work/sender" "$work/receiver"
cd "$work/sender"
i=0
while [ $i -lt 400 ]; do
  echo "line $i of the older file"
  i=$((i + 1))
done >old.txt
sed -e 's/^line 17 /LINE 17 /' -e '/^line 200 /i inserted line' -e '/^line 300 /d' old.txt >new.txt
touch -d '2024-03-01 12:34:56' new.txt

# The installed programs, run from outside the build tree.
run "$work/korvex2.log" "$prefix/bin/korvex2" -C8 old.txt new.txt
[ -f NEW.KVX ] || fail "korvex2 wrote no NEW.KVX"

cp old.txt NEW.KVX "$work/receiver/"
cd "$work/receiver"
run "$work/korply2.log" "$prefix/bin/korply2" NEW.KVX
# OLD.TXT was found as old.txt, so NEW.TXT is created as new.txt.
cmp "$work/sender/new.txt" new.txt || fail "the rebuilt new.txt differs from the sender's"
[ "$(date -r new.txt '+%F %T')" = '2024-03-01 12:34:56' ] ||
  fail "new.txt is dated $(date -r new.txt '+%F %T'), not 2024-03-01 12:34:56"
echo "installed korvex2 and korply2: round trip through NEW.KVX"
