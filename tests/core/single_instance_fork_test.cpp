// Linux: the guard held by another process, and freed by the kernel when that
// process dies without releasing it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/single_instance.h"
#include "tests/core/single_instance_test_name.h"

namespace {

using Result = SingleInstanceGuard::Result;

TEST(SingleInstanceForkTest, HeldByChildThenFreedWhenItIsKilled) {
  const std::string name = coretest::UniqueGuardName();
  // The child writes one byte after its Acquire, and the parent's read blocks until then, so the
  // parent cannot try the name too early.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    SingleInstanceGuard guard;
    const char status = guard.Acquire(name) == Result::Acquired ? 'y' : 'n';
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    if (write(ready[1], &status, 1) != 1) _exit(2);
    for (;;) pause();  // killed by the parent, never releases
  }
  // With the parent's write end closed, a child that dies early makes read return 0 instead of
  // blocking for good.
  close(ready[1]);
  char status = 0;
  ASSERT_EQ(1, read(ready[0], &status, 1));
  close(ready[0]);
  ASSERT_EQ('y', status);

  {
    SingleInstanceGuard mine;
    EXPECT_EQ(Result::AlreadyRunning, mine.Acquire(name));
  }
  ASSERT_EQ(0, kill(child, SIGKILL));
  int wstatus = 0;
  // kill only sends the signal; waiting ensures the child is gone before the name is tried again.
  ASSERT_EQ(child, waitpid(child, &wstatus, 0));
  EXPECT_TRUE(WIFSIGNALED(wstatus));

  SingleInstanceGuard mine;
  EXPECT_EQ(Result::Acquired, mine.Acquire(name));
}

TEST(SingleInstanceForkTest, OverlongNameIsUnavailable) {
  SingleInstanceGuard guard;
  EXPECT_EQ(Result::Unavailable, guard.Acquire(std::string(200, 'x')));
  EXPECT_EQ(Result::Unavailable, guard.Acquire(""));
}

}  // namespace
