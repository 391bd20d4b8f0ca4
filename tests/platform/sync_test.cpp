// Critical sections: re-entrant for their owner, exclusive across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace plat = vinet::plat;

namespace {

// Gives each test a freshly initialised section. A test has to balance its enters and leaves
// before it ends, since TearDown deletes the section.
class CriticalSectionTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::InitializeCriticalSection(&section_); }
  void TearDown() override { plat::DeleteCriticalSection(&section_); }
  plat::CRITICAL_SECTION section_;
};

TEST_F(CriticalSectionTest, OwnerReentersAndOthersWaitUntilTheLastLeave) {
  plat::EnterCriticalSection(&section_);
  plat::EnterCriticalSection(&section_);
  // A successful try by the owner counts as an entry too, so the section is now held three times
  // and needs three leaves.
  EXPECT_TRUE(plat::TryEnterCriticalSection(&section_));

  // The try has to run on another thread, because on this one it would succeed as a re-entry. That
  // thread also does the leave, as the owner must, and the join makes the plain bool readable
  // here.
  auto otherTry = [this] {
    bool got = false;
    std::thread other([&] {
      got = plat::TryEnterCriticalSection(&section_) != plat::FALSE;
      if (got) plat::LeaveCriticalSection(&section_);
    });
    other.join();
    return got;
  };
  plat::LeaveCriticalSection(&section_);
  plat::LeaveCriticalSection(&section_);
  EXPECT_FALSE(otherTry()) << "still held once by its owner";
  plat::LeaveCriticalSection(&section_);
  EXPECT_TRUE(otherTry());
}

TEST_F(CriticalSectionTest, ExcludesOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  long counter = 0;  // a plain variable: only the section keeps the increments whole
  // Counts the threads between enter and leave. fetch_add returns the previous value, so anything
  // but 0 means another thread was already inside.
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        plat::EnterCriticalSection(&section_);
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
        plat::LeaveCriticalSection(&section_);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  // 4 threads of 20000 rounds make 80000; a lost increment would leave the total lower.
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST_F(CriticalSectionTest, AWaiterThatSleptIsLetInByTheLeave) {
  plat::EnterCriticalSection(&section_);
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    plat::EnterCriticalSection(&section_);
    // Set while the section is held, so a waiter let in too early is seen by the check made before
    // the leave.
    entered = true;
    plat::LeaveCriticalSection(&section_);
  });
  // Long enough for the waiter to stop spinning and sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(entered);
  plat::LeaveCriticalSection(&section_);
  waiter.join();  // hangs (and the suite's time-out fails it) if the leave wakes nobody
  EXPECT_TRUE(entered);
}

// Only the try has a result to check; the other calls pass by returning.
TEST(CriticalSection, NullIsIgnored) {
  plat::InitializeCriticalSection(nullptr);
  plat::EnterCriticalSection(nullptr);
  EXPECT_FALSE(plat::TryEnterCriticalSection(nullptr));
  plat::LeaveCriticalSection(nullptr);
  plat::DeleteCriticalSection(nullptr);
}

}  // namespace
