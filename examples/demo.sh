#!/usr/bin/env bash
# A round trip on the sample files: korvex2 writes the delta file, korply2
# rebuilds NEW from it in another directory that holds only OLD.
#   usage: examples/demo.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/sender" "$work/receiver"
cp -p "$here/old.txt" "$here/new.txt" "$work/sender/"
cp -p "$here/old.txt" "$work/receiver/"
# NEW's date and time travel inside the delta file.
touch -d '2024-03-01 12:34:56' "$work/sender/new.txt"

echo "\$ korvex2 -S old.txt new.txt"
(cd "$work/sender" && "$build/bin/korvex2" -S old.txt new.txt)
cp "$work/sender/NEW.KVX" "$work/receiver/"

echo
echo "\$ korply2 NEW.KVX        # OLD and NEW names come from the delta file"
(cd "$work/receiver" && "$build/bin/korply2" NEW.KVX)

echo
ls -l --time-style=+%Y-%m-%d\ %H:%M "$work/sender/new.txt" "$work/sender/NEW.KVX" "$work/receiver/new.txt" |
  sed "s|$work/||"
cmp "$work/sender/new.txt" "$work/receiver/new.txt"
echo "receiver/new.txt is byte for byte sender/new.txt"
