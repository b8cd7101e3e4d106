#!/usr/bin/env bash
# Checks the launcher of the tests that start the service binary: where the
# machine allows it, the command runs in a network namespace of its own, in
# which an abstract socket held outside (as the single-instance guard is) is
# free and loopback works; elsewhere (checked without ip) it runs as it is,
# after one line on standard error that says so. Either way the
# arguments and the exit status pass through unchanged.
set -u
launcher="$(dirname "${BASH_SOURCE[0]}")/private-network"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

got="$("$launcher" sh -c 'printf "%s|" "$@"' sh 'a b' '' c)"
[[ "$got" == "a b||c|" ]] || fail "arguments: $got"
"$launcher" sh -c 'exit 7'
status=$?
[[ $status -eq 7 ]] || fail "exit status $status, not 7"

# Without ip (no iproute2) no namespace can be made: the launcher says so in
# one line on standard error and runs the command as it is.
tools="$(mktemp -d)"
trap 'rm -rf "$tools"' EXIT
for t in id unshare readlink; do ln -s "$(command -v "$t")" "$tools/$t"; done
err="$(PATH="$tools" "$launcher" readlink /proc/self/ns/net 2>&1 >"$tools/out")"
[[ "$(cat "$tools/out")" == "$(readlink /proc/self/ns/net)" ]] || fail "without ip: $(cat "$tools/out")"
[[ "$err" == *"no network namespace"* && "$err" != *$'\n'* ]] \
  || fail "without ip, standard error: '$err'"

if [[ $(id -u) -ne 0 ]] || ! unshare -n ip link set lo up 2>/dev/null; then
  [[ "$("$launcher" readlink /proc/self/ns/net)" == "$(readlink /proc/self/ns/net)" ]] \
    || fail "the fallback changed the network namespace"
  echo "no private network namespace here (needs root and unshare -n): the command ran as it is"
  ((failures == 0)) && echo "all checks passed"
  exit $((failures > 0))
fi

[[ "$("$launcher" readlink /proc/self/ns/net 2>"$tools/err")" != "$(readlink /proc/self/ns/net)" ]] \
  || fail "the command ran in the caller's network namespace"
[[ ! -s "$tools/err" ]] || fail "standard error in a private namespace: $(cat "$tools/err")"
name="vantrel-private-network-test-$$"
python3 - "$launcher" "$name" <<'PY' || fail "guard or loopback in the private namespace"
import socket, subprocess, sys
launcher, name = sys.argv[1], sys.argv[2]
held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
held.bind("\0" + name)  # held outside, as another service holds its guard
inside = r'''
import socket, sys
socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).bind("\0" + sys.argv[1])
server = socket.create_server(("127.0.0.1", 0))
client = socket.create_connection(server.getsockname(), timeout=5)
server.accept()[0].sendall(b"up")
assert client.recv(2) == b"up"
'''
sys.exit(subprocess.run([launcher, sys.executable, "-c", inside, name]).returncode)
PY

((failures == 0)) && echo "all checks passed"
exit $((failures > 0))
