/*
 * Opens a raw-mode pseudo-terminal pair and keeps both descriptors. Each closer resets its
 * descriptor to -1, so the destructor may run both again after a test has closed one early.
 */
#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

PtyPair::PtyPair() {
  char name[256] = {};
  int slave = -1;
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&master_, &slave, name, &raw, nullptr) != 0) {
    std::perror("openpty");
    std::abort();
  }
  slavePath_ = name;
  hold_ = slave;
  // The master is written and read by the test's own threads with poll().
  int flags = fcntl(master_, F_GETFL);
  // F_SETFL replaces the whole flag set, so the flags read before are passed back in.
  fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(hold_, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
  CloseHold();
  CloseMaster();
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) {
    close(master_);
    master_ = -1;
  }
}

void PtyPair::CloseHold() {
  if (hold_ >= 0) {
    close(hold_);
    hold_ = -1;
  }
}
