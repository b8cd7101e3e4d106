"""The Linux end of a serial line for the Windows tests under Wine.

    pty_peer.py echo|hangup <path-file>

Opens a pty, keeps its slave open so that the master never sees a hang-up
between the tests' opens, and writes the slave's path to <path-file> once
ready. echo: every byte that arrives goes back. hangup: nothing goes back;
both ends close once the marker "<<HANG UP>>" arrives, which hangs up the
port the test holds.
"""
import errno
import fcntl
import os
import select
import signal
import sys
import termios
import time
import tty

MARKER = b"<<HANG UP>>"


def read_master(master):
    """Waits for bytes on the master; empty when a read has to be retried."""
    select.select([master], [], [])
    try:
        return os.read(master, 65536)
    except OSError as e:
        if e.errno in (errno.EIO, errno.EAGAIN):
            time.sleep(0.01)
            return b""
        raise


def main():
    mode, path_file = sys.argv[1], sys.argv[2]
    if mode == "hangup":
        # The pty becomes this process's controlling terminal, so that the
        # hang-up's SIGHUP comes here (ignored) and not to the wineserver,
        # which would take the terminal otherwise and dump its object table.
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        os.setsid()
    master, slave = os.openpty()
    if mode == "hangup":
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    tty.setraw(slave)
    tty.setraw(master)
    # Other tests' ports retrying a stale /dev/pts path that this pty now
    # reuses would read our bytes; they take this lock first, Wine does not.
    fcntl.flock(slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
    with open(path_file + ".tmp", "w") as f:
        f.write(os.ttyname(slave))
    os.rename(path_file + ".tmp", path_file)

    if mode == "echo":
        while True:
            data = read_master(master)
            while data:
                data = data[os.write(master, data):]
    seen = b""
    while MARKER not in seen:
        seen = (seen + read_master(master))[-64:]
    os.close(master)
    os.close(slave)


if __name__ == "__main__":
    main()
