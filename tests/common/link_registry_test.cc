/*
 * Tests the link registry's claim, publish, release and lookup calls. A claim either creates a
 * pending entry, shares an already published entry whose whole key matches, or is refused when
 * asked to refuse an entry that has a server. Only the creating claim publishes or abandons the
 * entry. Claims of the same key made while it is pending block until that happens. Each claim adds
 * a use, each release drops one, and the last release extracts the entry. Helpers build keys and
 * claim and publish in one step, and every test releases what it claimed.
 */
#include "common/link_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/link_engine.h"

namespace {

using gv::LinkClaim;
using gv::LinkKey;
using gv::ReleaseResult;

// Fields that a test does not pass stay zero or empty, so two keys differ only where a case sets
// them.
LinkKey Key(u32 type, u32 serial, u32 address = 0, u32 port = 0, const char* portName = "") {
  LinkKey key;
  key.linkType = type;
  key.ident0 = serial;
  key.ident1 = address;
  key.ident2 = port;
  key.portName = portName;
  return key;
}

// Claims a key and publishes a new entry at once.
u32 ClaimPublished(const LinkKey& key, bool* created = nullptr) {
  LinkClaim claim = gv::RegistryClaim(key, true, true);
  // A claim with no item, as when it is refused, gives id 0.
  if (!claim.item) return 0;
  // Only the creating claim publishes, because a sharing claim already got a published entry. A
  // pending entry left unpublished would make later claims of the same key wait, as the concurrent
  // test shows.
  if (claim.created) gv::RegistryPublish(claim.item);
  if (created != nullptr) *created = claim.created;
  return claim.item->id;
}

void ReleaseAll(u32 id) {
  std::shared_ptr<gv::DeviceItem> item;
  // Each release drops one use. The loop ends at kExtracted or kMissing, so an entry claimed n
  // times is gone after n calls.
  while (gv::RegistryRelease(id, &item) == ReleaseResult::kStillUsed) {
  }
}

// Ids come from one counter that only rises, so a destroyed entry's id is not handed out again
// even though the key of the next claim differs.
TEST(LinkRegistryTest, IdsCountUpAndAreNeverReused) {
  const u32 a = ClaimPublished(Key(1, 0x10));
  ReleaseAll(a);
  const u32 b = ClaimPublished(Key(3, 0x10));
  // Type 0 with an all-ones serial still takes the next id, because the key plays no part in
  // numbering.
  const u32 c = ClaimPublished(Key(0, 0xFFFFFFFF));
  EXPECT_NE(a, 0u);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
  EXPECT_EQ(gv::RegistryLookupEntry(a), nullptr);  // destroyed: gone
  EXPECT_EQ(gv::RegistryLookupLink(b)->id, b);     // the state carries the id
  ReleaseAll(b);
  ReleaseAll(c);
}

struct ShareCase {
  const char* name;
  LinkKey first;
  LinkKey second;
  bool shared;
};

TEST(LinkRegistryTest, SharingNeedsTheWholeIdentity) {
  // Only the shared cases match on every identity field. Changing the type, serial, address, port
  // or port name alone is enough to get a separate entry.
  const ShareCase cases[] = {
      {"usb same serial", Key(1, 5), Key(1, 5), true},
      {"usb other serial", Key(1, 5), Key(1, 6), false},
      {"usb vs serial type", Key(1, 5), Key(3, 5), false},
      {"tcp all equal", Key(2, 5, 0x0100007F, 80), Key(2, 5, 0x0100007F, 80), true},
      {"tcp other address", Key(2, 5, 0x0100007F, 80), Key(2, 5, 0x0200007F, 80), false},
      {"tcp other port", Key(2, 5, 0x0100007F, 80), Key(2, 5, 0x0100007F, 81), false},
      {"serial same port", Key(3, 5, 0, 0, "/dev/ttyS0"), Key(3, 5, 0, 0, "/dev/ttyS0"), true},
      {"serial other port", Key(3, 5, 0, 0, "/dev/ttyS0"), Key(3, 5, 0, 0, "/dev/ttyS1"), false},
  };
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    const u32 first = ClaimPublished(c.first);
    bool created = false;
    const u32 second = ClaimPublished(c.second, &created);
    EXPECT_EQ(second == first, c.shared);
    EXPECT_EQ(created, !c.shared);
    // Both claims count as uses of a shared entry, so its count is 2.
    EXPECT_EQ(gv::RegistryUseCount(first), c.shared ? 2 : 1);
    // When the entry is shared, first and second are the same id, so this one ReleaseAll removes
    // both uses.
    ReleaseAll(first);
    if (!c.shared) ReleaseAll(second);
  }
}

TEST(LinkRegistryTest, ReleaseCountsDownThenExtracts) {
  const u32 id = ClaimPublished(Key(1, 0x20));
  ASSERT_EQ(ClaimPublished(Key(1, 0x20)), id);
  std::shared_ptr<gv::DeviceItem> item;
  // With two uses, the first release only counts down and hands back no item.
  EXPECT_EQ(gv::RegistryRelease(id, &item), ReleaseResult::kStillUsed);
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(gv::RegistryRelease(id, &item), ReleaseResult::kExtracted);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->id, id);
  // After extraction the id is unknown, and the lookup by serial 0x20 and type 1 finds nothing.
  EXPECT_EQ(gv::RegistryRelease(id, &item), ReleaseResult::kMissing);
  EXPECT_EQ(gv::RegistryLookupBySerial(0x20, 1), nullptr);
}

