#!/usr/bin/env bash
# Runs the Windows serial-port test binary under Wine against Linux ptys:
# links a free COMn of the Wine prefix to a pty's slave, echoes every byte
# that arrives on the master, and hands the port name to the tests through
# VANTREL_TEST_COM_PORT. A second line, in VANTREL_TEST_HANGUP_COM_PORT, does
# not echo: its master closes once the marker "<<HANG UP>>" arrives.
#   wine_serial_port_test.sh <serial_port_test.exe> [gtest args...]
set -euo pipefail
exe="$1"
shift
# An explicit empty argument: sourced bare, wine-env would see the gtest
# arguments as its prefix directory.
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/wine-env" ""

dosdevices="$WINEPREFIX/dosdevices"
mkdir -p "$dosdevices"
workdir="$(mktemp -d)"
links=()
peer_pids=()
cleanup() {
  for l in "${links[@]}"; do rm -f "$l"; done
  for p in "${peer_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$workdir"
}
trap cleanup EXIT

# The two peers: an echo line and a line that hangs up on cue.
peer="$(dirname "${BASH_SOURCE[0]}")/pty_peer.py"
python3 "$peer" echo "$workdir/slave" &
peer_pids+=($!)
python3 "$peer" hangup "$workdir/hangup-slave" &
peer_pids+=($!)

slave_of() {
  for _ in $(seq 100); do
    [[ -f "$1" ]] && break
    sleep 0.05
  done
  cat "$1"
}
slave="$(slave_of "$workdir/slave")"
hangup_slave="$(slave_of "$workdir/hangup-slave")"

# Links a COM number that no other run holds (the symlink is the claim) to
# $1 and sets com_n.
claim_com() {
  local n
  for n in $(shuf -i 10-40); do
    if ln -s "$1" "$dosdevices/com$n" 2>/dev/null; then
      links+=("$dosdevices/com$n")
      com_n=$n
      return 0
    fi
  done
  echo "no free COM number between 10 and 40 in $dosdevices" >&2
  exit 1
}
claim_com "$slave"
n=$com_n
claim_com "$hangup_slave"
hangup_n=$com_n
echo "serial line: COM$n -> $slave; hang-up line: COM$hangup_n -> $hangup_slave"
status=0
VANTREL_TEST_COM_PORT="COM$n" VANTREL_TEST_HANGUP_COM_PORT="COM$hangup_n" \
  "$VANTREL_WINE" "$exe" "$@" || status=$?
# Without its link Wine maps COMn to a /dev/ttyS device, which opens but
# never echoes: say so rather than leave a puzzling failure. (The hang-up
# line's pty is gone by now, so only the echo line is checked.)
if [[ "$(readlink "$dosdevices/com$n" 2>/dev/null)" != "$slave" ]]; then
  echo "COM$n no longer pointed at $slave: the Wine prefix changed during the run" >&2
  status=1
fi
for l in "${links[@]}"; do rm -f "$l"; done
links=()
# The wineserver opened the pty; let it go before the master closes, or the
# hang-up makes it dump its object table onto our output.
timeout 5 "$(dirname "$VANTREL_WINE")/wineserver" -w 2>/dev/null || true
exit "$status"
