// Windows Sockets, forwarded to ws2_32.
//
// Two things are added on the way, kept in one table of the sockets that were
// registered with WSAAsyncSelect or given a fault:
//  - Each registration posts under a message number of its own (native.h), which the
//    window side turns back into the caller's number. closesocket retires the
//    socket's numbers and removes what is still queued under them from the calling
//    thread's queue, so no notification of a closed socket reaches a window, even
//    when a new socket got the same handle value: Windows reuses handle values at
//    once and would deliver the old socket's queued messages with it. A number's
//    serial tells its uses apart, for a notification already taken from the queue
//    when its socket closes (windows.cpp).
//  - The fault seam of fault.h: sends cut or refused and calls failed, without
//    touching the socket. Sockets without faults pay one atomic load per call.
//
// Everything else is passed through: constants, records and error codes are the
// Windows ones already (the static_asserts check the records).
#include "platform/win32/native.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/fault.h"

namespace vinet::plat {

static_assert(sizeof(SOCKET) == sizeof(::SOCKET), "handles pass unchanged");
static_assert(sizeof(sockaddr) == sizeof(::sockaddr), "sockaddr layout");
static_assert(sizeof(sockaddr_in) == sizeof(::sockaddr_in) &&
                  offsetof(sockaddr_in, sin_port) == offsetof(::sockaddr_in, sin_port) &&
                  offsetof(sockaddr_in, sin_addr) == offsetof(::sockaddr_in, sin_addr),
              "sockaddr_in layout");
static_assert(sizeof(in_addr) == sizeof(::in_addr), "in_addr layout");
static_assert(sizeof(hostent) == sizeof(::hostent) &&
                  offsetof(hostent, h_aliases) == offsetof(::hostent, h_aliases) &&
                  offsetof(hostent, h_addrtype) == offsetof(::hostent, h_addrtype) &&
                  offsetof(hostent, h_length) == offsetof(::hostent, h_length) &&
                  offsetof(hostent, h_addr_list) == offsetof(::hostent, h_addr_list),
              "hostent layout (short type and length)");
static_assert(sizeof(WSADATA) == sizeof(::WSADATA) &&
                  offsetof(WSADATA, szDescription) == offsetof(::WSADATA, szDescription) &&
                  offsetof(WSADATA, szSystemStatus) == offsetof(::WSADATA, szSystemStatus) &&
                  offsetof(WSADATA, iMaxSockets) == offsetof(::WSADATA, iMaxSockets) &&
                  offsetof(WSADATA, lpVendorInfo) == offsetof(::WSADATA, lpVendorInfo),
              "WSADATA layout");
static_assert(sizeof(WSABUF) == sizeof(::WSABUF) &&
                  offsetof(WSABUF, buf) == offsetof(::WSABUF, buf),
              "WSABUF layout");
static_assert(sizeof(linger) == sizeof(::linger), "linger layout");

namespace win32 {
namespace {

enum class SlotState : unsigned char { Free, Live, Retired };

// One private message number.
struct Slot {
  SlotState state = SlotState::Free;
  ::SOCKET socket = 0;
  ::HWND window = nullptr;
  ::UINT message = 0;  // the caller's number
  bool closeDelivered = false;
  unsigned serial = 0;  // which use of the number
};

struct Sock {
  // The registration as the caller made it.
  ::HWND window = nullptr;
  ::UINT message = 0;
  long mask = 0;
  int slot = -1;           // the number it posts under now; -1: the caller's own
  std::vector<int> slots;  // every number it was given, retired at close

