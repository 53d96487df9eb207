/*
 * Tests tMutex: the name length limit, null-argument errors, re-entry by the holder while other
 * threads see it busy, and the rules for destroying while held. They also test the thread helpers,
 * both the raw _startThread/_stopThread pair and gv::StartThread/StopThread with a time limit. A
 * thread that outlives StopThread's wait keeps what it captured alive until it ends.
 */
#include "gridvault/tMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/thread.h"
#include "tests/sim/wait_until.h"

namespace {

TEST(MutexTest, NameLengthLimit) {
  struct Case {
    size_t length;
    bool accepted;
  } cases[] = {{0, true}, {1, true}, {255, true}, {256, false}, {1000, false}};
  for (const Case& c : cases) {
    std::string name(c.length, 'm');
    tMutex* mutex = tMutex_Create(name.c_str());
    EXPECT_EQ(mutex != nullptr, c.accepted) << c.length;
    if (mutex != nullptr) {
      EXPECT_EQ(std::string(tMutex_Identifier(mutex)), name);
      EXPECT_EQ(tMutex_Destroy(&mutex), tErrNone);
      EXPECT_EQ(mutex, nullptr);
    }
  }
  // A null name is accepted as well.
  tMutex* unnamed = tMutex_Create(nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_STREQ(tMutex_Identifier(unnamed), "");
  tMutex_Destroy(&unnamed);
}

TEST(MutexTest, NullArgumentsGiveParam) {
  tMutex* none = nullptr;
  EXPECT_EQ(tMutex_Destroy(&none), tErrParam);
  EXPECT_EQ(tMutex_Destroy(nullptr), tErrParam);
  EXPECT_EQ(tMutex_Lock(nullptr), tErrParam);
  EXPECT_EQ(tMutex_TryLock(nullptr), tErrParam);
  EXPECT_EQ(tMutex_Unlock(nullptr), tErrParam);
}

TEST(MutexTest, ReentrantForTheHolderBusyForOthers) {
  tMutex* mutex = tMutex_Create("reentrant");
  ASSERT_EQ(tMutex_Lock(mutex), tErrNone);
  // The holder's TryLock adds a second level, so two unlocks are needed before other threads can
  // take it.
  EXPECT_EQ(tMutex_TryLock(mutex), tErrNone);  // the holder may enter again
  std::thread other([mutex] {
    EXPECT_EQ(tMutex_TryLock(mutex), tErrBusy);
    // A thread that does not hold the mutex gets tErrMode from Unlock, and the mutex stays held.
    EXPECT_EQ(tMutex_Unlock(mutex), tErrMode);  // not its lock to release
  });
  other.join();
  EXPECT_EQ(tMutex_Unlock(mutex), tErrNone);
  // After one of the two unlocks, the main thread still holds one level.
  std::thread stillHeld([mutex] { EXPECT_EQ(tMutex_TryLock(mutex), tErrBusy); });
  stillHeld.join();
  EXPECT_EQ(tMutex_Unlock(mutex), tErrNone);
  std::thread free([mutex] {
    EXPECT_EQ(tMutex_TryLock(mutex), tErrNone);
    EXPECT_EQ(tMutex_Unlock(mutex), tErrNone);
  });
  free.join();
  EXPECT_EQ(tMutex_Destroy(&mutex), tErrNone);
}

TEST(MutexTest, DestroyWhileAnotherThreadHoldsIsBusy) {
  tMutex* mutex = tMutex_Create("held");
  std::mutex m;
  std::condition_variable cv;
  // These flags are guarded by m. The handshake makes the main thread try the destroy only while
  // holder owns the mutex, and holder unlocks only after that try.
  bool locked = false, release = false;
  std::thread holder([&] {
    tMutex_Lock(mutex);
    {
      std::unique_lock<std::mutex> lock(m);
      locked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    tMutex_Unlock(mutex);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return locked; });
  }
  tMutex* copy = mutex;
  // Destroying through a copy keeps mutex for later use. On tErrBusy the copy is left unchanged.
  EXPECT_EQ(tMutex_Destroy(&copy), tErrBusy);
  EXPECT_EQ(copy, mutex);  // nothing destroyed, still usable
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
    cv.notify_all();
  }
  holder.join();
  EXPECT_EQ(tMutex_Lock(mutex), tErrNone);
  EXPECT_EQ(tMutex_Unlock(mutex), tErrNone);
  EXPECT_EQ(tMutex_Destroy(&mutex), tErrNone);
}

// The holding thread may destroy the mutex even with two levels locked.
TEST(MutexTest, HolderMayDestroyIt) {
  tMutex* mutex = tMutex_Create("self");
  tMutex_Lock(mutex);
  tMutex_Lock(mutex);
  EXPECT_EQ(tMutex_Destroy(&mutex), tErrNone);
  EXPECT_EQ(mutex, nullptr);
}

TEST(MutexTest, SerialisesWriters) {
  tMutex* mutex = tMutex_Create("counter");
  long counter = 0;  // guarded by mutex; TSan checks that it is
  std::thread threads[4];
  for (auto& t : threads) {
    t = std::thread([&] {
      for (int i = 0; i < 10000; ++i) {
        tMutex_Lock(mutex);
        ++counter;
        tMutex_Unlock(mutex);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads each add 10000, so no lost update leaves exactly 40000.
  EXPECT_EQ(counter, 40000);
  tMutex_Destroy(&mutex);
}

// The raw thread procedure takes the void* argument passed to _startThread and returns an unsigned
// result.
unsigned SetFlag(void* argument) {
  static_cast<std::atomic<int>*>(argument)->store(7);
  return 0;
}

TEST(ThreadTest, StartRunsProcedureAndStopJoins) {
  std::atomic<int> flag{0};
  tThreadRecord* record = _startThread(SetFlag, &flag);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(_stopThread(&record), tErrNone);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(flag.load(), 7);  // joined: the write is visible
  // A null procedure starts nothing and returns null.
  EXPECT_EQ(_startThread(nullptr, &flag), nullptr);
  // record was nulled by the earlier stop, and stopping a null record succeeds.
  EXPECT_EQ(_stopThread(&record), tErrNone);  // nothing to stop
}

TEST(ThreadTest, StopSeesCooperativeEnd) {
  // The flag is owned through a shared_ptr, so the thread's captured copy keeps it valid.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  tThreadRecord* record = gv::StartThread([stop] {
    while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0u;
  });
  ASSERT_NE(record, nullptr);
  stop->store(true);
  // StopThread returns true because the thread ends on its own within the limit once the flag is
  // set.
  EXPECT_TRUE(gv::StopThread(&record, 5000));
}

TEST(ThreadTest, GivenUpThreadKeepsItsStateAlive) {
  // The thread outlives the stop's wait; what it captured must stay valid.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int touched = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // watch reports when the last owner of Shared is gone, and after the reset below that owner is
  // only the thread's capture.
  std::weak_ptr<Shared> watch = shared;
  tThreadRecord* record = gv::StartThread([shared, finished] {
    std::unique_lock<std::mutex> lock(shared->m);
    shared->cv.wait(lock, [&] { return shared->release; });
    shared->touched = 1;
    finished->store(true);
    return 0u;
  });
  ASSERT_NE(record, nullptr);
  // The raw pointer lets the test release the thread after dropping its own reference. It stays
  // valid because the thread's capture still owns the object.
  Shared* raw = shared.get();
  shared.reset();
  // The thread is blocked on release, so the 20 limit runs out. StopThread returns false but still
  // nulls the record.
  EXPECT_FALSE(gv::StopThread(&record, 20));  // gave up, did not kill
  EXPECT_EQ(record, nullptr);
  EXPECT_FALSE(watch.expired());
  {
    std::lock_guard<std::mutex> lock(raw->m);
    raw->release = true;
    raw->cv.notify_all();
  }
  EXPECT_TRUE(gvsim::WaitUntil([&] { return finished->load(); }));
  // Once the thread finishes, its captured shared_ptr is destroyed and that was the last owner.
  EXPECT_TRUE(gvsim::WaitUntil([&] { return watch.expired(); }));
}

}  // namespace
