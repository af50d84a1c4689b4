#!/usr/bin/env bash
# bench_scan removes what is in its work folder, so it must take only a
# folder that is missing, empty or marked as its own, and leave every other
# path untouched.
# Usage: scan_work_folder_test.sh <bench_scan binary>
set -u
bench=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
run() { "$bench" --entries 300 --runs 1 --only build --dir "$1" >"$scratch/out" 2>"$scratch/err"; }

# Refused: a folder holding a file the bench did not write, and a plain file.
# Each case: the path given, the file that must survive, the message expected.
mkdir "$scratch/foreign"
echo keep >"$scratch/foreign/notes.txt"
echo keep >"$scratch/plain"
while IFS='|' read -r path survivor message; do
  if run "$path"; then
    fail "$path was accepted"
  fi
  grep -q "$message" "$scratch/err" || fail "$path: no '$message' in: $(cat "$scratch/err")"
  [ "$(cat "$survivor" 2>/dev/null)" = keep ] || fail "$survivor was touched"
done <<CASES
$scratch/foreign|$scratch/foreign/notes.txt|is not empty and was not made by this bench
$scratch/plain|$scratch/plain|is not a folder
CASES
[ -e "$scratch/foreign/.pw-bench-scan" ] && fail "the refused folder was marked"

# Accepted: a missing folder and an empty one, each then reused by a second
# run, which finds its own marker and tree.
mkdir "$scratch/empty"
for path in "$scratch/missing/work" "$scratch/empty"; do
  run "$path" || fail "$path was refused: $(cat "$scratch/err")"
  [ -f "$path/.pw-bench-scan" ] || fail "$path holds no marker"
  [ -f "$path/tree/.pw-bench-tree" ] || fail "$path holds no tree"
  run "$path" || fail "$path was refused the second time: $(cat "$scratch/err")"
  grep -q "reusing the tree" "$scratch/out" || fail "$path: the tree was not reused"
done

# --busy N: N busy processes run beside the parts, the load is printed beside
# each figure, and none of the processes is left once the bench ends.
"$bench" --entries 300 --runs 1 --only build --dir "$scratch/busy" --busy 2 \
  >"$scratch/out" 2>"$scratch/err" &
bench_pid=$!
busy=""
for _ in $(seq 1 100); do
  busy=$(pgrep -P "$bench_pid" | tr '\n' ' ')
  [ "$(echo $busy | wc -w)" -ge 2 ] && break
  sleep 0.05
done
wait "$bench_pid" || fail "--busy 2 failed: $(cat "$scratch/err")"
[ "$(echo $busy | wc -w)" -eq 2 ] || fail "--busy 2 ran '$busy' beside the bench"
grep -q "^2 busy processes beside every part" "$scratch/out" || fail "--busy 2 was not said"
grep -q "first build, thread pool .*; load [0-9.]* [0-9.]* [0-9.]*)" "$scratch/out" ||
  fail "no load beside the figure: $(cat "$scratch/out")"
for pid in $busy; do
  kill -0 "$pid" 2>/dev/null && fail "busy process $pid outlived the bench" && kill -9 "$pid"
done

exit $((failures > 0))