  bool faulty = false;
  int sendChunk = -1;
  long long sendBudget = -1;
  bool sendRefused = false;  // a send was refused for the budget: an FD_WRITE is owed
  fault::Call failCall = fault::Call::Any;
  int failError = 0;
};

struct Table {
  std::mutex mutex;
  std::unordered_map<::SOCKET, Sock> sockets;
  Slot slots[kNotificationCount];
  unsigned cursor = 0;
  unsigned serial = 0;
};

Table& T() {
  static Table* table = new Table;  // never destroyed: sockets may outlive statics
  return *table;
}

std::atomic<int> g_faultySockets{0};

using Lock = std::lock_guard<std::mutex>;

::UINT Posted(const Sock& k) {
  return k.slot >= 0 ? kFirstNotification + static_cast<::UINT>(k.slot) : k.message;
}

// A free number (one whose queued messages are known to be gone) if there is one,
// else a retired one; the cursor walks on, so a number rests as long as possible.
int AllocateSlotLocked(::SOCKET s, ::HWND window, ::UINT message) {
  Table& t = T();
  int retired = -1;
  int chosen = -1;
  for (unsigned i = 0; i < kNotificationCount && chosen < 0; ++i) {
    const unsigned index = (t.cursor + i) % kNotificationCount;
    if (t.slots[index].state == SlotState::Free) chosen = static_cast<int>(index);
    else if (retired < 0 && t.slots[index].state == SlotState::Retired) retired = static_cast<int>(index);
  }
  if (chosen < 0) chosen = retired;
  if (chosen < 0) return -1;  // every number in use: post under the caller's own
  t.slots[chosen] = Slot{SlotState::Live, s, window, message, false, ++t.serial};
  t.cursor = static_cast<unsigned>(chosen + 1) % kNotificationCount;
  return chosen;
}

// Takes the socket's numbers out of use; adds to `purge` those whose window belongs
// to the calling thread, whose queue it can clear.
void ForgetLocked(::SOCKET s, std::vector<int>* purge) {
  Table& t = T();
  auto it = t.sockets.find(s);
  if (it == t.sockets.end()) return;
  const ::DWORD self = ::GetCurrentThreadId();
  for (int index : it->second.slots) {
    Slot& slot = t.slots[index];
    slot.state = SlotState::Retired;
    if (::GetWindowThreadProcessId(slot.window, nullptr) == self) purge->push_back(index);
  }
  if (it->second.faulty) g_faultySockets.fetch_sub(1);
  t.sockets.erase(it);
}

// Removes what is queued under the given numbers from the calling thread's queue,
// then frees them. Without the table lock: PeekMessageW may run window procedures
// for messages sent from other threads.
void Purge(const std::vector<int>& indices) {
  if (indices.empty()) return;
  const int saved = ::WSAGetLastError();
  ::MSG m;
  for (int index : indices) {
    const ::UINT number = kFirstNotification + static_cast<::UINT>(index);
    while (::PeekMessageW(&m, nullptr, number, number, PM_REMOVE | PM_NOYIELD)) {
    }
  }
  {
    Lock lock(T().mutex);
    for (int index : indices)
      if (T().slots[index].state == SlotState::Retired) T().slots[index].state = SlotState::Free;
  }
  ::WSASetLastError(saved);
}

// Whether Windows Sockets is still started (by anyone in the process): closing a
// handle that is no socket tells (Wine's getsockopt says WSAENOTSOCK either way).
bool StackRunning() {
  const int saved = ::WSAGetLastError();
  ::closesocket(INVALID_SOCKET);
  const bool running = ::WSAGetLastError() != WSANOTINITIALISED;
  ::WSASetLastError(saved);
  return running;
}

Sock& FaultyLocked(::SOCKET s) {
  Sock& k = T().sockets[s];
  if (!k.faulty) {
    k.faulty = true;
    g_faultySockets.fetch_add(1);
  }
  return k;
}

bool NoFaults() { return g_faultySockets.load(std::memory_order_relaxed) == 0; }

// A failure set for this kind of call: consumed and returned, else 0.
int TakeFault(::SOCKET s, fault::Call call) {
  if (NoFaults()) return 0;
  Lock lock(T().mutex);
  auto it = T().sockets.find(s);
  if (it == T().sockets.end()) return 0;
  Sock& k = it->second;
  if (!k.faulty || !k.failError) return 0;
  if (k.failCall != call && k.failCall != fault::Call::Any) return 0;
  const int e = k.failError;
  k.failError = 0;
  return e;
}

// How many of `length` bytes a send may take now (into *allowed), or the WSA error to
// fail it with.
int SendFault(::SOCKET s, std::size_t length, std::size_t* allowed) {
  *allowed = length;
  if (NoFaults()) return 0;
  Lock lock(T().mutex);
  auto it = T().sockets.find(s);
  if (it == T().sockets.end() || !it->second.faulty) return 0;
  Sock& k = it->second;
  if (k.failError && (k.failCall == fault::Call::Send || k.failCall == fault::Call::Any)) {
    const int e = k.failError;
    k.failError = 0;
    // A refusal re-enables FD_WRITE, which a socket with room gets at once.
    if (e == WSAEWOULDBLOCK && (k.mask & FD_WRITE) && k.window)
      ::PostMessageW(k.window, Posted(k), s, WSAMAKESELECTREPLY(FD_WRITE, 0));
    return e;
  }
  if (k.sendChunk >= 0) *allowed = std::min(*allowed, static_cast<std::size_t>(k.sendChunk));
  if (k.sendBudget >= 0) *allowed = std::min(*allowed, static_cast<std::size_t>(k.sendBudget));
  if (length > 0 && *allowed == 0) {
    // Windows saw no would-block, so it owes no FD_WRITE: SetSendBudget posts it.
    k.sendRefused = true;
    return WSAEWOULDBLOCK;
  }
  return 0;
}

void SendTaken(::SOCKET s, std::size_t sent) {
  if (NoFaults()) return;
  Lock lock(T().mutex);
  auto it = T().sockets.find(s);
  if (it == T().sockets.end()) return;
  long long& budget = it->second.sendBudget;
  if (budget > 0) budget -= std::min(budget, static_cast<long long>(sent));
}

int Fail(int wsaError) {
  ::WSASetLastError(wsaError);
  return SOCKET_ERROR;
}

}  // namespace

bool TranslateNotification(::HWND window, ::UINT* message, ::WPARAM wParam, ::LPARAM lParam,
                           bool consume, Registration* from) {
  if (from) from->slot = -1;
  if (*message < kFirstNotification || *message >= kFirstNotification + kNotificationCount)
    return true;
  Lock lock(T().mutex);
  const int index = static_cast<int>(*message - kFirstNotification);
  Slot& slot = T().slots[index];
  // Not ours: a WM_APP message of the application.
  if (slot.state == SlotState::Free || slot.window != window) return true;
  if (slot.state == SlotState::Retired) return false;
  // A socket accepted from a registered listener posts under the listener's number
  // until accept() gives it its own, which posts again what still holds.
  if (slot.socket != wParam) return false;
  if (WSAGETSELECTEVENT(lParam) == FD_CLOSE) {
    // FD_CLOSE comes once. (Wine posts a second one when a send into the closed
    // connection draws a reset.)
    if (slot.closeDelivered) return false;
    if (consume) slot.closeDelivered = true;
  }
  *message = slot.message;
  if (from) *from = Registration{index, slot.serial};
  return true;
}

bool RegistrationOpen(const Registration& registration) {
  if (registration.slot < 0) return true;
  Lock lock(T().mutex);
  const Slot& slot = T().slots[registration.slot];
  return slot.state == SlotState::Live && slot.serial == registration.serial;
}

}  // namespace win32

using namespace win32;

int WSAStartup(WORD versionRequested, WSADATA* data) {
  return ::WSAStartup(versionRequested, reinterpret_cast<::WSADATA*>(data));
}

int WSACleanup() {
  const int r = ::WSACleanup();
  if (r != 0 || StackRunning()) return r;
  // The last clean-up closed every socket: forget them all, as closesocket would.
  std::vector<int> purge;
  {
    Lock lock(T().mutex);
    std::vector<::SOCKET> all;
    for (const auto& entry : T().sockets) all.push_back(entry.first);
    for (::SOCKET s : all) ForgetLocked(s, &purge);
  }
  Purge(purge);
  return r;
}

SOCKET socket(int af, int type, int protocol) {
  const ::SOCKET s = ::socket(af, type, protocol);
  if (s != INVALID_SOCKET) {
    // A handle the system gives out is no open socket's: anything kept under it
    // belongs to a socket closed behind this layer's back.
    std::vector<int> purge;
    {
      Lock lock(T().mutex);
      ForgetLocked(s, &purge);
    }
    Purge(purge);
  }
  return s;
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
  return ::bind(s, reinterpret_cast<const ::sockaddr*>(name), nameLength);
}

// Windows binds a listener over a TIME_WAIT without SO_REUSEADDR, which there would
// let another socket take over the port: nothing to add.
int listen(SOCKET s, int backlog) { return ::listen(s, backlog); }

SOCKET accept(SOCKET s, sockaddr* address, int* addrLength) {
  if (int e = TakeFault(s, fault::Call::Accept)) {
    ::WSASetLastError(e);
    return INVALID_SOCKET;
  }
  // Checked here: Wine looks at the length only once a connection is there, which it
  // then drops (and a blocking accept waits for one first).
  if (address && (!addrLength || *addrLength < static_cast<int>(sizeof(sockaddr_in)))) {
    ::WSASetLastError(WSAEFAULT);
    return INVALID_SOCKET;
  }
  const ::SOCKET n = ::accept(s, reinterpret_cast<::sockaddr*>(address), addrLength);
  if (n == INVALID_SOCKET) return INVALID_SOCKET;
  std::vector<int> purge;
  ::HWND window = nullptr;
  ::UINT posted = 0;
  long mask = 0;
  {
    Lock lock(T().mutex);
    ForgetLocked(n, &purge);
    auto it = T().sockets.find(s);
    if (it != T().sockets.end() && it->second.mask != 0) {
      const Sock& listener = it->second;
      Sock& k = T().sockets[n];
      k.window = listener.window;
      k.message = listener.message;
      k.mask = listener.mask;
      k.slot = AllocateSlotLocked(n, k.window, k.message);
      if (k.slot >= 0) k.slots.push_back(k.slot);
      window = k.window;
      posted = Posted(k);
      mask = k.mask;
    }
  }
  Purge(purge);
  if (mask != 0) {
    // The inherited registration, under the socket's own number. What Windows posted
    // for it under the listener's number is dropped; registering posts it again.
    const int saved = ::WSAGetLastError();
    ::WSAAsyncSelect(n, window, posted, mask);
    ::WSASetLastError(saved);
  }
  return n;
}

int connect(SOCKET s, const sockaddr* name, int nameLength) {
  if (int e = TakeFault(s, fault::Call::Connect)) return Fail(e);
  return ::connect(s, reinterpret_cast<const ::sockaddr*>(name), nameLength);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  if (NoFaults()) return ::send(s, buffer, length, flags);
  std::size_t allowed = 0;
  if (int e = SendFault(s, length > 0 ? static_cast<std::size_t>(length) : 0, &allowed))
    return Fail(e);
  const int n = ::send(s, buffer, length > 0 ? static_cast<int>(allowed) : length, flags);
  if (n > 0) SendTaken(s, static_cast<std::size_t>(n));
  return n;
}

int WSASend(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags, void* overlapped,
            void* completion) {
  auto* routine = reinterpret_cast<::LPWSAOVERLAPPED_COMPLETION_ROUTINE>(completion);
  auto* over = static_cast<::LPWSAOVERLAPPED>(overlapped);
  ::DWORD done = 0;
  if (NoFaults() || !buffers) {
    const int r = ::WSASend(s, reinterpret_cast<::WSABUF*>(buffers), count, sent ? &done : nullptr,
                            flags, over, routine);
    if (sent) *sent = done;
    return r;
  }
  std::size_t total = 0;
  for (DWORD i = 0; i < count; ++i) total += buffers[i].len;
  std::size_t allowed = 0;
  if (int e = SendFault(s, total, &allowed)) return Fail(e);
  // The buffers cut to what the fault settings let through.
  std::vector<::WSABUF> cut;
  for (DWORD i = 0; i < count && allowed > 0; ++i) {
    const std::size_t take = std::min<std::size_t>(buffers[i].len, allowed);
    cut.push_back(::WSABUF{static_cast<::ULONG>(take), buffers[i].buf});
    allowed -= take;
  }
  const int r = ::WSASend(s, cut.data(), static_cast<::DWORD>(cut.size()),
                          sent ? &done : nullptr, flags, over, routine);
  if (sent) *sent = done;
  if (r == 0) SendTaken(s, done);
  return r;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  if (int e = TakeFault(s, fault::Call::Recv)) return Fail(e);
  return ::recv(s, buffer, length, flags);
}

int shutdown(SOCKET s, int how) {
  if (int e = TakeFault(s, fault::Call::Shutdown)) return Fail(e);
  return ::shutdown(s, how);
}

int closesocket(SOCKET s) {
  std::vector<int> purge;
  {
    Lock lock(T().mutex);
    ForgetLocked(s, &purge);
  }
  const int r = ::closesocket(s);
  // After the close: Windows posts nothing for the socket from here on.
  Purge(purge);
  return r;
}

int ioctlsocket(SOCKET s, long command, ULONG* argument) {
  if (!argument) return Fail(WSAEFAULT);
  ::u_long value = *argument;
  if (command == FIONREAD_THEN_RECV) command = 0x4004667FL;  // FIONREAD
  const int r = ::ioctlsocket(s, command, &value);
  if (r == 0) *argument = static_cast<ULONG>(value);
  return r;
}

int getpeername(SOCKET s, sockaddr* name, int* nameLength) {
  return ::getpeername(s, reinterpret_cast<::sockaddr*>(name), nameLength);
}

int getsockname(SOCKET s, sockaddr* name, int* nameLength) {
  return ::getsockname(s, reinterpret_cast<::sockaddr*>(name), nameLength);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int valueLength) {
  return ::setsockopt(s, level, name, value, valueLength);
}

int getsockopt(SOCKET s, int level, int name, char* value, int* valueLength) {
  return ::getsockopt(s, level, name, value, valueLength);
}

std::uint32_t inet_addr(const char* text) {
  return text ? static_cast<std::uint32_t>(::inet_addr(text)) : INADDR_NONE;
}

char* inet_ntoa(in_addr address) {
  ::in_addr a;
  std::memcpy(&a, &address, sizeof a);
  return ::inet_ntoa(a);
}

hostent* gethostbyname(const char* name) {
  return reinterpret_cast<hostent*>(::gethostbyname(name));
}

hostent* gethostbyaddr(const char* address, int length, int type) {
  return reinterpret_cast<hostent*>(::gethostbyaddr(address, length, type));
}

int WSAAsyncSelect(SOCKET s, HWND window, UINT message, long mask) {
  ::HWND hwnd = reinterpret_cast<::HWND>(window);
  if (mask != 0 && !::IsWindow(hwnd)) {
    // Windows would post nowhere and report success (Wine does). A handle that is no
    // socket still reports that first.
    int type = 0;
    int length = sizeof type;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0)
      return SOCKET_ERROR;
    return Fail(WSAEINVAL);
  }
  Lock lock(T().mutex);
  auto it = T().sockets.find(s);
  const bool known = it != T().sockets.end();
  if (mask == 0) {
    // Cancelling keeps the numbers: what is queued already is still delivered.
    const ::UINT posted = known ? Posted(it->second) : message;
    const int r = ::WSAAsyncSelect(s, hwnd, posted, 0);
    if (r == 0 && known) it->second.mask = 0;
    return r;
  }
  Sock& k = T().sockets[s];
  int slot = k.slot;
  const bool same = slot >= 0 && T().slots[slot].window == hwnd && T().slots[slot].message == message;
  if (same) {
    T().slots[slot].closeDelivered = false;  // registering posts FD_CLOSE again if it holds
  } else {
    slot = AllocateSlotLocked(s, hwnd, message);
    if (slot >= 0) k.slots.push_back(slot);
  }
  const ::UINT posted = slot >= 0 ? kFirstNotification + static_cast<::UINT>(slot) : message;
  const int r = ::WSAAsyncSelect(s, hwnd, posted, mask);
  if (r != 0) {
    if (!known) {
      for (int index : k.slots) T().slots[index].state = SlotState::Free;  // nothing was posted
      if (k.faulty) g_faultySockets.fetch_sub(1);
      T().sockets.erase(s);
    }
    return r;
  }
  k.window = hwnd;
  k.message = message;
  k.mask = mask;
  k.slot = slot;
  return 0;
}

