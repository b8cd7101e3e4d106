#!/usr/bin/env bash
# The test tools' command lines: a request for help is no error (usage on
# standard output, exit 0); a wrong option or a misspelled fuzz target is a
# usage error (message on standard error, exit 2) and starts nothing.
# Usage: usage_test.sh <camera_sim binary>
set -u
sim="${1:?usage: usage_test.sh <camera_sim>}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# run <name> <expected status> <command...>: output in $work/<name>.out/.err
run() {
  local name=$1 want=$2 status
  shift 2
  timeout 20 "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
  status=$?
  [[ $status -eq $want ]] || fail "$name: exit status $status, want $want"
}

for help in --help -h; do
  run "sim$help" 0 "$sim" "$help"
  grep -q '^usage: camera_sim' "$work/sim$help.out" || fail "camera_sim $help: no usage on standard output"
  [[ ! -s "$work/sim$help.err" ]] || fail "camera_sim $help wrote to standard error"
done
run sim-bogus 2 "$sim" --bogus
grep -q 'unknown option: --bogus' "$work/sim-bogus.err" && grep -q -- '--link <path>' "$work/sim-bogus.err" \
  || fail "camera_sim --bogus: no message and options on standard error"
[[ ! -s "$work/sim-bogus.out" ]] || fail "camera_sim --bogus wrote to standard output"

# A copy of the script in a tree of its own: a fuzzer it starts by mistake
# leaves its traces there, not in the checkout's build folder.
mkdir -p "$work/tree/scripts" "$work/tree/tests/fuzz" "$work/tree/build/fuzz/tests/fuzz"
cp "$root/scripts/run-fuzz" "$work/tree/scripts/"
ln -s "$root/tests/fuzz/corpus" "$work/tree/tests/fuzz/corpus"
run fuzz-nosuch 2 "$work/tree/scripts/run-fuzz" 1 link_receive nosuch
grep -q "unknown fuzz target 'nosuch'" "$work/fuzz-nosuch.err" || fail "run-fuzz nosuch: $(cat "$work/fuzz-nosuch.err")"
[[ ! -s "$work/fuzz-nosuch.out" ]] || fail "run-fuzz nosuch: $(cat "$work/fuzz-nosuch.out")"
[[ ! -e "$work/tree/build/fuzz/work" ]] || fail "run-fuzz nosuch started fuzzing"

((failures == 0)) && echo "all checks passed"
exit $((failures > 0))
