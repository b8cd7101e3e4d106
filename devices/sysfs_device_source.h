#pragma once
// Linux: the DeviceSource over a sysfs tree (the system's is "/sys"; tests
// build fake trees laid out like the kernel's, symlinks included).
//
// Serial ports are the tty devices backed by hardware ("device" link present;
// a serial-core port whose "type" is 0 has no UART and is left out), named
// by their /dev path. Cameras are the video4linux capture nodes (the node of
// index 0 of its device; metadata nodes are left out), named by "name".
// Topology comes from the device tree: the instance id is the nearest USB
// interface ("usb/vid_abcd&pid_ef01&mi_02/1-2:1.2"), else the device itself
// ("pnp/00:05"); the parent is the device above it (for an interface its USB
// device, "usb/vid_abcd&pid_ef01/1-2"); the location path is the USB port
// path of the USB device ("1-2"). A camera's device path is its instance id
// followed by its node ("usb/vid_abcd&pid_ef01&mi_00/1-2:1.0/video0"), so
// that the vendor and product ids can be read from it.

#include <memory>
#include <string>

#include "devices/device_enumeration.h"

DeviceSource SysfsDeviceSource(const std::string& sysfsRoot);

// The kernel's uevents on a netlink socket (NETLINK_KOBJECT_UEVENT, kernel
// group), or null when the socket cannot be had.
std::unique_ptr<UeventFeed> OpenKernelUeventFeed();

// What the hot-plug monitor counts as a device change in one uevent message:
// an "add" or "remove" of a USB device (not its interfaces) or of a tty
// device. False for every other message; `arrival` tells add from remove.
bool IsDeviceChangeUevent(const std::string& message, bool& arrival);
