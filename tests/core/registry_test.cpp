// The table of Connections: creation order, duplicates, removal, allocation failures,
// lifetime of a removed Connection that is still held, and the not-found results of
// every exported operation.
#include "core/library_fixture.h"
#include "core/registry.h"
#include "toolkit/kernel.h"
#include "transport/send_queue.h"

namespace vinet::test {
namespace {

using RegistryTest = LibraryTest;

// Handles that are no sockets: the table never calls the socket layer with them.
constexpr plat::SOCKET kA = 1001, kB = 1002, kC = 1003;

std::vector<Connection*> Order() {
  std::vector<Connection*> order;
  for (auto& ref : SnapshotConnections()) order.push_back(ref.get());
  return order;
}

TEST_F(RegistryTest, KeepsCreationOrderAndFindsTheOldestOfDuplicates) {
  EXPECT_FALSE(FindConnection(kA));
  EXPECT_EQ(DestroyConnection(kA), 0);

  Connection* a = CreateConnection(kA, nullptr, nullptr).get();
  Connection* b = CreateConnection(kB, nullptr, nullptr).get();
  Connection* a2 = CreateConnection(kA, nullptr, nullptr).get();
  Connection* c = CreateConnection(kC, nullptr, nullptr).get();
  ASSERT_TRUE(a && b && a2 && c);
  EXPECT_EQ(FindConnection(kA).get(), a);
  EXPECT_EQ(FindConnection(kA)->autoProcess.load(), 1);

  EXPECT_EQ(DestroyConnection(kB), 1);  // from the middle
  EXPECT_EQ(Order(), (std::vector<Connection*>{a, a2, c}));
  EXPECT_EQ(DestroyConnection(kA), 1);  // the older one goes first
  EXPECT_EQ(FindConnection(kA).get(), a2);
  EXPECT_EQ(DestroyConnection(kA), 1);
  EXPECT_EQ(DestroyConnection(kC), 1);
  EXPECT_EQ(ConnectionCount(), 0);
  EXPECT_EQ(DestroyConnection(kC), 0);

  // An emptied table allocates a new block for the next Connection.
  ASSERT_TRUE(CreateConnection(kB, nullptr, nullptr));
  EXPECT_EQ(ConnectionCount(), 1);
}

TEST_F(RegistryTest, AFailedAllocationLeavesTheTableAsItWas) {
  struct Case {
    int registered;  // Connections already in the table
    int successes;   // allocations that succeed before the failing one
  };
  for (const Case& k : {Case{0, 0}, Case{0, 1}, Case{2, 0}, Case{2, 1}}) {
    SCOPED_TRACE(testing::Message() << "registered " << k.registered << ", successes " << k.successes);
    for (int i = 0; i < k.registered; ++i) ASSERT_TRUE(CreateConnection(kA + i, nullptr, nullptr));
    const std::vector<Connection*> before = Order();
    const long blocks = kernel::testing::OutstandingBlocks();
    kernel::testing::FailAllocationsAfter(k.successes);
    EXPECT_FALSE(CreateConnection(kC, nullptr, nullptr));
    kernel::testing::FailAllocationsAfter(-1);
    EXPECT_EQ(Order(), before);
    EXPECT_EQ(kernel::testing::OutstandingBlocks(), blocks);
    for (int i = 0; i < k.registered; ++i) EXPECT_EQ(DestroyConnection(kA + i), 1);
  }
}

TEST_F(RegistryTest, ARemovedConnectionLivesOnWhileHeldAndThenReleasesWhatItOwns) {
  EventLog log;
  ASSERT_TRUE(CreateConnection(kB, nullptr, nullptr));  // keeps the table's block in use
  ConnectionRef held = CreateConnection(kA, &EventLog::Callback, log.userData());
  ASSERT_TRUE(held);
  for (std::uint32_t n : {5u, 0u, 300u})  // an empty run has an entry too
    ASSERT_EQ(QueueRun(*held, reinterpret_cast<const std::uint8_t*>(std::string(n, 'q').data()), n,
                       PART_BODY, 0),
              INET_SUCCESS);
  const long blocks = kernel::testing::OutstandingBlocks();

  EXPECT_EQ(DestroyConnection(kA), 1);
  EXPECT_FALSE(FindConnection(kA));
  // Still usable by its holder, but no work starts on it.
  EXPECT_EQ(held->socket, kA);
  std::uint32_t n = 3;
  EXPECT_EQ(SendOrQueue(*held, "abc", &n, PART_LAST, 3), INET_FAILURE);
  EXPECT_EQ(kernel::testing::OutstandingBlocks(), blocks);

  held.reset();  // the last holder: record, entries and data blocks go, without events
  EXPECT_LT(kernel::testing::OutstandingBlocks(), blocks);
  EXPECT_TRUE(log.events.empty());
}

void VINET_CALL NoCallback(VINET_SOCKET, int32_t, int32_t, void*, int32_t, void*) {}

TEST_F(RegistryTest, EveryOperationOnASocketWithoutConnectionGivesItsNotFoundResult) {
  // A real socket, so that the socket calls succeed and only the lookup fails.
  const plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  ASSERT_NE(s, plat::INVALID_SOCKET);
  VINET_INET_CALLBACK cb = &NoCallback;
  void* ud = &cb;
  int32_t size = 77;
  VINET_SOCKET out = 99;
  struct Case {
    const char* name;
    std::function<int32_t()> call;
    int32_t expected;
  };
  const Case cases[] = {
      {"SetCallback", [&] { return V_InetSetCallback(s, &NoCallback, nullptr); }, INET_ERR_INVALID_PARAMETER},
      {"GetCallback", [&] { return V_InetGetCallback(s, &cb, &ud); }, INET_ERR_INVALID_PARAMETER},
      {"SetCommandCallback", [&] { return V_InetSetCommandCallback(s, nullptr, nullptr); }, INET_ERR_INVALID_PARAMETER},
      {"SetResponseCallback", [&] { return V_InetSetResponseCallback(s, nullptr, nullptr); }, INET_ERR_INVALID_PARAMETER},
      {"AutoProcess", [&] { return V_InetAutoProcess(s, 0); }, INET_ERR_INVALID_PARAMETER},
      {"GetQueueSize", [&] { return V_InetGetQueueSize(s, &size); }, INET_ERR_INVALID_PARAMETER},
      {"ClearQueue", [&] { return V_InetClearQueue(s); }, INET_ERR_INVALID_PARAMETER},
      {"DetachFromSocket", [&] { return V_InetDetachFromSocket(s, 1, &out); }, INET_SUCCESS},
      {"CloseSockets", [&] { return V_InetCloseSockets(&NoCallback, nullptr, 0); }, INET_SUCCESS},
      {"Close", [&] { return V_InetClose(kB, 0); }, INET_ERR_INVALID_PARAMETER},  // no socket at all
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_EQ(cb, &NoCallback);
  EXPECT_EQ(ud, &cb);
  EXPECT_EQ(size, 77);
  EXPECT_EQ(out, 99u);
  plat::closesocket(s);
}

TEST_F(RegistryTest, NullOutParametersThatMustBeGivenAreRefused) {
  ASSERT_TRUE(CreateConnection(kA, nullptr, nullptr));
  EXPECT_EQ(V_InetGetQueueSize(kA, nullptr), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetGetCallback(kA, nullptr, nullptr), INET_SUCCESS);  // both optional
  EXPECT_EQ(V_InetConnect("127.0.0.1", 1, nullptr, nullptr, nullptr), INET_ERR_INVALID_PARAMETER);
  VINET_SOCKET out = 0;
  EXPECT_EQ(V_InetConnect(nullptr, 1, &out, nullptr, nullptr), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetServerInit(0, nullptr, nullptr, nullptr), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetAcceptConnect(kA, nullptr, nullptr, nullptr), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetGetHostName(kA, nullptr, INET_HOST_ADDRESS, nullptr), INET_ERR_INVALID_PARAMETER);
  char buffer[4];
  int32_t negative = -1;
  EXPECT_EQ(V_InetGetHostName(kA, buffer, INET_HOST_ADDRESS, &negative), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ConnectionCount(), 1);
}

// Many Connections, with handles as both platforms give them out (small numbers, and
// multiples of 4), removed in a scrambled order: after each removal every Connection
// still registered is found, and only those.
TEST_F(RegistryTest, FindsEveryConnectionThroughGrowthAndRemovals) {
  constexpr int kCount = 3000;
  std::vector<plat::SOCKET> handles;
  for (int i = 0; i < kCount; ++i)
    handles.push_back(i % 2 ? 5000 + static_cast<plat::SOCKET>(i) : 4 * static_cast<plat::SOCKET>(i) + 100000);
  std::vector<Connection*> made;
  for (plat::SOCKET h : handles) made.push_back(CreateConnection(h, nullptr, nullptr).get());
  std::vector<bool> live(kCount, true);
  for (int step = 0; step < kCount; ++step) {
    const int victim = static_cast<int>((static_cast<long long>(step) * 7919) % kCount);
    ASSERT_EQ(DestroyConnection(handles[victim]), 1);
    live[victim] = false;
    if (step % 97 != 0 && step != kCount - 1) continue;
    for (int i = 0; i < kCount; ++i)
      ASSERT_EQ(FindConnection(handles[i]).get(), live[i] ? made[i] : nullptr) << "step " << step;
  }
  EXPECT_EQ(ConnectionCount(), 0);
}

}  // namespace
}  // namespace vinet::test
