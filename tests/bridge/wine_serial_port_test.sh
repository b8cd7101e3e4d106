#!/usr/bin/env bash
# Runs the Windows serial-port test binary under Wine against a Linux pty:
# links a free COMn of the Wine prefix to the pty's slave, echoes every byte
# that arrives on the master, and hands the port name to the tests through
# VANTREL_TEST_COM_PORT.
#   wine_serial_port_test.sh <serial_port_test.exe> [gtest args...]
set -euo pipefail
exe="$1"
shift
source "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/wine-env"

dosdevices="$WINEPREFIX/dosdevices"
mkdir -p "$dosdevices"
workdir="$(mktemp -d)"
link=""
peer_pid=""
cleanup() {
  if [[ -n "$link" ]]; then rm -f "$link"; fi
  if [[ -n "$peer_pid" ]]; then kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; fi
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
peer_pid=$!
for _ in $(seq 100); do
  [[ -f "$workdir/slave" ]] && break
  sleep 0.05
done
slave="$(cat "$workdir/slave")"

# A COM number that no other run holds; the symlink is the claim.
for n in $(shuf -i 10-40); do
  if ln -s "$slave" "$dosdevices/com$n" 2>/dev/null; then
    link="$dosdevices/com$n"
    break
  fi
done
if [[ -z "$link" ]]; then
  echo "no free COM number between 10 and 40 in $dosdevices" >&2
  exit 1
fi
echo "serial line: COM$n -> $slave"
status=0
VANTREL_TEST_COM_PORT="COM$n" "$VANTREL_WINE" "$exe" "$@" || status=$?
# Without its link Wine maps COMn to a /dev/ttyS device, which opens but
# never echoes: say so rather than leave a puzzling failure.
if [[ "$(readlink "$link" 2>/dev/null)" != "$slave" ]]; then
  echo "COM$n no longer pointed at $slave: the Wine prefix changed during the run" >&2
  status=1
fi
rm -f "$link"
link=""
# The wineserver opened the pty; let it go before the master closes, or the
# hang-up makes it dump its object table onto our output.
timeout 5 "$(dirname "$VANTREL_WINE")/wineserver" -w 2>/dev/null || true
exit "$status"
