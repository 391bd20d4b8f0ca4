// The peer's host name and address.
#include <cstring>

#include "core/library_fixture.h"

namespace vinet::test {
namespace {

using HostNameTest = LibraryTest;

TEST_F(HostNameTest, AddressOfTheLoopbackPeer) {
  plat::SOCKET client = plat::INVALID_SOCKET, server = plat::INVALID_SOCKET;
  ConnectedPair(&client, &server);
  int32_t size = 0;
  ASSERT_EQ(V_InetGetHostName(server, nullptr, INET_HOST_ADDRESS, &size), INET_SUCCESS);
  EXPECT_EQ(size, 10);

  char exact[10];
  // The filler shows which bytes the call wrote.
  std::memset(exact, 'x', sizeof exact);
  ASSERT_EQ(V_InetGetHostName(server, exact, INET_HOST_ADDRESS, &size), INET_SUCCESS);
  EXPECT_STREQ(exact, "127.0.0.1");
  EXPECT_EQ(size, 10) << "unchanged with a buffer";

  char shorter[6];
  std::memset(shorter, 'x', sizeof shorter);
  // One less than the buffer, so the sixth byte is a guard: "127.0" takes the five and the x must
  // survive.
  int32_t five = 5;
  ASSERT_EQ(V_InetGetHostName(server, shorter, INET_HOST_ADDRESS, &five), INET_SUCCESS);
  EXPECT_EQ(std::string(shorter, 6), "127.0x") << "cut, no NUL, nothing beyond the size";

  char longer[16];
  std::memset(longer, 'x', sizeof longer);
  // Nine characters and six NULs fill the 15, and the sixteenth byte is again the guard. The
  // expected string needs its explicit length because of the NULs inside it.
  int32_t fifteen = 15;
  ASSERT_EQ(V_InetGetHostName(server, longer, INET_HOST_ADDRESS, &fifteen), INET_SUCCESS);
  EXPECT_EQ(std::string(longer, 16), std::string("127.0.0.1\0\0\0\0\0\0x", 16)) << "NULs up to the size";

  // The name: whatever the name service says, a text and its size agree.
  const int32_t r = V_InetGetHostName(server, nullptr, INET_HOST_NAME, &size);
  ASSERT_TRUE(r == INET_SUCCESS || r == INET_ERR_NO_HOST_NAME) << r;
  if (r == INET_SUCCESS) {
    std::vector<char> name(static_cast<std::size_t>(size), 'x');
    ASSERT_EQ(V_InetGetHostName(server, name.data(), INET_HOST_NAME, &size), INET_SUCCESS);
    // `size` counts the NUL, strlen does not.
    EXPECT_EQ(std::strlen(name.data()) + 1, static_cast<std::size_t>(size));
  }
  plat::closesocket(client);
  plat::closesocket(server);
}

TEST_F(HostNameTest, Failures) {
  std::uint16_t port = 0;
  const plat::SOCKET listener = ListenLoopback(&port);
  int32_t size = 33;
  // The listener is a real but unconnected socket, so this result, rather than "not connected",
  // shows that the unknown selector 2 is refused first.
  EXPECT_EQ(V_InetGetHostName(listener, nullptr, 2, &size), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetGetHostName(listener, nullptr, INET_HOST_ADDRESS, &size), INET_ERR_NOT_CONNECTED);
  EXPECT_EQ(V_InetGetHostName(listener, nullptr, INET_HOST_NAME, &size), INET_ERR_NOT_CONNECTED);
  EXPECT_EQ(V_InetGetHostName(4321, nullptr, INET_HOST_ADDRESS, &size), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(size, 33) << "nothing written on failure";
  plat::closesocket(listener);
}

}  // namespace
}  // namespace vinet::test
