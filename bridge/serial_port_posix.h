#pragma once
// Linux: which character devices SerialPort opens. A port name can come from
// an API client, and opening a device is not harmless (a watchdog's open arms
// it), so the device is checked by its number before anything opens it, and
// a terminal that a session uses (a login shell's pty) is refused as well.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// True for a device of the tty subsystem: sysfs under sysfsRoot ("/sys" on
// the machine) has dev/char/MAJOR:MINOR/subsystem naming "tty". A device with
// no sysfs entry counts only as a Unix98 pty slave (majors 136 to 143), which
// never has one. Consoles (tty0 to tty63, /dev/tty, /dev/console, /dev/ptmx)
// are refused whatever sysfs says.
bool IsSerialDeviceNumber(dev_t device, const std::string& sysfsRoot);

// True when some process under procRoot ("/proc" on the machine) has the
// device `node` as its controlling terminal (tty_nr, field 7 of
// /proc/PID/stat, names the device number), and when procRoot cannot be
// read, since nobody's use of it can then be told. A process whose open
// files (procRoot/PID/fd) show that number only on another file, a pty of
// another devpts instance, does not count.
bool IsControllingTerminal(const struct stat& node, const std::string& procRoot);
