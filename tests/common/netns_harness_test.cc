// The test harness's network namespaces: made and removed by their owner,
// left-overs of a process that is gone swept away, and work run inside sees
// only the namespace's own interfaces.
#include "tests/sim/netns.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gridvault/tDiscovery.h"

namespace {

using gvsim::netns::Namespace;
using gvsim::netns::NamespaceExists;
using gvsim::netns::VethPair;

TEST(NetnsHarnessTest, RemovedWithItsOwner) {
  std::string name;
  {
    Namespace ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    name = ns.name();
    EXPECT_NE(std::string::npos, name.find(std::to_string(::getpid())));
    EXPECT_TRUE(NamespaceExists(name));
  }
  EXPECT_FALSE(NamespaceExists(name));
}

TEST(NetnsHarnessTest, LeftOversOfAProcessThatIsGoneAreSwept) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
  const std::string stale = "gvt" + std::to_string(child) + "n0";
  const std::string mine = "gvt" + std::to_string(::getpid()) + "n999";
  ASSERT_EQ(0, std::system(("ip netns add " + stale + " && ip netns add " + mine).c_str()));
  gvsim::netns::SweepStaleNamespaces();
  EXPECT_FALSE(NamespaceExists(stale));
  EXPECT_TRUE(NamespaceExists(mine));  // its owner is alive
  std::system(("ip netns del " + mine + " 2>/dev/null; ip netns del " + stale + " 2>/dev/null").c_str());
}

TEST(NetnsHarnessTest, WorkInsideSeesOnlyTheNamespacesLinks) {
  VethPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  u32 a[8] = {};
  u32 b[8] = {};
  u32 count_a = 0;
  u32 count_b = 0;
  ASSERT_TRUE(net.a().Run([&] { count_a = tDiscovery_GetIPv4Interfaces(a, 8); }));
  ASSERT_TRUE(net.b().Run([&] { count_b = tDiscovery_GetIPv4Interfaces(b, 8); }));
  ASSERT_EQ(1u, count_a);
  EXPECT_EQ(VethPair::AddressA(), a[0]);
  ASSERT_EQ(1u, count_b);
  EXPECT_EQ(VethPair::AddressB(), b[0]);
}

}  // namespace
