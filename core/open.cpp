// Opening: the client's connect, the server's listen and accept (with the greeting),
// and taking over a socket the application set up. Every socket under management has a
// Connection and sends its notifications to the event window as message 1030.
#include <cstring>
#include <mutex>
#include <utility>

#include "core/dispatch.h"
#include "core/lifetime.h"
#include "core/registry.h"
#include "core/socket_errors.h"
#include "core/transport_hooks.h"
#include "vinet/core.h"

namespace vinet {

namespace {

constexpr long kConnectMask = plat::FD_READ | plat::FD_WRITE | plat::FD_CONNECT | plat::FD_CLOSE;
constexpr long kListenMask = plat::FD_READ | plat::FD_WRITE | plat::FD_ACCEPT | plat::FD_CLOSE;
constexpr long kAcceptedMask = plat::FD_READ | plat::FD_WRITE | plat::FD_CLOSE;
constexpr long kAttachedMask = kConnectMask;
// The system's largest backlog (Windows' SOMAXCONN; Linux caps it at net.core.somaxconn).
// A backlog of 5 leaves the clients of a burst of connects waiting on SYN retransmits,
// seconds each.
constexpr int kListenBacklog = 0x7fffffff;

// A socket an opener gives up before it has a Connection.
void CloseUnregistered(plat::SOCKET s) {
  plat::shutdown(s, plat::SD_SEND);
  plat::closesocket(s);
}

// Removes the Connection of an opener that fails after registering it, and closes its
// socket unless the caller keeps it. The record goes first, so it never outlives the
// descriptor; a dispatch that holds it meanwhile sees it ended.
void Abandon(ConnectionRef c, bool closeSocket) {
  {
    std::lock_guard<std::mutex> state(c->stateLock);
    MarkEndedLocked(*c);
  }
  if (closeSocket) plat::shutdown(c->socket, plat::SD_SEND);
  Retire(*c, closeSocket);
}

// Gives a new socket of an opener its Connection, then its notifications, in that order:
// the dispatch may run on another thread, and drops notifications of sockets it does not
// know. On failure the socket is closed. INET_SUCCESS or the error to return; `*held`
// receives the opener's reference on success.
//
// The opener holds its reference until it returns: the connection may be closed
// meanwhile (by the dispatch, or another thread's V_InetClose or V_InetCloseSockets),
// and its descriptor must stay open until the opener has done with the number, or the
// opener's later calls would reach the next socket made with it.
int32_t Register(plat::SOCKET s, plat::HWND window, long mask, VINET_INET_CALLBACK callback,
                 void* userData, ConnectionRef* held) {
  ConnectionRef c = CreateConnection(s, callback, userData);
  if (!c) {
    CloseUnregistered(s);
    return INET_ERR_NO_MEMORY;
  }
  if (plat::WSAAsyncSelect(s, window, kSocketMessage, mask) == plat::SOCKET_ERROR) {
    const int error = plat::WSAGetLastError();
    Abandon(std::move(c), true);
    return MapSocketError(error);
  }
  *held = std::move(c);
  return INET_SUCCESS;
}

// Frames often go out as several runs; without this, Nagle's algorithm holds the later
// runs back for the peer's delayed acknowledgement.
void SetNoDelay(plat::SOCKET s) {
  const int on = 1;
  plat::setsockopt(s, plat::IPPROTO_TCP, plat::TCP_NODELAY, reinterpret_cast<const char*>(&on),
                   sizeof on);
}

plat::sockaddr_in Address(std::uint32_t networkAddress, std::uint16_t port) {
  plat::sockaddr_in a{};
  a.sin_family = plat::AF_INET;
  a.sin_port = plat::htons(port);
  a.sin_addr.s_addr = networkAddress;
  return a;
}

}  // namespace

}  // namespace vinet