TEST(LinkRegistryTest, ServedEntryIsRefusedOnlyWhenAsked) {
  const u32 id = ClaimPublished(Key(1, 0x30));
  // Any non-null server pointer marks the entry as served here.
  ASSERT_TRUE(gv::RegistrySetServer(id, reinterpret_cast<tServer*>(0x1), nullptr));
  // With the last argument true, a served entry is refused and no item is returned.
  LinkClaim refused = gv::RegistryClaim(Key(1, 0x30), true, true);
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(refused.item, nullptr);
  // With the last argument false, the same served entry is shared and its use count goes to 2.
  LinkClaim shared = gv::RegistryClaim(Key(1, 0x30), true, false);
  EXPECT_EQ(shared.item->id, id);
  EXPECT_EQ(gv::RegistryUseCount(id), 2);
  gv::RegistrySetServer(id, nullptr, nullptr);
  ReleaseAll(id);
}

TEST(LinkRegistryTest, LookupsByIdentityFindNewestPublished) {
  // The two keys differ only in ident2. The address lookup tells them apart by that value, while
  // the serial lookup for type 4 returns the newer one.
  const u32 older = ClaimPublished(Key(4, 0x0100007F, 9000, 0));
  const u32 newer = ClaimPublished(Key(4, 0x0100007F, 9000, 1));
  EXPECT_EQ(gv::RegistryLookupByAddress(0x0100007F, 9000, 0)->id, older);
  EXPECT_EQ(gv::RegistryLookupByAddress(0x0100007F, 9000, 1)->id, newer);
  EXPECT_EQ(gv::RegistryLookupBySerial(0x0100007F, 4)->id, newer);
  const u32 count = gv::RegistryClientCount();
  // RegistryNextClientCount returns the count as it was and then raises it by one.
  EXPECT_EQ(gv::RegistryNextClientCount(), count);
  EXPECT_EQ(gv::RegistryClientCount(), count + 1);
  ReleaseAll(older);
  ReleaseAll(newer);
}

TEST(LinkRegistryTest, ConcurrentRequestsForOneDeviceMakeOneEntry) {
  constexpr int kThreads = 8;
  std::atomic<int> created{0};
  std::vector<u32> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Eight threads claim one key. The first creates a pending entry, and the rest block until it
    // is published and then share it.
    threads.emplace_back([&, t] {
      LinkClaim claim = gv::RegistryClaim(Key(1, 0x40), true, true);
      ASSERT_TRUE(claim.item);
      if (claim.created) {
        ++created;
        // Keeping the entry pending for a while lets the other threads arrive while it is
        // unpublished.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // building takes a while
        gv::RegistryPublish(claim.item);
      }
      // Each thread writes only its own slot, and join makes the writes visible to the checks
      // below.
      ids[t] = claim.item->id;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(std::set<u32>(ids.begin(), ids.end()).size(), 1u);
  // Every thread's claim counted as a use, so the count equals kThreads.
  EXPECT_EQ(gv::RegistryUseCount(ids[0]), kThreads);
  ReleaseAll(ids[0]);
}

TEST(LinkRegistryTest, AbandonedEntryLetsTheWaiterBuildItsOwn) {
  LinkClaim first = gv::RegistryClaim(Key(2, 0x50, 1, 2), true, true);
  ASSERT_TRUE(first.created);
  // A pending entry is neither released nor found by the identity lookups.
  std::shared_ptr<gv::DeviceItem> none;
  EXPECT_EQ(gv::RegistryRelease(first.item->id, &none), ReleaseResult::kMissing);
  EXPECT_EQ(gv::RegistryLookupBySerial(0x50, 2), nullptr);
  LinkClaim second;
  std::thread waiter([&] { second = gv::RegistryClaim(Key(2, 0x50, 1, 2), true, true); });
  // The sleep gives the waiter time to block on the pending entry before it is abandoned.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Abandoning the pending entry wakes the waiter. The waiter then creates its own entry with a
  // new id instead of sharing this one.
  gv::RegistryAbandon(first.item);
  waiter.join();
  ASSERT_TRUE(second.item);
  EXPECT_TRUE(second.created);
  EXPECT_NE(second.item->id, first.item->id);
  gv::RegistryPublish(second.item);
  ReleaseAll(second.item->id);
}

TEST(LinkRegistryTest, HolderKeepsStateAliveAfterExtraction) {
  const u32 id = ClaimPublished(Key(1, 0x60));
  // The lookup hands out shared ownership of the state.
  std::shared_ptr<gv::LinkState> held = gv::RegistryLookupLink(id);
  std::weak_ptr<gv::LinkState> watch = held;
  // Extraction removes the registry's reference but not the holder's, so the state lives until
  // held is reset.
  ReleaseAll(id);
  EXPECT_EQ(gv::RegistryLookupLink(id), nullptr);
  EXPECT_FALSE(watch.expired());  // still valid for whoever looked it up
  held.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
