// Packets: what the creators put in them, that they come out unlocked, the extra block
// copied, refusals that leave the out-parameter alone, release of everything a packet
// owns, and every allocation failing in turn.
#include <functional>

#include "command/packets.h"
#include "command_support.h"
#include "platform/platform.h"

namespace vinet::test {
namespace {

namespace plat = vinet::plat;

// The record is a copy, but its pointers still lead to memory the packet owns, so use them before
// V_InetFreePacket. If the packet cannot be read, the test is marked failed and a zeroed record
// comes back.
VINET_PACKET_RECORD Read(VINET_PACKET packet) {
  VINET_PACKET_RECORD record{};
  EXPECT_TRUE(command::ReadPacket(packet, &record));
  return record;
}

// Takes the length from extraSize and not from a terminator, so zero bytes would be kept.
std::string Extra(const VINET_PACKET_RECORD& r) {
  return r.extra ? std::string(static_cast<const char*>(r.extra), r.extraSize) : std::string();
}

// The low byte of the global flags is the lock count.
unsigned LockCount(VINET_PACKET packet) { return plat::GlobalFlags(packet) & 0xff; }

TEST(Packet, CreatorsFillTheFourFields) {
  const char xyz[] = "xyz";
  // An extra block needs both a size and bytes; with one of them missing the packet has none, and
  // its size reads 0 even when 5 was asked for.
  const struct {
    const char* name;
    std::function<std::int32_t(VINET_PACKET*)> create;
    std::vector<Value> values;
    std::string extra;
  } cases[] = {
      {"no format, no extra", [](VINET_PACKET* p) { return V_InetCreatePacket(p, 0, nullptr, nullptr); }, {}, ""},
      {"empty format", [](VINET_PACKET* p) { return V_InetCreatePacket(p, 0, nullptr, ""); }, {}, ""},
      {"size without bytes", [](VINET_PACKET* p) { return V_InetCreatePacket(p, 5, nullptr, nullptr); }, {}, ""},
      {"bytes without size", [&](VINET_PACKET* p) { return V_InetCreatePacket(p, 0, xyz, nullptr); }, {}, ""},
      {"extra block", [&](VINET_PACKET* p) { return V_InetCreatePacket(p, 3, xyz, nullptr); }, {}, "xyz"},
      {"format and extra", [&](VINET_PACKET* p) {
         // Text goes through the variadic call as a pointer to UTF-16. Size 2 takes just "xy" out
         // of "xyz".
         return V_InetCreatePacket(p, 2, xyz, "%s%ud", static_cast<const void*>(u"AB"), 9u);
       }, {Text(u"AB"), Int(INET_PARAM_UINT, 9)}, "xy"},
      {"from no records", [](VINET_PACKET* p) { return V_InetCreatePacketFromParams(p, 0, nullptr, 0, nullptr); }, {}, ""},
      {"from records", [&](VINET_PACKET* p) {
         // The value field holds an address for data types and the number itself for the others.
         // 0x8001 has its top 16-bit bit set and must come back without sign extension.
         const VINET_PARAMETER source[] = {{INET_PARAM_BUFFER, 2, reinterpret_cast<std::uintptr_t>(xyz)},
                                           {INET_PARAM_SHORT, 0, 0x8001}};
         return V_InetCreatePacketFromParams(p, 1, xyz + 2, 2, source);
       }, {Data(INET_PARAM_BUFFER, "xy"), Int(INET_PARAM_SHORT, 0x8001)}, "z"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LeakCheck leaks;
    VINET_PACKET packet = nullptr;
    ASSERT_EQ(tc.create(&packet), INET_SUCCESS);
    // Checked before Read, which locks the packet itself and could hide a lock left by the
    // creator.
    EXPECT_EQ(LockCount(packet), 0u) << "handed out unlocked";
    const VINET_PACKET_RECORD r = Read(packet);
    EXPECT_EQ(LockCount(packet), 0u) << "one lock and one unlock leave it unlocked";
    EXPECT_EQ(r.parameterCount, static_cast<std::int32_t>(tc.values.size()));
    EXPECT_EQ(Values(r.parameters, r.parameterCount), tc.values);
    // A count of 0 is not enough: the list pointer must be null as well.
    if (tc.values.empty()) {
      EXPECT_EQ(r.parameters, nullptr);
    }
    EXPECT_EQ(Extra(r), tc.extra);
    EXPECT_EQ(r.extraSize, tc.extra.size());
    if (tc.extra.empty()) {
      EXPECT_EQ(r.extra, nullptr);
    }
    V_InetFreePacket(packet);
    EXPECT_EQ(plat::GlobalLock(packet), nullptr) << "the global block is released";
  }
}

TEST(Packet, TheExtraBlockIsCopied) {
  LeakCheck leaks;
  std::string bytes = "abcd";
  VINET_PACKET packet = nullptr;
  ASSERT_EQ(V_InetCreatePacket(&packet, 4, bytes.data(), nullptr), INET_SUCCESS);
  // The new text has the same length, so a packet that had kept the caller's address would now
  // read WXYZ.
  bytes = "WXYZ";
  EXPECT_EQ(Extra(Read(packet)), "abcd");
  V_InetFreePacket(packet);
}

TEST(Packet, RefusalsLeaveTheOutParameterAlone) {
  LeakCheck leaks;
  // The variable's own address is a mark that no creator could hand out, so any write to it shows.
  VINET_PACKET packet = &packet;
  // The extra block is valid here; the bad format alone must refuse the whole packet.
  EXPECT_EQ(V_InetCreatePacket(&packet, 3, "abc", "%q", 1), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(packet, &packet);
  EXPECT_EQ(V_InetCreatePacket(&packet, 0, nullptr, "%bs", "x"), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetCreatePacketFromParams(&packet, 0, nullptr, -1, nullptr), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(packet, &packet);
  EXPECT_EQ(V_InetCreatePacket(nullptr, 0, nullptr, nullptr), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetCreatePacketFromParams(nullptr, 0, nullptr, 0, nullptr), INET_ERR_INVALID_PARAMETER);
}

// The null handle and the second release must both return quietly.
TEST(Packet, FreeIgnoresHandlesThatCannotBeLocked) {
  LeakCheck leaks;
  V_InetFreePacket(nullptr);
  VINET_PACKET packet = nullptr;
  ASSERT_EQ(V_InetCreatePacket(&packet, 0, nullptr, "%d", 1), INET_SUCCESS);
  V_InetFreePacket(packet);
  V_InetFreePacket(packet);  // already released
}

// Every allocation of a creator fails in turn: -1, nothing left, out-parameter as it was.
void FaultLoop(const std::function<std::int32_t(VINET_PACKET*)>& create, int allocations) {
  // failAt is the number of allocations let through before one fails. The first success therefore
  // comes when failAt equals the number the creator makes, which is checked against the expected
  // count.
  for (int failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    LeakCheck leaks;
    VINET_PACKET packet = &packet;
    command::testing::FailAllocationsAfter(failAt);
    const std::int32_t r = create(&packet);
    // Switched off before the checks, so that they and the release below run with a working
    // allocator.
    command::testing::FailAllocationsAfter(-1);
    if (r == INET_SUCCESS) {
      EXPECT_EQ(failAt, allocations);
      V_InetFreePacket(packet);
      return;
    }
    EXPECT_EQ(r, INET_ERR_NO_MEMORY);
    EXPECT_EQ(packet, &packet);
    EXPECT_TRUE(leaks.Clean());
    // Ends the loop if the creator never succeeds.
    ASSERT_LT(failAt, 100);
  }
}

TEST(Packet, EachFailedAllocationLeavesNothingBehind) {
  // List, string, buffer, packet block, extra block.
  FaultLoop([](VINET_PACKET* p) {
    // The integer lives in its record and needs no block of its own, so the three conversions cost
    // a list and two data blocks.
    return V_InetCreatePacket(p, 2, "ex", "%s%ud%bs", static_cast<const void*>(u"s"), 3u,
                              static_cast<const void*>("abc"));
  }, 5);
  // List, string, packet block and extra block make 4. The string's size of 4 is in bytes: one
  // character and the terminator, two bytes each.
  const VINET_PARAMETER source[] = {{INET_PARAM_STRING, 4, reinterpret_cast<std::uintptr_t>(u"a")},
                                    {INET_PARAM_INT, 0, 1}};
  FaultLoop([&](VINET_PACKET* p) { return V_InetCreatePacketFromParams(p, 1, "e", 2, source); }, 4);
}

}  // namespace
}  // namespace vinet::test
