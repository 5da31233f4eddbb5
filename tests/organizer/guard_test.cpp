/*
 * Checks the two guards that keep jobs apart: a flag for tasks within one process and a lock on
 * the archive folder between processes. Both hand out a handle on success and an error text
 * otherwise, and the flag is cleared when its handle goes out of scope.
 */
#include "organizer/guard.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"

namespace pixmoor::organizer {
namespace {

using namespace test_support;

TEST(ExclusiveTask, OneHolderAtATimeAndEveryWayOutReleases) {
  state::BackupActivityState activity;
  {
    auto first = try_begin_exclusive_task(activity);
    ASSERT_TRUE(first);
    EXPECT_TRUE(activity.busy->load());
    auto second = try_begin_exclusive_task(activity);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "已有备份或整理任务正在运行，请等待当前任务完成后再试");
    ExclusiveTask moved = std::move(*first);
    EXPECT_TRUE(activity.busy->load()) << "moving the handle keeps the flag";
  }
  EXPECT_FALSE(activity.busy->load());

  // Racing takers: exactly one wins each round.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> winners = 0;
    // The winners' handles must outlive the threads. If a handle died with its thread, a slower
    // thread could take the freed flag and the round would count two winners. Each thread writes
    // only its own slot, so the slots need no lock.
    std::vector<std::optional<ExclusiveTask>> held(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        if (auto task = try_begin_exclusive_task(activity)) {
          ++winners;
          held[t].emplace(std::move(*task));
        }
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
    held.clear();
    EXPECT_FALSE(activity.busy->load());
  }
}

TEST(ArchiveLock, IsRefusedWhileAnotherProcessHoldsTheArchive) {
  TempDir root;
  {
    Peer holder({"hold-lock", root.path().string()}, "");
    // Waiting for this line makes sure the other process has the lock before this one tries.
    ASSERT_EQ(holder.read_line(), "locked");
    auto refused = lock_archive(root.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), busy_text);
    holder.close_input();
    EXPECT_EQ(holder.wait(), 0);
  }
  auto taken = lock_archive(root.path());
  EXPECT_TRUE(taken) << "the lock goes with the process that held it";

  write_bytes(root / "file", "");
  auto no_folder = lock_archive(root / "file");
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("无法锁定整理目标目录 ")) << no_folder.error();
}

}  // namespace
}  // namespace pixmoor::organizer
