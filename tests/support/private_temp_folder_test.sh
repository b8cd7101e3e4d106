#!/usr/bin/env bash
# A test program leaves the temporary folder it was started with as it found
# it: a running service's diagnostic log there keeps every byte, and nothing
# is added (the program's own folder goes at its end).
# Usage: private_temp_folder_test.sh <private_temp_folder_test binary>
set -u
binary="${1:?usage: private_temp_folder_test.sh <binary>}"
outer="$(mktemp -d)"
trap 'rm -rf "$outer"' EXIT
service_log='12:00:00.000 [SerialBridge]  evt=client_start port=/dev/ttyACM0'
printf '%s\n' "$service_log" >"$outer/tavik_diag.log"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

TMPDIR="$outer" VANTREL_OUTER_TEMP="$outer" "$binary" || fail "the test program failed"
[[ "$(cat "$outer/tavik_diag.log")" == "$service_log" ]] || fail "the service's log was changed"
left="$(ls -A "$outer" | tr '\n' ' ')"
[[ "$left" == "tavik_diag.log " ]] || fail "left in the temporary folder: $left"
((failures == 0)) && echo "all checks passed"
exit $((failures > 0))
