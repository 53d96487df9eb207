// Links at the edges of a connection and around application code: a TCP
// device that stalls and resets, a reset while a frame is half written, a
// pty whose other end is gone, filters that lock, throw or dawdle while
// callers wait, and filters that try to stop a link they are inside of.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/link_engine.h"
#include "common/link_registry.h"
#include "gridvault/tLink.h"
#include "tests/common/link_echo.h"
#include "tests/sim/device_sim.h"
#include "tests/sim/device_sim_transport.h"
#include "tests/sim/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using gvtest::Millis;
using gvtest::Put;
using gvsim::WaitUntil;
using gvsim::device::Bytes;
using gvsim::device::DeviceCore;

constexpr u8 kDevice = gvtest::kEchoDevice;
constexpr u8 kOld = 0x5A;  // first data byte of every packet put before a break

u8 FirstByteIs(const tPacket* packet, const void* ref) {
  return packet->address == kDevice && packet->length >= 1 &&
         packet->data[0] == *static_cast<const u8*>(ref);
}

// Splits bytes a device got into frames; false when a byte could start no
// frame or the last frame is cut.
bool SplitFrames(const Bytes& bytes, std::vector<Bytes>* frames) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] == 0 || at + 1 >= bytes.size() || bytes[at + 1] > 28) return false;
    const size_t end = at + 2 + bytes[at + 1];
    if (end > bytes.size()) return false;
    frames->emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end));
    at = end;
  }
  return true;
}

class LinkFaultsEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override { gv::SetLinkTimeDivisor(10); }
  void TearDown() override { gv::SetLinkTimeDivisor(1); }
};

// ---- A new connection starts clean.

struct BreakCase {
  const char* name;
  bool deviceResets;  // the device drops the stalled connection abortively
  bool hostResets;    // tLink_Reset right then
};

TEST_F(LinkFaultsEdgeTest, NewConnectionCarriesNothingFromBeforeTheBreak) {
  // The device stops reading while three threads put until the link refuses
  // them, so the host holds a frame it could only half write and a full
  // queue. Then the connection breaks. Whatever connection comes next starts
  // as a fresh one does, carries nothing put before the break, and answers
  // the requests put after it.
  const BreakCase cases[] = {
      {"device resets the stalled connection", true, false},
      {"device resets and the host resets the link at once", true, true},
      {"host resets the link while a frame is half written", false, true},
  };
  for (const BreakCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = std::make_shared<DeviceCore>(kDevice);
    gvsim::device::TcpDevice device(core);
    device.SetReceiveBuffer(4096);  // the host backs up soon once the device stops reading
    tLinkRef link = tLink_CreateTCPIP(0x5101, device.address(), device.port());
    ASSERT_NE(link, 0u);
    ASSERT_TRUE(gvtest::RoundTrip(link, 1, FirstByteIs));
    device.SetReadPaused(true);
    std::atomic<u32> refused{0};
    std::vector<std::thread> flood;
    for (u32 t = 0; t < 3; ++t) {
      flood.emplace_back([&, t] {
        // Frames of every length, so that the cut falls anywhere in one.
        for (u32 i = 0; refused.load() < 3; ++i) {
          Bytes data(3 + (i + t) % 26, kOld);
          if (Put(link, data) != tErrNone) ++refused;
        }
      });
    }
    for (std::thread& thread : flood) thread.join();
    if (c.deviceResets) device.ResetConnection();
    if (c.hostResets) EXPECT_EQ(tLink_Reset(link), tErrNone);
    device.SetReadPaused(false);
    // The link finds its device again and answers.
    ASSERT_TRUE(WaitUntil([&] { return device.accepted() >= 2; }, std::chrono::seconds(20)));
    bool answered = false;
    for (u8 tag = 0x30; tag < 0x50 && !answered; ++tag) {
      answered = WaitUntil([&] { return tLink_GetStatus(link) == linkStatusRunning; },
                           std::chrono::seconds(20)) &&
                 gvtest::RoundTrip(link, tag, FirstByteIs);
    }
    EXPECT_TRUE(answered);
    const u32 connections = device.accepted();
    EXPECT_EQ(tLink_Destroy(&link), tErrNone);
    for (u32 n = 1; n < connections; ++n) {
      SCOPED_TRACE("connection " + std::to_string(n));
      std::vector<Bytes> frames;
      EXPECT_TRUE(SplitFrames(device.ConnectionBytes(n), &frames));  // no cut frame's tail
      if (frames.empty()) continue;
      const Bytes& first = frames.front();
      EXPECT_TRUE(first[0] == 0xAF || first == Bytes({0xAD, 0x00}))
          << "starts with a frame to " << int(first[0]);
      for (const Bytes& frame : frames) {
        ASSERT_FALSE(frame[0] == kDevice && frame.size() > 2 && frame[2] == kOld)
            << "a packet put before the break";
      }
    }
  }
}