extern "C" {

VINET_API int32_t VINET_CALL V_InetConnect(const char* host, uint16_t port,
                                           VINET_SOCKET* socketOut,
                                           VINET_INET_CALLBACK callback, void* userData) {
  using namespace vinet;
  if (!host || !socketOut) return INET_ERR_INVALID_PARAMETER;
  const plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  *socketOut = s;
  if (s == plat::INVALID_SOCKET) return MapSocketError(plat::WSAGetLastError());
  const plat::HWND window = EventWindowHandle();
  if (!window) {
    CloseUnregistered(s);
    return INET_FAILURE;
  }
  ConnectionRef c;
  if (const int32_t r = Register(s, window, kConnectMask, callback, userData, &c); r != INET_SUCCESS)
    return r;
  SetNoDelay(s);

  std::uint32_t address = plat::inet_addr(host);
  if (address == plat::INADDR_NONE) {
    const plat::hostent* entry = plat::gethostbyname(host);
    if (!entry || !entry->h_addr_list || !entry->h_addr_list[0] || entry->h_length <= 0) {
      Abandon(std::move(c), true);
      return INET_ERR_HOST_NOT_FOUND;
    }
    // Never more than an IPv4 address holds, whatever length the entry claims.
    address = 0;
    const auto n = static_cast<std::size_t>(entry->h_length) < sizeof address
                       ? static_cast<std::size_t>(entry->h_length)
                       : sizeof address;
    std::memcpy(&address, entry->h_addr_list[0], n);
  }

  const plat::sockaddr_in a = Address(address, port);
  if (plat::connect(s, reinterpret_cast<const plat::sockaddr*>(&a), sizeof a) ==
      plat::SOCKET_ERROR) {
    const int error = plat::WSAGetLastError();
    if (error != plat::WSAEWOULDBLOCK) {  // would-block: the outcome comes as FD_CONNECT
      Abandon(std::move(c), true);
      return MapSocketError(error);
    }
  }
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetServerInit(uint16_t port, VINET_SOCKET* socketOut,
                                              VINET_INET_CALLBACK callback, void* userData) {
  using namespace vinet;
  if (!socketOut) return INET_ERR_INVALID_PARAMETER;
  const plat::SOCKET s = plat::socket(plat::AF_INET, plat::SOCK_STREAM, 0);
  if (s == plat::INVALID_SOCKET) return MapSocketError(plat::WSAGetLastError());
  const plat::sockaddr_in a = Address(plat::INADDR_ANY, port);
  if (plat::bind(s, reinterpret_cast<const plat::sockaddr*>(&a), sizeof a) == plat::SOCKET_ERROR ||
      plat::listen(s, kListenBacklog) == plat::SOCKET_ERROR) {
    const int error = plat::WSAGetLastError();
    CloseUnregistered(s);
    return MapSocketError(error);
  }
  const plat::HWND window = EventWindowHandle();
  if (!window) {
    CloseUnregistered(s);
    return INET_FAILURE;
  }
  *socketOut = s;
  ConnectionRef c;
  return Register(s, window, kListenMask, callback, userData, &c);
}

VINET_API int32_t VINET_CALL V_InetAcceptConnect(VINET_SOCKET listenSocket,
                                                 VINET_SOCKET* socketOut,
                                                 VINET_INET_CALLBACK callback, void* userData) {
  using namespace vinet;
  if (!socketOut) return INET_ERR_INVALID_PARAMETER;
  plat::sockaddr_in peer{};
  int peerLength = sizeof peer;
  const plat::SOCKET s =
      plat::accept(listenSocket, reinterpret_cast<plat::sockaddr*>(&peer), &peerLength);
  if (s == plat::INVALID_SOCKET) {
    switch (plat::WSAGetLastError()) {
      case plat::WSAEINVAL: return INET_ERR_NOT_LISTENING;
      case plat::WSAEWOULDBLOCK: return INET_ERR_NO_PENDING_CONNECTION;
      default: return INET_FAILURE;
    }
  }
  *socketOut = s;
  ConnectionRef c = CreateConnection(s, callback, userData);
  if (!c) return INET_ERR_NO_MEMORY;  // the accepted socket stays open: the caller's

  // The greeting raises no event and its outcome is not reported. It goes out before the
  // socket is registered, so no notification handled on another thread (a close asked
  // for by the callback) comes before it; sendLock keeps it ahead of anything another
  // thread may send on the new socket.
  {
    CriticalSectionLock send(c->sendLock);
    SetNoDelay(s);
    kTransportHooks.sendGreeting(*c);
  }
  // Registered only now that its Connection exists (the socket may have inherited the
  // listener's registration; registering again posts what is already waiting). Still
  // held, as in V_InetConnect: the inherited registration may already have closed it.
  if (const plat::HWND window = EventWindowHandle()) {
    if (plat::WSAAsyncSelect(s, window, kSocketMessage, kAcceptedMask) == plat::SOCKET_ERROR) {
      Abandon(std::move(c), false);
      return INET_FAILURE;  // as for -1, the accepted socket stays open: the caller's
    }
  }
  return INET_SUCCESS;
}

VINET_API int32_t VINET_CALL V_InetAttachToSocket(VINET_SOCKET* socketOut, VINET_SOCKET socket,
                                                  VINET_INET_CALLBACK callback, void* userData) {
  using namespace vinet;
  const plat::HWND window = EventWindowHandle();
  if (!window) return INET_ERR_NO_EVENT_WINDOW;
  // A second record of one socket would outlive the descriptor once the first is
  // closed, and could never be closed itself.
  if (FindConnection(socket)) return INET_ERR_INVALID_PARAMETER;
  if (socketOut) *socketOut = socket;
  ConnectionRef c = CreateConnection(socket, callback, userData);
  if (!c) return INET_ERR_NO_MEMORY;
  // Nothing would ever be heard from a socket the platform cannot register: refused,
  // not registered deaf, and left as it was.
  if (plat::WSAAsyncSelect(socket, window, kSocketMessage, kAttachedMask) == plat::SOCKET_ERROR) {
    Abandon(std::move(c), false);
    return INET_FAILURE;
  }
  return INET_SUCCESS;
}

}  // extern "C"
