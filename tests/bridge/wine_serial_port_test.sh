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

# The echo peer: keeps a slave descriptor open so that the master never sees
# a hang-up between the tests' opens, and writes the slave path when ready.
python3 - "$workdir/slave" <<'PY' &
import errno, fcntl, os, select, sys, time, tty
master, slave = os.openpty()
tty.setraw(slave)
tty.setraw(master)
# Other tests' ports retrying a stale /dev/pts path that this pty now reuses
# would read our echo; they take this lock first, Wine does not.
fcntl.flock(slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
path = os.ttyname(slave)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(path)
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    select.select([master], [], [])
    try:
        data = os.read(master, 65536)
    except OSError as e:
        if e.errno in (errno.EIO, errno.EAGAIN):
            time.sleep(0.01)
            continue
        raise
    while data:
        data = data[os.write(master, data):]
PY
peer_pids+=($!)

# The hang-up peer: holds its slave like the echo peer, then closes both
# ends when the marker arrives, which hangs up the port the test holds.
# It makes the pty its own controlling terminal, so that the hang-up's
# SIGHUP comes to it (ignored) and not to the wineserver, which would take
# the terminal otherwise and dump its object table on the signal.
python3 - "$workdir/hangup-slave" <<'PY' &
import errno, fcntl, os, select, signal, sys, termios, time, tty
signal.signal(signal.SIGHUP, signal.SIG_IGN)
os.setsid()
master, slave = os.openpty()
fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
tty.setraw(slave)
tty.setraw(master)
fcntl.flock(slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
path = os.ttyname(slave)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(path)
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
seen = b""
while b"<<HANG UP>>" not in seen:
    select.select([master], [], [])
    try:
        data = os.read(master, 65536)
    except OSError as e:
        if e.errno in (errno.EIO, errno.EAGAIN):
            time.sleep(0.01)
            continue
        raise
    seen = (seen + data)[-64:]
os.close(master)
os.close(slave)
PY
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