// ---- A transport known gone.

TEST_F(LinkFaultsEdgeTest, PutsFailAtOnceWhileThePortIsGone) {
  // A serial line whose other end closed for good (a pulled adapter) while
  // the link's writer had a full queue for it: once the link knows, what was
  // queued is dropped, and every put fails with the transport's error
  // instead of piling up (or waiting for room) for a line that can never
  // take it.
  gv::SetLinkTimeDivisor(1);  // production timing: the writes meet their deadlines
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::SerialDevice device(core);
  tLinkRef link = tLink_CreateSerial(0x5102, device.path().c_str(), 230400);
  ASSERT_NE(link, 0u);
  ASSERT_TRUE(gvtest::RoundTrip(link, 1, FirstByteIs));
  const u64 outbound = gv::RegistryLookupLink(link)->outboundQueue.load();
  device.SetReadPaused(true);  // the line backs up
  // Several threads, so that puts meet a write under way and queue.
  std::atomic<bool> full{false};
  std::vector<std::thread> flood;
  for (u32 t = 0; t < 3; ++t) {
    flood.emplace_back([&] {
      while (!full.load()) {
        if (Put(link, Bytes(28, kOld)) == tErrResource) full = true;
      }
    });
  }
  for (std::thread& thread : flood) thread.join();
  device.Hangup();
  ASSERT_TRUE(WaitUntil([&] { return tLink_GetStatus(link) == linkStatusIOError; },
                        std::chrono::seconds(10)));
  EXPECT_TRUE(WaitUntil([&] { return tPacketFifo_GetLength(outbound) == 0; },
                        std::chrono::seconds(10)));
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(Put(link, {kOld, 1, 2}), tErrIO) << i;
  EXPECT_EQ(tPacketFifo_GetLength(outbound), 0u);
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

// ---- Filters against waiting callers.

struct FilterCase {
  const char* name;
  enum Kind { kLocks, kThrows, kDawdles } kind;
  u32 waitMs;
  bool replyArrives;  // the caller gets its reply within its wait
};

struct FilterSide {
  FilterCase::Kind kind;
  std::mutex appMutex;  // the application's lock, held by the caller around its request
  std::atomic<u32> calls{0};
  std::atomic<bool> release{false};
};

u8 ApplicationFilter(const tPacket* packet, void* ref) {
  auto* side = static_cast<FilterSide*>(ref);
  if (packet->address != kDevice || packet->length < 1 || (packet->data[0] & 0xF0) != 0x70) return 0;
  ++side->calls;
  switch (side->kind) {
    case FilterCase::kLocks: {
      std::lock_guard<std::mutex> lock(side->appMutex);
      return 0;
    }
    case FilterCase::kThrows:
      throw std::runtime_error("filter failed");
    case FilterCase::kDawdles:
      WaitUntil([&] { return side->release.load(); }, std::chrono::seconds(30));
      return 0;
  }
  return 0;
}

TEST_F(LinkFaultsEdgeTest, WaitsEndInTimeWhateverUserFiltersDo) {
  const FilterCase cases[] = {
      {"a filter that takes the caller's lock", FilterCase::kLocks, 500, false},
      {"a filter that throws", FilterCase::kThrows, 5000, true},
      {"a filter that takes long", FilterCase::kDawdles, 100, false},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = std::make_shared<DeviceCore>(kDevice);
    gvsim::device::TcpDevice device(core);
    tLinkRef link = tLink_CreateTCPIP(0x5103, device.address(), device.port());
    ASSERT_NE(link, 0u);
    FilterSide side;
    side.kind = c.kind;
    u32 token = 0;
    ASSERT_EQ(tLink_AddUserPacketFilter(link, ApplicationFilter, &side, &token), tErrNone);
    // Twice: the reply may come before the caller waits, or while it waits.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      side.release = false;
      const u32 callsBefore = side.calls.load();
      tPacket* reply = nullptr;
      Clock::duration took{};
      {
        std::lock_guard<std::mutex> lock(side.appMutex);
        u8 tag = static_cast<u8>(0x70 + round);  // a late reply of another round never matches
        ASSERT_EQ(Put(link, {tag, 0x11, 0x22}), tErrNone);
        const Clock::time_point start = Clock::now();
        reply = tLink_AwaitFirst(link, FirstByteIs, &tag, c.waitMs);
        took = Clock::now() - start;
      }
      EXPECT_LT(Millis(took), c.waitMs + 1500);  // its deadline, not the filter's time
      EXPECT_EQ(reply != nullptr, c.replyArrives);
      tPacket_Destroy(&reply);
      side.release = true;
      // The filter saw the reply (on the link's thread, never the caller's).
      EXPECT_TRUE(WaitUntil([&] { return side.calls.load() > callsBefore; }));
    }
    // The link goes on working, with the filter and without it.
    EXPECT_TRUE(gvtest::RoundTrip(link, 0x10, FirstByteIs));
    EXPECT_EQ(tLink_RemoveUserPacketFilter(link, token), tErrNone);
    EXPECT_TRUE(gvtest::RoundTrip(link, 0x11, FirstByteIs));
    EXPECT_EQ(tLink_GetStatus(link), linkStatusRunning);
    EXPECT_EQ(tLink_Destroy(&link), tErrNone);
  }
}