namespace fault {

void SetSendChunk(SOCKET s, int bytes) {
  Lock lock(T().mutex);
  FaultyLocked(s).sendChunk = bytes < 0 ? -1 : bytes;
}

void SetSendBudget(SOCKET s, long long bytes) {
  Lock lock(T().mutex);
  Sock& k = FaultyLocked(s);
  k.sendBudget = bytes < 0 ? -1 : bytes;
  if (k.sendRefused && k.sendBudget != 0) {
    // The FD_WRITE a drained socket would get, under the socket's current number (so
    // it is dropped like the rest if the socket closes first).
    k.sendRefused = false;
    if ((k.mask & FD_WRITE) && k.window)
      ::PostMessageW(k.window, Posted(k), s, WSAMAKESELECTREPLY(FD_WRITE, 0));
  }
}

void FailNext(SOCKET s, Call call, int wsaError) {
  Lock lock(T().mutex);
  Sock& k = FaultyLocked(s);
  k.failCall = call;
  k.failError = wsaError;
}

void Clear(SOCKET s) {
  Lock lock(T().mutex);
  auto it = T().sockets.find(s);
  if (it == T().sockets.end()) return;
  Sock& k = it->second;
  k.sendChunk = -1;
  k.sendBudget = -1;
  k.sendRefused = false;
  k.failError = 0;
  if (k.faulty) {
    k.faulty = false;
    g_faultySockets.fetch_sub(1);
  }
  if (k.slots.empty()) T().sockets.erase(it);
}

}  // namespace fault

}  // namespace vinet::plat
