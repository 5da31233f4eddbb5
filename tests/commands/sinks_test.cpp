/*
 * Checks that the updater's lock and the long jobs exclude each other in both directions.
 */
#include "commands/sinks.hpp"

#include <gtest/gtest.h>

#include "organizer/guard.hpp"

namespace pixmoor::commands {
namespace {

TEST(LongJobLock, AnUpdateWaitsForTheLongJobsAndHoldsThemOffWhileItInstalls) {
  state::BackupActivityState busy;
  const updater::JobLock lock = long_job_lock(busy);
  {
    auto job = organizer::try_begin_exclusive_task(busy);
    ASSERT_TRUE(job);
    // The job is still in scope here, so the lock fails with the shared busy text.
    EXPECT_EQ(lock().error(), organizer::busy_text);
  }
  auto token = lock();
  ASSERT_TRUE(token);
  EXPECT_FALSE(organizer::try_begin_exclusive_task(busy)) << "no job starts during the install";
  // Dropping the token frees the slot.
  token->reset();
  EXPECT_TRUE(organizer::try_begin_exclusive_task(busy));
}

}  // namespace
}  // namespace pixmoor::commands