TEST_F(LinkFaultsEdgeTest, FilterAddedWhileACallerReadsRunsOnTheLinksThread) {
  // A caller reads the stream itself while it waits; a user filter added
  // meanwhile does not wait for the caller's deadline, and never runs on
  // the caller's thread.
  auto core = std::make_shared<DeviceCore>(kDevice);
  core->SetHandler([](const Bytes&) { return std::vector<Bytes>{}; });  // no echoes
  gvsim::device::TcpDevice device(core);
  tLinkRef link = tLink_CreateTCPIP(0x5106, device.address(), device.port());
  ASSERT_NE(link, 0u);
  std::shared_ptr<gv::LinkRun> run;
  {
    std::shared_ptr<gv::LinkState> state = gv::RegistryLookupLink(link);
    std::lock_guard<std::mutex> guard(state->activeGuard);
    run = state->active;
  }
  ASSERT_TRUE(run);
  std::atomic<bool> returned{false};
  std::thread::id callerId;
  tPacket* got = nullptr;
  std::thread caller([&] {
    callerId = std::this_thread::get_id();
    u8 tag = 0x45;
    got = tLink_AwaitFirst(link, FirstByteIs, &tag, 60000);
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return run->roleBusy.load() && run->callers.load() == 1; }));
  struct Seen {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
  } seen;
  const tLinkUserFilter record = [](const tPacket*, void* ref) -> u8 {
    auto* s = static_cast<Seen*>(ref);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->threads.push_back(std::this_thread::get_id());
    return 0;
  };
  u32 token = 0;
  ASSERT_EQ(tLink_AddUserPacketFilter(link, record, &seen, &token), tErrNone);
  EXPECT_FALSE(returned.load());  // the add did not wait for the caller's deadline
  core->Send({kDevice, 1, 0x45});
  caller.join();
  ASSERT_NE(got, nullptr);
  tPacket_Destroy(&got);
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_EQ(seen.threads.size(), 1u);
    EXPECT_NE(seen.threads[0], callerId);
  }
  EXPECT_EQ(tLink_RemoveUserPacketFilter(link, token), tErrNone);
  EXPECT_EQ(tLink_Destroy(&link), tErrNone);
}

// ---- Filters that would stop a link they are inside of.

