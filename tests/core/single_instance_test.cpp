/*
 * Checks that a named guard admits one holder at a time, within a single process. Tests take fresh
 * names, so they cannot disturb each other, and then move a name between guards by Release or by
 * leaving a scope.
 */
#include "core/single_instance.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/core/single_instance_test_name.h"

namespace {

using Result = SingleInstanceGuard::Result;

TEST(SingleInstanceTest, SecondGuardIsRefusedUntilTheFirstIsReleased) {
  const std::string name = coretest::UniqueGuardName();
  SingleInstanceGuard first;
  ASSERT_EQ(Result::Acquired, first.Acquire(name));
  {
    SingleInstanceGuard second;
    EXPECT_EQ(Result::AlreadyRunning, second.Acquire(name));
    // The refused guard holds nothing; its destructor must not free the name.
  }
  SingleInstanceGuard third;
  EXPECT_EQ(Result::AlreadyRunning, third.Acquire(name));
  first.Release();
  first.Release();  // twice is harmless
  EXPECT_EQ(Result::Acquired, third.Acquire(name));
  // A released guard can be used again, and is refused here because third now holds the name.
  EXPECT_EQ(Result::AlreadyRunning, first.Acquire(name));
}

TEST(SingleInstanceTest, DestructorReleases) {
  const std::string name = coretest::UniqueGuardName();
  {
    SingleInstanceGuard scoped;
    ASSERT_EQ(Result::Acquired, scoped.Acquire(name));
  }
  SingleInstanceGuard again;
  EXPECT_EQ(Result::Acquired, again.Acquire(name));
  // Acquiring again through the guard that already holds the name succeeds; through another guard
  // it would give AlreadyRunning.
  EXPECT_EQ(Result::Acquired, again.Acquire(name));  // holding already
}

TEST(SingleInstanceTest, DifferentNamesDoNotCollide) {
  SingleInstanceGuard a, b;
  EXPECT_EQ(Result::Acquired, a.Acquire(coretest::UniqueGuardName()));
  EXPECT_EQ(Result::Acquired, b.Acquire(coretest::UniqueGuardName()));
}

}  // namespace