struct StopFromInside {
  tLinkRef target = 0;
  std::atomic<bool> ran{false};
  tErr destroyed = tErrUnknown;
  tErr reset = tErrUnknown;
  tLinkRef idAfter = 0;
};

u8 MatchThatStopsItsLink(const tPacket* packet, const void* ref) {
  auto* s = static_cast<StopFromInside*>(const_cast<void*>(ref));
  if (packet->address != kDevice || packet->length < 1 || packet->data[0] != 0x66) return 0;
  if (!s->ran.load()) {
    s->reset = tLink_Reset(s->target);
    tLinkRef copy = s->target;
    s->destroyed = tLink_Destroy(&copy);
    s->idAfter = copy;
    s->ran = true;
  }
  return 1;
}

struct WaitFromFilter {
  tLinkRef other = 0;
  StopFromInside* inside = nullptr;
  std::atomic<bool> done{false};
  tPacket* got = nullptr;
};

// A user filter of one link that waits on another link with a packet
// filter that tries to stop that other link.
u8 FilterThatWaitsOnAnotherLink(const tPacket* packet, void* ref) {
  auto* w = static_cast<WaitFromFilter*>(ref);
  if (packet->length < 1 || packet->data[0] != 0x55 || w->done.load()) return 0;
  w->got = tLink_AwaitFirst(w->other, MatchThatStopsItsLink, w->inside, 5000);
  w->done = true;
  return 1;
}

TEST_F(LinkFaultsEdgeTest, FilterCannotStopALinkItsThreadIsInside) {
  auto core = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice deviceA(core);
  auto coreB = std::make_shared<DeviceCore>(kDevice);
  gvsim::device::TcpDevice deviceB(coreB);
  tLinkRef linkA = tLink_CreateTCPIP(0x5104, deviceA.address(), deviceA.port());
  tLinkRef linkB = tLink_CreateTCPIP(0x5105, deviceB.address(), deviceB.port());
  ASSERT_NE(linkA, 0u);
  ASSERT_NE(linkB, 0u);
  for (const bool fromUserFilter : {false, true}) {
    SCOPED_TRACE(fromUserFilter ? "a user filter's wait on another link" : "a caller's wait");
    StopFromInside inside;
    inside.target = linkB;
    tPacket* got = nullptr;
    if (!fromUserFilter) {
      std::thread caller([&] { got = tLink_AwaitFirst(linkB, MatchThatStopsItsLink, &inside, 5000); });
      ASSERT_EQ(Put(linkB, {0x66, 1, 2}), tErrNone);  // echoed while the caller waits
      caller.join();
    } else {
      WaitFromFilter w;
      w.other = linkB;
      w.inside = &inside;
      u32 token = 0;
      ASSERT_EQ(tLink_AddUserPacketFilter(linkA, FilterThatWaitsOnAnotherLink, &w, &token),
                tErrNone);
      ASSERT_EQ(Put(linkB, {0x66, 1, 2}), tErrNone);  // queued on B before A's filter waits
      ASSERT_TRUE(WaitUntil([&] { return tPacketFifo_GetLength(gv::RegistryLookupLink(linkB)->inboundQueue.load()) == 1; }));
      ASSERT_EQ(Put(linkA, {0x55, 1, 2}), tErrNone);
      ASSERT_TRUE(WaitUntil([&] { return w.done.load(); }));
      got = w.got;
      EXPECT_EQ(tLink_RemoveUserPacketFilter(linkA, token), tErrNone);
    }
    ASSERT_TRUE(inside.ran.load());
    EXPECT_NE(got, nullptr);
    tPacket_Destroy(&got);
    EXPECT_EQ(inside.reset, tErrMode);
    EXPECT_EQ(inside.destroyed, tErrMode);
    EXPECT_EQ(inside.idAfter, linkB);  // the caller keeps its id
    EXPECT_EQ(tLink_GetStatus(linkB), linkStatusRunning);
    EXPECT_TRUE(gvtest::RoundTrip(linkB, 5, FirstByteIs));
  }
  EXPECT_EQ(tLink_Destroy(&linkA), tErrNone);
  EXPECT_EQ(tLink_Destroy(&linkB), tErrNone);
}

}  // namespace
