// Windows Sockets over POSIX sockets, with WSAAsyncSelect emulated on epoll.
//
// A SOCKET is the file descriptor; one the application made itself is adopted on first
// use. Each open socket has a record (Sock) with the state Windows keeps and Linux
// does not: whether it listens, connects or is connected, shutdowns and a latched
// reset or abort, its WSAAsyncSelect registration, and one flag per event saying
// whether a notification is outstanding. Nothing meant for a closed socket may reach
// a new one with the same fd: epoll entries carry a serial number that is never
// reused, queued notifications point to their record and are dropped at closesocket,
// and the number of a socket closed while one of its notifications is being
// dispatched stays taken until that dispatch is over (emulation.h).
//
// Each record has its own lock, held across the calls on its descriptor, so a large
// copy on one connection never holds up another; the handle table's lock is held
// only for look-ups.
//
// Notifications follow Winsock's one-outstanding-message rule: an event is posted,
// then not again until its re-enabling call (recv, accept, a send that would block).
// Rearm() computes from the record which readiness the epoll set of the window's
// thread must watch; level-triggered epoll then reports the conditions that may post
// a message (and at most once an EPOLLIN left armed while FD_READ is outstanding).
//
// Sections: state and helpers; readiness handling; the calls; fault injection.
#include "platform/posix/native.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fault.h"
#include "platform/posix/emulation.h"
#include "platform/posix/fast_mutex.h"
#include "platform/posix/thread_state.h"
#include "platform/hot_path.h"

namespace vinet::plat {
namespace posix {
namespace {

enum class SockState { Fresh, Bound, Listening, Connecting, Connected, Failed };

}  // namespace

struct SocketRecord : std::enable_shared_from_this<SocketRecord> {
  // Guards every field below but the atomics, and the non-blocking calls on the
  // descriptor, which are therefore never under way while closesocket runs.
  FastMutex mutex;
  int fd = -1;
  SockState state = SockState::Fresh;
  bool nonblocking = false;
  // The rest of what every send and receive checks, beside the above in one cache line.
  bool shutSend = false;
  bool shutRecv = false;
  bool faulty = false;              // a fault is set (fault injection, below)
  std::atomic<bool> closed{false};  // by closesocket (see `users`)
  int aborted = 0;  // latched WSA code of a reset or failed connection, else 0
  std::uint64_t serial = 0;

  HWND window = nullptr;
  UINT message = 0;
  long mask = 0;
  std::shared_ptr<ThreadQueue> watcher;  // whose epoll set holds the fd
  std::uint32_t watched = 0;             // events registered there
  HWND watchedFor = nullptr;             // the window they were registered for

  bool readPosted = false;
  bool acceptPosted = false;
  // An accept found no descriptor (or memory) left: the listener is not watched until
  // one may have come free (WakeStalledAccepts), or readiness would post FD_ACCEPT
  // again at once, for ever, for the same waiting request.
  bool acceptStalled = false;
  bool stallListed = false;  // in the table's stalledAccepts (under the table's mutex)
  bool writeArmed = false;  // a send would block: FD_WRITE due once space frees
  bool closePosted = false;

  bool peerClosed = false;  // FIN or abort seen: no more data will arrive
  int connectError = 0;     // WSA code of a failed connect

  // Bytes FIONREAD has already taken from the descriptor for the recv that follows
  // (ReadableLocked): stash[stashFrom, stashTo). The block is lent by the thread
  // and given back once empty.
  bool bulk = false;  // the last look found more than a stash holds
  std::uint32_t stashFrom = 0;
  std::uint32_t stashTo = 0;
  std::unique_ptr<char[]> stash;

  // Blocking calls under way without the lock. closesocket then only shuts the socket
  // down to wake them; the last one to leave closes the descriptor, so its number
  // cannot be reused while a call still uses it.
  int users = 0;
  // Notifications taken from a queue and not yet dispatched (emulation.h). When the
  // socket is closed meanwhile a placeholder holds its number until they are done.
  std::atomic<int> inHand{0};
  bool placeholder = false;  // the number now names the placeholder, not the socket
  bool released = false;     // the number is given back

  // Fault injection (fault.h), in force while `faulty`.
  bool cutNextSend = false;  // a failure point's short send
  int sendChunk = -1;
  long long sendBudget = -1;
  fault::Call failCall = fault::Call::Any;
  int failError = 0;
};

namespace {

using Sock = SocketRecord;

// The handle table. Lock order: a socket's mutex, then this one or EmulationMutex;
// never the other way round.
struct Table {
  FastMutex mutex;
  int startups = 0;
  std::uint64_t nextSerial = 1;
  // Indexed by descriptor (Linux hands out the lowest free number): a look-up is one
  // load, however many sockets are open.
  std::vector<std::shared_ptr<Sock>> sockets;
  // Numbers closed by closesocket whose descriptor is not closed yet (a blocking call
  // or a placeholder holds it, or the close is under way), each with the count of its
  // sockets in that state: never adopted.
  std::unordered_map<int, int> closing;
  // Listeners with acceptStalled set.
  std::vector<std::weak_ptr<Sock>> stalledAccepts;
};

// Counts the descriptors closesocket has given back (changed under the table's mutex),
// so that an accept that ran out of them can tell whether one came free meanwhile.
std::atomic<std::uint64_t> g_numbersReleased{0};
// When the stalled listeners were last tried (coarse clock, ms).
std::atomic<std::uint32_t> g_stalledSince{0};
// How long stalled listeners wait before they are tried again, for descriptors that
// came free where the emulation cannot see it.
constexpr std::uint32_t kStalledRetryMs = 250;

std::uint32_t CoarseMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000 +
                                    static_cast<std::uint64_t>(t.tv_nsec) / 1000000);
}

}  // namespace

// Whether any listener is stalled: a close looks no further when none is.
std::atomic<bool> g_acceptsStalled{false};

namespace {

// Changes with every entry added to or removed from the table's `sockets`, so that a
// thread's last look-up can be reused while it is unchanged (CachedLookup). Kept
// outside the table, so that checking it costs one cache line, not the table's guard,
// pointer and line.
std::atomic<std::uint64_t> g_tableVersion{0};

VINET_HOT
Table& T() {
  static Table* table = new Table;
  return *table;
}

using Lock = std::unique_lock<FastMutex>;

int Fail(int wsaError) {
  WSASetLastError(wsaError);
  return SOCKET_ERROR;
}

// errno of a socket call → WSA code. EPIPE depends on the socket's state (MapPipe).
int MapErrno(int e) {
  switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:  // a non-blocking connect under way, not WSAEINPROGRESS
      return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK:
    case EBADF: return WSAENOTSOCK;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EACCES: return WSAEACCES;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

// An epoll entry's data: the serial's low 32 bits (a stale entry would need four
// billion sockets made in between) and the descriptor.
std::uint64_t Tag(const Sock& s) { return (s.serial << 32) | static_cast<std::uint32_t>(s.fd); }

int Pending(int fd) {
  int n = 0;
  return ::ioctl(fd, native::kFionread, &n) == 0 ? n : 0;
}

constexpr std::uint32_t kStashBytes = 16 * 1024;

std::uint32_t Stashed(const Sock& s) { return s.stashTo - s.stashFrom; }

// Whether any byte waits to be read, taken in already or not.
bool AnyWaiting(const Sock& s) { return Stashed(s) > 0 || Pending(s.fd) > 0; }

// An empty stash's block goes back to the thread, for the next socket it reads, or is
// freed when the thread has one already: an idle socket holds none.
void ReturnStash(Sock& s) {
  s.stashFrom = s.stashTo = 0;
  std::unique_ptr<char[]>& spare = Thread().spareStash;
  if (!spare)
    spare = std::move(s.stash);
  else
    s.stash.reset();
}

VINET_HOT
void PostEventLocked(Sock& s, long event, int error) {
  if (!(s.mask & event) || !s.window) return;
  std::lock_guard<FastMutex> messages(EmulationMutex());
  PostLocked(s.window, s.message, static_cast<WPARAM>(s.fd),
             WSAMAKESELECTREPLY(static_cast<WORD>(event), static_cast<WORD>(error)), &s);
}

// The epoll events the socket's window thread must watch now.
inline std::uint32_t Wanted(const Sock& s) {
  if (!s.window || !s.mask) return 0;
  switch (s.state) {
    case SockState::Listening:
      return (s.mask & FD_ACCEPT) && !s.acceptPosted && !s.acceptStalled ? std::uint32_t{EPOLLIN}
                                                                           : 0;
    case SockState::Connecting:
      return EPOLLOUT;  // the outcome of the connect
    case SockState::Connected: {
      std::uint32_t e = 0;
      if (!s.peerClosed) {
        // EOF makes a socket readable for ever: ask for RDHUP with IN so that it is
        // always recognised, whatever the mask.
        if ((s.mask & FD_READ) && !s.readPosted) e |= EPOLLIN | EPOLLRDHUP;
        if ((s.mask & FD_CLOSE) && !s.closePosted) e |= EPOLLRDHUP;
      }
      if ((s.mask & FD_WRITE) && s.writeArmed && s.sendBudget != 0) e |= EPOLLOUT;
      return e;
    }
    default:
      return 0;
  }
}

VINET_COLD
void Unwatch(Sock& s) {
  if (!s.watcher) return;
  ::epoll_ctl(s.watcher->epollFd, EPOLL_CTL_DEL, s.fd, nullptr);
  s.watcher->watchedSockets.fetch_sub(1, std::memory_order_relaxed);
  s.watcher.reset();
  s.watched = 0;
}

// Brings the epoll registration in line with Wanted(). An fd that needs nothing is
// taken out of the set: epoll reports hang-ups whatever the interest, and a closed
// connection would otherwise wake the pump for ever.
//
// EPOLLIN may stay registered while FD_READ is outstanding: the recv that re-enables
// it usually comes before the pump waits again, so dropping and re-adding it would
// cost two epoll_ctl per notification. Should the pump see it while unwanted, it
// calls this with `narrow` and the set follows Wanted() exactly.
//
// The usual outcome, nothing to change, is decided first; a change is made out of
// line, so the check costs no saved registers.
__attribute__((noinline)) void ChangeWatchLocked(Sock& s, std::uint32_t want) {
  std::shared_ptr<ThreadQueue> q;
  if (want) {
    std::lock_guard<FastMutex> messages(EmulationMutex());
    q = WindowQueueLocked(s.window);
  }
  if (!q) want = 0;
  if (s.watcher && (s.watcher != q || !want)) Unwatch(s);
  if (!want || (s.watcher == q && s.watched == want)) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.u64 = Tag(s);
  if (s.watcher) {
    ::epoll_ctl(q->epollFd, EPOLL_CTL_MOD, s.fd, &ev);
  } else {
    ::epoll_ctl(q->epollFd, EPOLL_CTL_ADD, s.fd, &ev);
    s.watcher = q;
    q->watchedSockets.fetch_add(1, std::memory_order_relaxed);
  }
  s.watched = want;
  s.watchedFor = s.window;
}

// Shared by every caller rather than inlined: after a sleep one copy is fewer lines.
VINET_HOT __attribute__((noinline)) void RearmLocked(Sock& s, bool narrow = false) {
  const std::uint32_t want = Wanted(s);
  if (__builtin_expect(!narrow && want && s.watcher && s.watchedFor == s.window &&
                           !(want & ~s.watched) && !(s.watched & ~want & ~std::uint32_t{EPOLLIN}),
                       1))
    return;
  ChangeWatchLocked(s, want);
}

void MaybePostCloseLocked(Sock& s) {
  if (s.closePosted || !s.peerClosed) return;
  if (!s.aborted && AnyWaiting(s)) return;  // FD_CLOSE waits until the data is read
  s.closePosted = true;
  PostEventLocked(s, FD_CLOSE, s.aborted);
}

VINET_COLD
void LatchAbortLocked(Sock& s, int wsaError) {
  if (!s.aborted) s.aborted = wsaError;
  s.peerClosed = true;
  MaybePostCloseLocked(s);
}

// A connection's pending error → the code its FD_CLOSE and later calls report. Windows
// names only a reset and a dead network; a time-out or unreachable peer ends the
// connection as aborted.
int AbortCode(int err) {
  switch (err) {
    case 0: return 0;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENETDOWN: return WSAENETDOWN;
    default: return WSAECONNABORTED;
  }
}

// Errors after which a connected socket is dead for good.
bool IsConnectionFailure(int err) {
  switch (err) {
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN: return true;
    default: return false;
  }
}

// Reads SO_ERROR once after a hang-up to tell a failed connection from a FIN.
VINET_COLD
void NotePeerClosedLocked(Sock& s) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(s.fd, native::kSolSocket, native::kSoError, &err, &len);
  s.peerClosed = true;
  if (!s.aborted) s.aborted = AbortCode(err);
}

// A connect under way has finished when the socket is writable or failed.
VINET_COLD
void CompleteConnectLocked(Sock& s) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(s.fd, native::kSolSocket, native::kSoError, &err, &len);
  if (err == 0) {
    s.state = SockState::Connected;
    PostEventLocked(s, FD_CONNECT, 0);
    PostEventLocked(s, FD_WRITE, 0);
  } else {
    s.state = SockState::Failed;
    s.connectError = MapErrno(err);
    PostEventLocked(s, FD_CONNECT, s.connectError);
  }
}

// Sockets not registered for notifications learn the outcome of a connect when
// they are next used.
void RefreshLocked(Sock& s) {
  if (s.state != SockState::Connecting) return;
  pollfd p{s.fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1) CompleteConnectLocked(s);
}

bool Started() {
  std::lock_guard<FastMutex> table(T().mutex);
  return T().startups > 0;
}

// With the table's mutex held.
void SetEntryLocked(int fd, const std::shared_ptr<Sock>& s) {
  auto& all = T().sockets;
  if (static_cast<std::size_t>(fd) >= all.size())
    all.resize(std::max<std::size_t>(static_cast<std::size_t>(fd) + 1, 2 * all.size()));
  all[static_cast<std::size_t>(fd)] = s;
  g_tableVersion.fetch_add(1, std::memory_order_release);
}

// With the table's mutex held.
std::shared_ptr<Sock> FindLocked(SOCKET handle) {
  if (handle > 0x7fffffff) return nullptr;
  const auto& all = T().sockets;
  return handle < all.size() ? all[handle] : nullptr;
}

// A descriptor the application made itself (socket() and connect() or accept(), or
// another library) is a socket handle too: a connected or listening TCP/IPv4 socket
// gets a record. Null with the WSA error for anything else.
VINET_COLD
std::shared_ptr<Sock> AdoptLocked(SOCKET handle) {
  const int fd = static_cast<int>(handle);
  int type = 0, domain = 0, listening = 0;
  socklen_t len = sizeof type;
  if (handle > 0x7fffffff || T().closing.count(fd) ||
      ::getsockopt(fd, native::kSolSocket, native::kSoType, &type, &len) != 0) {
    WSASetLastError(WSAENOTSOCK);
    return nullptr;
  }
  len = sizeof domain;
  ::getsockopt(fd, native::kSolSocket, native::kSoDomain, &domain, &len);
  if (domain != native::kAfInet) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (type != native::kSockStream) {
    WSASetLastError(WSAESOCKTNOSUPPORT);
    return nullptr;
  }
  len = sizeof listening;
  ::getsockopt(fd, native::kSolSocket, native::kSoAcceptConn, &listening, &len);
  ::sockaddr_in peer{};
  len = sizeof peer;
  if (!listening && ::getpeername(fd, reinterpret_cast<::sockaddr*>(&peer), &len) != 0) {
    // Unconnected: whether it is bound or has a connect under way cannot be told.
    WSASetLastError(WSAENOTCONN);
    return nullptr;
  }
  auto s = std::make_shared<Sock>();
  s->fd = fd;
  s->serial = T().nextSerial++;
  s->state = listening ? SockState::Listening : SockState::Connected;
  s->nonblocking = (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
  SetEntryLocked(fd, s);
  return s;
}

// The calling thread's last look-up (ThreadState) is valid while the table is
// unchanged: one socket's calls (FIONREAD, recv, send) and its readiness then skip the
// table's lock. The thread's reference keeps the record alive until its next look-up,
// so the calls below work with a plain pointer: none of them looks up another socket.
Sock* CachedLookup(ThreadState& ts, SOCKET handle) {
  if (ts.lastHandle != handle || ts.lastVersion != g_tableVersion.load(std::memory_order_acquire))
    return nullptr;
  return ts.lastSocket.get();
}

// With the table's mutex held, after a look-up found `s` for `handle`.
Sock* RememberLocked(ThreadState& ts, SOCKET handle, std::shared_ptr<Sock> s) {
  ts.lastHandle = handle;
  ts.lastVersion = g_tableVersion.load(std::memory_order_relaxed);
  ts.lastSocket = std::move(s);
  return ts.lastSocket.get();
}

// Enter when the thread's last look-up is of another socket, or stale.
Sock* LookUpAndEnter(ThreadState& ts, SOCKET handle, Lock* lock) {
  Sock* s;
  {
    std::lock_guard<FastMutex> table(T().mutex);
    if (T().startups == 0) {
      ts.lastError = WSANOTINITIALISED;
      return nullptr;
    }
    std::shared_ptr<Sock> found = FindLocked(handle);
    if (!found) found = AdoptLocked(handle);
    if (!found) return nullptr;
    s = RememberLocked(ts, handle, std::move(found));
  }
  *lock = Lock(s->mutex);
  if (s->closed) {  // closed since it was looked up
    lock->unlock();
    ts.lastError = WSAENOTSOCK;
    return nullptr;
  }
  return s;
}

// Looks the socket up for a call and locks it: WSANOTINITIALISED before start-up,
// WSAENOTSOCK for a handle that is no open socket. Null (with the error set) on failure.
// The record outlives the lock: the thread's last look-up holds it. Inline: a call on
// the socket the thread last used is a few loads and the lock.
inline Sock* Enter(SOCKET handle, Lock* lock) {
  ThreadState& ts = Thread();
  Sock* s = CachedLookup(ts, handle);
  if (__builtin_expect(s == nullptr, 0)) return LookUpAndEnter(ts, handle, lock);
  *lock = Lock(s->mutex);
  if (__builtin_expect(s->closed.load(), 0)) {  // closed since it was looked up
    lock->unlock();
    ts.lastError = WSAENOTSOCK;
    return nullptr;
  }
  return s;
}

// Enter for FIONREAD and recv, which every read notification makes one after the
// other: one shared copy, which after a sleep costs fewer lines than Enter inlined
// into each.
VINET_HOT __attribute__((noinline)) Sock* EnterForReceive(SOCKET handle, Lock* lock) {
  return Enter(handle, lock);
}

// TakeFault with a failure point armed or a fault set on the socket.
VINET_COLD
int TakeArmedFault(Sock& s, fault::Call call) {
  const bool sending = call == fault::Call::Send;
  if (fault::ReachPoint(sending ? fault::PointKind::kSend : fault::PointKind::kSocket)) {
    if (sending && fault::ArmedMode() == fault::PointMode::kShort) {
      s.cutNextSend = true;
      return 0;
    }
    if (call == fault::Call::Connect) return WSAECONNREFUSED;
    if (call == fault::Call::Shutdown) return WSAENOTCONN;
    if (call != fault::Call::Accept && s.state == SockState::Connected) {
      // As a real reset: the connection is gone for both ends, and FD_CLOSE follows.
      ::shutdown(s.fd, SHUT_RDWR);
      LatchAbortLocked(s, WSAECONNRESET);
    }
    return WSAECONNRESET;
  }
  if (!s.faulty || !s.failError) return 0;
  if (s.failCall != call && s.failCall != fault::Call::Any) return 0;
  int e = s.failError;
  s.failError = 0;
  return e;
}

// A fault set for this kind of call: consumes it and returns its error, else 0. Without
// any, one load and one test inline.
inline int TakeFault(Sock& s, fault::Call call) {
  if (__builtin_expect(!s.faulty && !fault::g_pointsArmed.load(std::memory_order_relaxed), 1))
    return 0;
  return TakeArmedFault(s, call);
}

// What holds a closed socket's number while a notification of it is in hand: any
// descriptor that is no socket will do.
int PlaceholderDescriptor() {
  static const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd;
}

// Closes the descriptor of a socket closesocket closed. The number stays among the
// closing ones until it is closed: a call looking it up meanwhile would otherwise find
// the descriptor still open and adopt it, leaving a record for whatever takes the
// number next (and that WSACleanup would close).
void ReleaseNumberLocked(Sock& s) {
  ::close(s.fd);
  s.released = true;
  std::lock_guard<FastMutex> table(T().mutex);
  g_numbersReleased.fetch_add(1, std::memory_order_relaxed);
  // Counted: the number may be closing again already, for the next socket that took it.
  auto it = T().closing.find(s.fd);
  if (it != T().closing.end() && --it->second == 0) T().closing.erase(it);
}

// After closesocket: gives the number back once no blocking call uses the socket and
// no notification of it is in hand. While only notifications are, the socket itself
// is closed (the peer learns it now) and the placeholder takes its number.
VINET_COLD
void SettleDescriptorLocked(Sock& s) {
  if (s.released || s.users > 0) return;
  if (s.inHand.load() > 0) {
    if (!s.placeholder && ::dup3(PlaceholderDescriptor(), s.fd, O_CLOEXEC) == s.fd)
      s.placeholder = true;
    if (s.placeholder) return;
    // Without a placeholder the socket keeps the number, shut down.
    ::shutdown(s.fd, SHUT_RDWR);
    return;
  }
  ReleaseNumberLocked(s);
}

// A blocking call leaves the lock with the socket counted as in use, so closesocket
// leaves the descriptor open for it. Returns the descriptor to use meanwhile.
int BeginBlocking(Sock& s) {
  ++s.users;
  return s.fd;
}

// Back under the lock after a blocking call: false when the socket was closed
// meanwhile (the call then fails with WSAEINTR, as Windows reports it).
bool EndBlockingLocked(Sock& s) {
  --s.users;
  if (!s.closed) return true;
  SettleDescriptorLocked(s);
  WSASetLastError(WSAEINTR);
  return false;
}

void CloseLocked(Sock* s) {
  Unwatch(*s);
  if (Stashed(*s) > 0) {
    // Unread bytes: the system resets a connection closed with bytes of its own left
    // unread, and these were taken out of it, so the reset is asked for.
    ::linger l{1, 0};
    ::setsockopt(s->fd, native::kSolSocket, native::kSoLinger, &l, sizeof l);
  }
  s->stash.reset();  // unread bytes go with the socket
  s->stashFrom = s->stashTo = 0;
  {
    // No notification can be taken from a queue after this.
    std::lock_guard<FastMutex> messages(EmulationMutex());
    PurgeSocketMessagesLocked(s);
  }
  s->closed.store(true);
  const bool held = s->users > 0 || s->inHand.load() > 0;
  {
    std::lock_guard<FastMutex> table(T().mutex);
    auto& all = T().sockets;
    const auto fd = static_cast<std::size_t>(s->fd);
    if (fd < all.size() && all[fd].get() == s) {
      all[fd].reset();
      g_tableVersion.fetch_add(1, std::memory_order_release);
    }
    ++T().closing[s->fd];
  }
  if (!held) {
    ReleaseNumberLocked(*s);
    return;
  }
  // Ends the blocking calls (a recv, send, accept or connect returns at once).
  if (s->users > 0) ::shutdown(s->fd, SHUT_RDWR);
  SettleDescriptorLocked(*s);
}

// A descriptor the system has just handed out may carry the number of a record whose
// own descriptor the application closed with the system's close, behind the
// emulation's back. That record is closed here, before the number gets its new one:
// what is queued for it is dropped and a notification of it in hand is not
// dispatched, as after closesocket, but the number is no longer its own to close.
// Called with no socket locked, or (accept) only the listener, whose number is open.
VINET_COLD
void ForgetStale(int fd) {
  std::shared_ptr<Sock> old;
  {
    std::lock_guard<FastMutex> table(T().mutex);
    old = FindLocked(static_cast<SOCKET>(fd));
  }
  if (!old) return;
  Lock lock(old->mutex);
  if (old->closed) return;
  old->released = true;
  Unwatch(*old);  // the system took the closed descriptor out of the epoll set
  {
    std::lock_guard<FastMutex> messages(EmulationMutex());
    PurgeSocketMessagesLocked(old.get());
  }
  old->closed.store(true);
}

// Errors of accept that say the process (or the system) has no descriptor or memory
// left for the new socket; the request stays waiting in the backlog.
bool OutOfDescriptors(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// After an accept that ran out of descriptors: unless one was given back since the
// accept began (`releasedBefore`), the listener waits for the next one.
VINET_COLD
void StallAcceptLocked(Sock& s, std::uint64_t releasedBefore) {
  std::lock_guard<FastMutex> table(T().mutex);
  if (g_numbersReleased.load(std::memory_order_relaxed) != releasedBefore) return;
  if (!s.stallListed) T().stalledAccepts.push_back(s.weak_from_this());
  s.stallListed = true;
  s.acceptStalled = true;
  if (!g_acceptsStalled.load()) g_stalledSince.store(CoarseMs());
  g_acceptsStalled.store(true);
}

// A descriptor may have come free: stalled listeners are watched again, and one whose
// request still waits posts FD_ACCEPT. Called with no socket locked.
VINET_COLD
void WakeStalledAcceptsSlow() {
  std::vector<std::weak_ptr<Sock>> stalled;
  {
    std::lock_guard<FastMutex> table(T().mutex);
    stalled.swap(T().stalledAccepts);
    g_acceptsStalled.store(false);
    for (auto& weak : stalled)
      if (const std::shared_ptr<Sock> s = weak.lock()) s->stallListed = false;
  }
  for (auto& weak : stalled) {
    const std::shared_ptr<Sock> s = weak.lock();
    if (!s) continue;
    Lock lock(s->mutex);
    if (s->closed || !s->acceptStalled) continue;
    s->acceptStalled = false;
    RearmLocked(*s);
  }
}

inline void WakeStalledAccepts() {
  if (__builtin_expect(g_acceptsStalled.load(), 0)) WakeStalledAcceptsSlow();
}

}  // namespace

// A descriptor may also come free where the emulation cannot see it (the application
// closes one of its own, another process ends a shortage of the whole system): once
// their time is due the stalled listeners are tried again, so none stays deaf.
int StalledAcceptsWait(int timeoutMs) {
  const std::uint32_t elapsed = CoarseMs() - g_stalledSince.load();
  if (elapsed >= kStalledRetryMs) {
    WakeStalledAcceptsSlow();
    return timeoutMs;
  }
  const int due = static_cast<int>(kStalledRetryMs - elapsed);
  return timeoutMs < 0 || timeoutMs > due ? due : timeoutMs;
}

namespace {

// A socket made while the last WSACleanup ran, which closed the sockets it found
// before this one was entered: nobody would ever close it. With the table's mutex held.
VINET_COLD
SOCKET StoppedMeanwhileLocked(int fd) {
  ::close(fd);
  WSASetLastError(WSANOTINITIALISED);
  return INVALID_SOCKET;
}

bool ToNative(const sockaddr* name, int length, ::sockaddr_in* out) {
  if (!name || length < static_cast<int>(sizeof(sockaddr_in))) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(name);
  std::memset(out, 0, sizeof *out);
  out->sin_family = static_cast<sa_family_t>(in->sin_family);
  out->sin_port = in->sin_port;
  out->sin_addr.s_addr = in->sin_addr.s_addr;
  return true;
}

int FromNative(const ::sockaddr_in& in, sockaddr* name, int* length) {
  if (!name || !length || *length < static_cast<int>(sizeof(sockaddr_in))) return WSAEFAULT;
  auto* out = reinterpret_cast<sockaddr_in*>(name);
  std::memset(out, 0, sizeof *out);
  out->sin_family = static_cast<std::int16_t>(in.sin_family);
  out->sin_port = in.sin_port;
  out->sin_addr.s_addr = in.sin_addr.s_addr;
  *length = sizeof(sockaddr_in);
  return 0;
}

// EPIPE says only that nothing more can be sent; Windows names the reason.
int MapPipe(Sock& s) {
  if (s.shutSend) return WSAESHUTDOWN;
  if (s.state != SockState::Connected) return WSAENOTCONN;
  // The peer is gone; its FD_CLOSE may not have been harvested yet, and with the
  // connection dead nothing will wake the pump for it any more: post it now.
  LatchAbortLocked(s, WSAECONNRESET);
  return s.aborted;
}

// State checks shared by send and WSASend; 0 when sending may go on.
int SendRefusal(Sock& s) {
  if (int e = TakeFault(s, fault::Call::Send)) return e;
  RefreshLocked(s);
  if (s.state != SockState::Connected) return WSAENOTCONN;
  if (s.shutSend) return WSAESHUTDOWN;
  if (s.aborted) return s.aborted;
  return 0;
}

// How many of `length` bytes the fault settings let through now.
std::size_t SendAllowance(Sock& s, std::size_t length) {
  if (s.cutNextSend) {
    s.cutNextSend = false;
    length /= 2;
  }
  if (!s.faulty) return length;
  if (s.sendChunk >= 0) length = std::min(length, static_cast<std::size_t>(s.sendChunk));
  if (s.sendBudget >= 0) length = std::min(length, static_cast<std::size_t>(s.sendBudget));
  return length;
}

int WouldBlockLocked(Sock& s) {
  s.writeArmed = true;
  RearmLocked(s);
  return Fail(WSAEWOULDBLOCK);
}

// Finishes a send (or WSASend) once the system call returned.
int AfterSendLocked(Sock& s, ssize_t n, int err) {
  if (n >= 0) {
    if (s.faulty && s.sendBudget > 0) s.sendBudget -= n;
    return static_cast<int>(n);
  }
  if (err == EAGAIN || err == EWOULDBLOCK) return WouldBlockLocked(s);
  if (err == EPIPE) {
    const int e = MapPipe(s);
    RearmLocked(s);
    return Fail(e);
  }
  if (int e = AbortCode(err); e && IsConnectionFailure(err)) {
    LatchAbortLocked(s, e);
    RearmLocked(s);
    return Fail(s.aborted);
  }
  return Fail(MapErrno(err));
}

}  // namespace

VINET_HOT
std::shared_ptr<SocketRecord> NotificationTaken(SocketRecord& s) {
  s.inHand.fetch_add(1);
  return s.shared_from_this();  // still in the handle table: its messages are queued
}

VINET_HOT
bool NotificationOpen(const SocketRecord& s) { return !s.closed.load(); }

VINET_HOT
void NotificationDone(SocketRecord& s) {
  // Either this sees the close, or closesocket sees the count already down (both are
  // sequentially consistent), so the last one out gives the number back.
  if (s.inHand.fetch_sub(1) != 1 || !s.closed.load()) return;
  {
    Lock lock(s.mutex);
    SettleDescriptorLocked(s);
  }
  WakeStalledAccepts();
}

void SetNextSocketSerial(std::uint64_t serial) {
  std::lock_guard<FastMutex> table(T().mutex);
  T().nextSerial = serial;
}

std::size_t StashBlocksHeld() {
  std::vector<std::shared_ptr<Sock>> all;
  {
    std::lock_guard<FastMutex> table(T().mutex);
    for (auto& entry : T().sockets)
      if (entry) all.push_back(entry);
  }
  std::size_t held = 0;
  for (auto& s : all) {
    Lock lock(s->mutex);
    if (!s->closed && s->stash) ++held;
  }
  return held;
}

// Called by the pump of the window thread for each readiness its epoll set reports.
VINET_HOT
void HandleSocketReadiness(std::uint64_t tag, std::uint32_t events) {
  const SOCKET handle = static_cast<std::uint32_t>(tag & 0xffffffffU);
  ThreadState& ts = Thread();
  Sock* s = CachedLookup(ts, handle);
  if (!s) {
    std::lock_guard<FastMutex> table(T().mutex);
    std::shared_ptr<Sock> found = FindLocked(handle);
    if (found) s = RememberLocked(ts, handle, std::move(found));
  }
  if (!s || static_cast<std::uint32_t>(s->serial) != static_cast<std::uint32_t>(tag >> 32))
    return;  // closed since
  Lock lock(s->mutex);
  if (s->closed) return;
  // Reported but not wanted: an EPOLLIN left in the set (RearmLocked), or a hang-up.
  const bool unwanted = (events & ~Wanted(*s)) != 0;
  switch (s->state) {
    case SockState::Connecting:
      CompleteConnectLocked(*s);
      break;
    case SockState::Listening:
      if ((events & EPOLLIN) && !s->acceptPosted) {
        s->acceptPosted = true;
        PostEventLocked(*s, FD_ACCEPT, 0);
      }
      break;
    case SockState::Connected:
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) NotePeerClosedLocked(*s);
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && s->writeArmed && s->sendBudget != 0) {
        s->writeArmed = false;
        PostEventLocked(*s, FD_WRITE, 0);
      }
      // Readable without a hang-up means data waits: the application's FIONREAD will
      // say how much. After a hang-up, readable says nothing.
      if (!s->aborted && !s->readPosted && (s->mask & FD_READ) && (events & EPOLLIN) &&
          (!s->peerClosed || AnyWaiting(*s))) {
        s->readPosted = true;
        PostEventLocked(*s, FD_READ, 0);
      }
      MaybePostCloseLocked(*s);
      break;
    default:
      break;
  }
  RearmLocked(*s, unwanted);
}

}  // namespace posix

using namespace posix;

int WSAStartup(WORD versionRequested, WSADATA* data) {
  const int major = versionRequested & 0xff;
  const int minor = (versionRequested >> 8) & 0xff;
  if (!data) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wHighVersion = MAKEWORD(2, 2);
  if (major == 0) {
    data->wVersion = MAKEWORD(2, 2);
    return WSAVERNOTSUPPORTED;
  }
  data->wVersion = (major > 2 || (major == 2 && minor > 2))
                       ? MAKEWORD(2, 2)
                       : MAKEWORD(static_cast<BYTE>(major), static_cast<BYTE>(minor));
  std::strcpy(data->szDescription, "vinet POSIX sockets");
  std::strcpy(data->szSystemStatus, "Running");
  // Made now, while descriptors are surely left, rather than at the close that needs it.
  PlaceholderDescriptor();
  std::lock_guard<FastMutex> table(T().mutex);
  ++T().startups;
  return 0;
}

int WSACleanup() {
  std::vector<std::shared_ptr<Sock>> all;
  {
    std::lock_guard<FastMutex> table(T().mutex);
    if (T().startups == 0) return Fail(WSANOTINITIALISED);
    if (--T().startups > 0) return 0;
    for (auto& entry : T().sockets)
      if (entry) all.push_back(entry);
  }
  for (auto& s : all) {
    Lock lock(s->mutex);
    if (s->closed) continue;
    ::linger l{1, 0};  // open sockets are reset, as Windows does
    ::setsockopt(s->fd, native::kSolSocket, native::kSoLinger, &l, sizeof l);
    CloseLocked(s.get());
  }
  return 0;
}

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) {
    WSASetLastError(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  if (af != AF_INET) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != SOCK_STREAM) {
    WSASetLastError(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (protocol != 0 && protocol != IPPROTO_TCP) {
    WSASetLastError(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = ::socket(PF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    WSASetLastError(MapErrno(errno));
    return INVALID_SOCKET;
  }
  ForgetStale(fd);
  auto s = std::make_shared<Sock>();
  s->fd = fd;
  std::lock_guard<FastMutex> table(T().mutex);
  if (T().startups == 0) return StoppedMeanwhileLocked(fd);
  s->serial = T().nextSerial++;
  SetEntryLocked(fd, s);
  return static_cast<SOCKET>(fd);
}

int bind(SOCKET handle, const sockaddr* name, int nameLength) {
  Lock lock;
  Sock* s = Enter(handle, &lock);
  if (!s) return SOCKET_ERROR;
  ::sockaddr_in a;
  if (!ToNative(name, nameLength, &a)) return Fail(WSAEFAULT);
  if (a.sin_family != PF_INET) return Fail(WSAEAFNOSUPPORT);
  if (s->state != SockState::Fresh) return Fail(WSAEINVAL);
  // Windows lets a listener bind over a TIME_WAIT left by an earlier connection;
  // Linux needs SO_REUSEADDR for that. An active listener still refuses the port.
  int one = 1;
  ::setsockopt(s->fd, native::kSolSocket, native::kSoReuseAddr, &one, sizeof one);
  if (::bind(s->fd, reinterpret_cast<::sockaddr*>(&a), sizeof a) != 0)
    return Fail(MapErrno(errno));
  s->state = SockState::Bound;
  return 0;
}

int listen(SOCKET handle, int backlog) {
  Lock lock;
  Sock* s = Enter(handle, &lock);
  if (!s) return SOCKET_ERROR;
  if (s->state == SockState::Listening) return 0;
  // Linux would bind an unbound socket to an ephemeral port; Windows refuses.
  if (s->state != SockState::Bound) return Fail(s->state == SockState::Fresh ? WSAEINVAL : WSAEISCONN);
  if (::listen(s->fd, backlog) != 0) return Fail(MapErrno(errno));
  s->state = SockState::Listening;
  RearmLocked(*s);
  return 0;
}

SOCKET accept(SOCKET handle, sockaddr* address, int* addrLength) {
  Lock lock;
  Sock* s = Enter(handle, &lock);
  if (!s) return INVALID_SOCKET;
  if (int e = TakeFault(*s, fault::Call::Accept)) {
    WSASetLastError(e);
    return INVALID_SOCKET;
  }
  if (s->state != SockState::Listening) {
    WSASetLastError(WSAEINVAL);
    return INVALID_SOCKET;
  }
  if (address && (!addrLength || *addrLength < static_cast<int>(sizeof(sockaddr_in)))) {
    WSASetLastError(WSAEFAULT);
    return INVALID_SOCKET;
  }
  s->acceptPosted = false;  // accept re-enables FD_ACCEPT, whatever its outcome
  s->acceptStalled = false;  // and is itself the try a stall waits for
  const std::uint64_t releasedBefore = g_numbersReleased.load(std::memory_order_relaxed);
  ::sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  int fd;
  if (s->nonblocking) {
    fd = ::accept4(s->fd, reinterpret_cast<::sockaddr*>(&peer), &peerLength,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  } else {
    const int listenFd = BeginBlocking(*s);
    lock.unlock();
    do {
      fd = ::accept4(listenFd, reinterpret_cast<::sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const int err = errno;
    lock.lock();
    if (!EndBlockingLocked(*s)) {
      if (fd >= 0) ::close(fd);
      return INVALID_SOCKET;
    }
    errno = err;
  }
  if (fd < 0) {
    const int err = errno;
    if (OutOfDescriptors(err)) StallAcceptLocked(*s, releasedBefore);
    WSASetLastError(MapErrno(err));
    RearmLocked(*s);
    return INVALID_SOCKET;
  }
  ForgetStale(fd);
  auto n = std::make_shared<Sock>();
  Lock newLock(n->mutex);  // the only two sockets ever locked together: listener first
  n->fd = fd;
  n->state = SockState::Connected;
  n->nonblocking = s->nonblocking;
  n->window = s->window;
  n->message = s->message;
  n->mask = s->mask;
  {
    std::lock_guard<FastMutex> table(T().mutex);
    if (T().startups == 0) return StoppedMeanwhileLocked(fd);
    n->serial = T().nextSerial++;
    SetEntryLocked(fd, n);
  }
  if (address) FromNative(peer, address, addrLength);
  PostEventLocked(*n, FD_WRITE, 0);
  RearmLocked(*n);
  RearmLocked(*s);
  return static_cast<SOCKET>(fd);
}

int connect(SOCKET handle, const sockaddr* name, int nameLength) {
  Lock lock;
  Sock* s = Enter(handle, &lock);
  if (!s) return SOCKET_ERROR;
  if (int e = TakeFault(*s, fault::Call::Connect)) return Fail(e);
  RefreshLocked(*s);
  switch (s->state) {
    case SockState::Listening: return Fail(WSAEINVAL);
    case SockState::Connecting: return Fail(WSAEALREADY);
    case SockState::Connected: return Fail(WSAEISCONN);
    case SockState::Failed: return Fail(WSAEINVAL);
    default: break;
  }
  ::sockaddr_in a;
  if (!ToNative(name, nameLength, &a)) return Fail(WSAEFAULT);
  if (a.sin_family != PF_INET) return Fail(WSAEAFNOSUPPORT);
  if (a.sin_addr.s_addr == 0) return Fail(WSAEADDRNOTAVAIL);  // Linux would connect to itself
  if (s->nonblocking) {
    int r = ::connect(s->fd, reinterpret_cast<::sockaddr*>(&a), sizeof a);
    if (r == 0) {
      s->state = SockState::Connected;
      PostEventLocked(*s, FD_CONNECT, 0);
      PostEventLocked(*s, FD_WRITE, 0);
      RearmLocked(*s);
      return Fail(WSAEWOULDBLOCK);  // Windows always completes asynchronously
    }
    if (errno == EINPROGRESS) {
      s->state = SockState::Connecting;
      RearmLocked(*s);
      return Fail(WSAEWOULDBLOCK);
    }
    if (errno == ECONNREFUSED || errno == ENETUNREACH || errno == ETIMEDOUT ||
        errno == EHOSTUNREACH) {
      s->state = SockState::Failed;
      s->connectError = MapErrno(errno);
      PostEventLocked(*s, FD_CONNECT, s->connectError);
      return Fail(WSAEWOULDBLOCK);
    }
    return Fail(MapErrno(errno));
  }
  s->state = SockState::Connecting;
  const int fd = BeginBlocking(*s);
  lock.unlock();
  int r = ::connect(fd, reinterpret_cast<::sockaddr*>(&a), sizeof a);
  int err = errno;
  if (r != 0 && err == EINTR) {  // the connect goes on in the background: wait for it
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    socklen_t len = sizeof err;
    ::getsockopt(fd, native::kSolSocket, native::kSoError, &err, &len);
    r = err == 0 ? 0 : -1;
  }
  lock.lock();
  if (!EndBlockingLocked(*s)) return SOCKET_ERROR;
  if (r == 0) {
    s->state = SockState::Connected;
    RearmLocked(*s);
    return 0;
  }
  s->state = SockState::Fresh;
  return Fail(MapErrno(err));
}

namespace {

// The rest of WSASend once the socket is entered: any number of buffers, blocking or
// not, with the fault settings applied.
int SendEnteredLocked(Sock* s, Lock& lock, WSABUF* buffers, DWORD count, DWORD* sent) {
  // A refusal set by the fault seam re-enables FD_WRITE, as a full socket's does.
  if (int e = SendRefusal(*s)) return e == WSAEWOULDBLOCK ? WouldBlockLocked(*s) : Fail(e);
  // Gather the buffers, cut to what fault injection lets through.
  std::size_t total = 0;
  for (DWORD i = 0; i < count; ++i) total += buffers[i].len;
  std::size_t allowed = SendAllowance(*s, total);
  if (total > 0 && allowed == 0) return WouldBlockLocked(*s);
  constexpr DWORD kMaxIov = 64;  // more buffers go out in the next call
  ::iovec iov[kMaxIov];
  int used = 0;
  for (DWORD i = 0; i < count && used < static_cast<int>(kMaxIov) && allowed > 0; ++i) {
    if (buffers[i].len == 0) continue;
    if (!buffers[i].buf) return Fail(WSAEFAULT);
    std::size_t take = std::min<std::size_t>(buffers[i].len, allowed);
    iov[used++] = {buffers[i].buf, take};
    allowed -= take;
  }
  ::msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<std::size_t>(used);
  const bool blocking = !s->nonblocking;
  const bool faulty = s->faulty;  // a fault budget to charge afterwards
  const int fd = blocking ? BeginBlocking(*s) : s->fd;
  if (blocking) lock.unlock();
  ssize_t n;
  // One buffer goes through send: on loopback the kernel's sendmsg path, which copies
  // in the message header and the vector, costs a few per cent more per call.
  do {
    n = used == 1 ? ::send(fd, iov[0].iov_base, iov[0].iov_len, MSG_NOSIGNAL)
                  : ::sendmsg(fd, &m, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;
  if (blocking) {
    lock.lock();
    if (!EndBlockingLocked(*s)) return SOCKET_ERROR;
  } else if (n >= 0 && !faulty) {
    *sent = static_cast<DWORD>(n);
    return 0;
  }
  int r = AfterSendLocked(*s, n, err);
  if (r == SOCKET_ERROR) return SOCKET_ERROR;
  *sent = static_cast<DWORD>(r);
  return 0;
}

}  // namespace

// A non-blocking send of one buffer with no fault about (every small frame) takes the
// short way: the checks SendRefusal makes, one system call, and on success nothing
// more. Everything else goes the way of WSASend.
VINET_HOT
int send(SOCKET handle, const char* buffer, int length, int) {
  if (length < 0) return Fail(WSAEINVAL);
  Lock lock;
  Sock* s = Enter(handle, &lock);
  if (!s) return SOCKET_ERROR;
  if (__builtin_expect(s->nonblocking && !s->faulty && length > 0 && buffer != nullptr &&
                           s->state == SockState::Connected && !s->shutSend && !s->aborted &&
                           !fault::g_pointsArmed.load(std::memory_order_relaxed),
                       1)) {
    const int fd = s->fd;
    ssize_t n;
    do {
      n = ::send(fd, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // The usual outcome, settled without touching the record again: the system call
    // has just pushed its cache lines out.
    if (n >= 0) return static_cast<int>(n);
    return AfterSendLocked(*s, n, errno);
  }
  WSABUF one{static_cast<ULONG>(length), const_cast<char*>(buffer)};
  DWORD sent = 0;
  if (SendEnteredLocked(s, lock, &one, 1, &sent) != 0) return SOCKET_ERROR;
  return static_cast<int>(sent);
}

VINET_HOT
int WSASend(SOCKET handle, WSABUF* buffers, DWORD count, DWORD* sent, DWORD, void* overlapped,
            void* completion) {
  if (overlapped || completion) return Fail(WSAEOPNOTSUPP);
  Lock lock;
  Sock* s = Enter(handle, &lock);
  if (!s) return SOCKET_ERROR;
  if (!sent || (count && !buffers)) return Fail(WSAEFAULT);
  return SendEnteredLocked(s, lock, buffers, count, sent);
}

namespace posix {
namespace {
// A recv that failed with `err`: a dead connection is latched as such.
VINET_COLD
int RecvFailedLocked(Sock& s, int err) {
  if (IsConnectionFailure(err)) {
    LatchAbortLocked(s, AbortCode(err));
    RearmLocked(s);
    return Fail(s.aborted);
  }
  RearmLocked(s);
  return Fail(MapErrno(err));
}

// FIONREAD's count for a connected socket. A read notification's FIONREAD and the recv
// of that count that follows would cost two system calls where a plain epoll loop
// makes one: instead, when the caller says the recv follows (`take`), the bytes are
// read here into a stash, which the recv then empties without a call. Otherwise they
// stay in the descriptor: a socket handed back to the application is read with the
// system's own recv, which knows no stash. A stream that fills the stash is counted by
// the system instead until it slows down, so that its large reads are not copied
// twice; so is a socket with a blocking call under way, which the bytes are for.
ULONG ReadableLocked(Sock& s, bool take) {
  const std::uint32_t held = Stashed(s);
  if (!take || held > 0 || s.bulk || !s.nonblocking || s.users > 0 || s.shutRecv) {
    const int n = Pending(s.fd);
    if (held == 0 && static_cast<std::uint32_t>(n) < kStashBytes / 2) s.bulk = false;
    return held + static_cast<ULONG>(n);
  }
  if (!s.stash) {
    std::unique_ptr<char[]>& spare = Thread().spareStash;
    s.stash = spare ? std::move(spare) : std::unique_ptr<char[]>(new (std::nothrow) char[kStashBytes]);
    if (!s.stash) return static_cast<ULONG>(Pending(s.fd));
  }
  ssize_t n;
  do {
    n = ::recv(s.fd, s.stash.get(), kStashBytes, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // The end of the stream stays for the recv to see; a dead connection is latched,
    // as the recv would have found it.
    if (n < 0 && IsConnectionFailure(errno)) {
      LatchAbortLocked(s, AbortCode(errno));
      RearmLocked(s);
    }
    ReturnStash(s);
    return 0;
  }
  s.stashTo = static_cast<std::uint32_t>(n);
  // Bytes in the stash are in no descriptor for epoll to report: a read notification
  // not yet posted for them (this count came first) is posted now.
  if (!s.readPosted && (s.mask & FD_READ)) {
    s.readPosted = true;
    PostEventLocked(s, FD_READ, 0);
  }
  if (s.stashTo < kStashBytes) return s.stashTo;
  s.bulk = true;
  return s.stashTo + static_cast<ULONG>(Pending(s.fd));
}

// recv on a socket with stashed bytes: those first, then what the descriptor holds up
// to `length`, as one recv of the descriptor would have returned them.
int RecvStashedLocked(Sock& s, char* buffer, int length, int flags) {
  const std::uint32_t take = std::min(Stashed(s), static_cast<std::uint32_t>(length));
  if (take > 0) std::memcpy(buffer, s.stash.get() + s.stashFrom, take);
  int n = static_cast<int>(take);
  if (static_cast<std::uint32_t>(length) > take) {
    ssize_t more;
    do {
      more = ::recv(s.fd, buffer + take, static_cast<std::size_t>(length) - take,
                    MSG_DONTWAIT | (flags & MSG_PEEK));
    } while (more < 0 && errno == EINTR);
    if (more > 0)
      n += static_cast<int>(more);
    else if (more == 0)
      s.peerClosed = true;
    else if (IsConnectionFailure(errno))
      LatchAbortLocked(s, AbortCode(errno));  // the next call reports it
  }
  if (!(flags & MSG_PEEK)) {
    s.stashFrom += take;
    if (Stashed(s) == 0) ReturnStash(s);
  }
  return n;
}
}  // namespace
}  // namespace posix

VINET_HOT
int recv(SOCKET handle, char* buffer, int length, int flags) {
  Lock lock;
  Sock* s = EnterForReceive(handle, &lock);
  if (!s) return SOCKET_ERROR;
  if (int e = TakeFault(*s, fault::Call::Recv)) return Fail(e);
  RefreshLocked(*s);
  if (s->state != SockState::Connected) return Fail(WSAENOTCONN);
  if (s->shutRecv) return Fail(WSAESHUTDOWN);
  if (s->aborted) return Fail(s->aborted);
  if (length < 0 || (length > 0 && !buffer)) return Fail(WSAEFAULT);
  s->readPosted = false;  // recv re-enables FD_READ, whatever its outcome
  if (Stashed(*s) > 0) {
    const int n = RecvStashedLocked(*s, buffer, length, flags);
    // What is left is readable at once: it is in no descriptor for epoll to report.
    if ((s->mask & FD_READ) && !s->aborted && (Stashed(*s) > 0 || (s->peerClosed && Pending(s->fd) > 0))) {
      s->readPosted = true;
      PostEventLocked(*s, FD_READ, 0);
    } else if (s->peerClosed) {
      MaybePostCloseLocked(*s);
    }
    RearmLocked(*s);
    return n;
  }
  const bool blocking = !s->nonblocking;
  const int fd = blocking ? BeginBlocking(*s) : s->fd;
  if (blocking) lock.unlock();
  ssize_t n;
  do {
    n = length == 0 ? 0 : ::recv(fd, buffer, static_cast<std::size_t>(length), flags & MSG_PEEK);
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;
  if (blocking) {
    lock.lock();
    if (!EndBlockingLocked(*s)) return SOCKET_ERROR;
  }
  if (n < 0) return RecvFailedLocked(*s, err);
  if (n == 0 && length > 0) s->peerClosed = true;
  if (s->peerClosed) {
    // Nothing more can arrive, so readiness no longer tells anything: decide now.
    if ((s->mask & FD_READ) && Pending(fd) > 0) {
      s->readPosted = true;
      PostEventLocked(*s, FD_READ, 0);
    } else {
      MaybePostCloseLocked(*s);
    }
  }
  RearmLocked(*s);
  return static_cast<int>(n);
}

int shutdown(SOCKET handle, int how) {
  Lock lock;
  Sock* s = Enter(handle, &lock);
  if (!s) return SOCKET_ERROR;
  if (int e = TakeFault(*s, fault::Call::Shutdown)) return Fail(e);
  if (how < SD_RECEIVE || how > SD_BOTH) return Fail(WSAEINVAL);
  RefreshLocked(*s);
  // Linux accepts a shutdown of a listening or connecting socket (and aborts the
  // connect); Windows refuses both.
  if (s->state != SockState::Connected) return Fail(WSAENOTCONN);
  if (s->aborted) return Fail(s->aborted);
  if (how != SD_RECEIVE && !s->shutSend) {
    if (::shutdown(s->fd, SHUT_WR) != 0 && errno != ENOTCONN) return Fail(MapErrno(errno));
    s->shutSend = true;
  }
  if (how != SD_SEND) s->shutRecv = true;
  return 0;
}

int closesocket(SOCKET handle) {
  {
    Lock lock;
    Sock* s = Enter(handle, &lock);
    if (!s) return SOCKET_ERROR;
    CloseLocked(s);
  }
  WakeStalledAccepts();
  return 0;
}

VINET_HOT
int ioctlsocket(SOCKET handle, long command, ULONG* argument) {
  Lock lock;
  Sock* s = EnterForReceive(handle, &lock);
  if (!s) return SOCKET_ERROR;
  if (!argument) return Fail(WSAEFAULT);
  if (command == FIONREAD || command == FIONREAD_THEN_RECV) {
    RefreshLocked(*s);
    *argument = s->state == SockState::Connected && !s->aborted
                    ? ReadableLocked(*s, command == FIONREAD_THEN_RECV)
                    : 0;
    return 0;
  }
  if (command == FIONBIO) {
    if (*argument == 0 && s->mask != 0) return Fail(WSAEINVAL);
    int fl = ::fcntl(s->fd, F_GETFL);
    ::fcntl(s->fd, F_SETFL, *argument ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
    s->nonblocking = *argument != 0;
    return 0;
  }
  return Fail(WSAEINVAL);
}

int getpeername(SOCKET handle, sockaddr* name, int* nameLength) {
  Lock lock;
  Sock* s = Enter(handle, &lock);
  if (!s) return SOCKET_ERROR;
  RefreshLocked(*s);
  if (s->state != SockState::Connected || s->aborted) return Fail(WSAENOTCONN);
  ::sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(s->fd, reinterpret_cast<::sockaddr*>(&a), &len) != 0)
    return Fail(MapErrno(errno));
  if (int e = FromNative(a, name, nameLength)) return Fail(e);
  return 0;
}

int getsockname(SOCKET handle, sockaddr* name, int* nameLength) {
  Lock lock;
  Sock* s = Enter(handle, &lock);
  if (!s) return SOCKET_ERROR;
  if (s->state == SockState::Fresh) return Fail(WSAEINVAL);
  ::sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(s->fd, reinterpret_cast<::sockaddr*>(&a), &len) != 0)
    return Fail(MapErrno(errno));
  if (int e = FromNative(a, name, nameLength)) return Fail(e);
  return 0;
}

namespace {
// Windows option → native level and name; false when not supported.
bool NativeOption(int level, int name, int* nativeLevel, int* nativeName) {
  if (level == SOL_SOCKET) {
    *nativeLevel = native::kSolSocket;
    switch (name) {
      case SO_REUSEADDR: *nativeName = native::kSoReuseAddr; return true;
      case SO_KEEPALIVE: *nativeName = native::kSoKeepAlive; return true;
      case SO_LINGER: *nativeName = native::kSoLinger; return true;
      case SO_SNDBUF: *nativeName = native::kSoSndBuf; return true;
      case SO_RCVBUF: *nativeName = native::kSoRcvBuf; return true;
      case SO_ERROR: *nativeName = native::kSoError; return true;
      default: return false;
    }
  }
  if (level == IPPROTO_TCP && name == TCP_NODELAY) {
    *nativeLevel = IPPROTO_TCP;
    *nativeName = native::kTcpNoDelay;
    return true;
  }
  return false;
}
}  // namespace

int setsockopt(SOCKET handle, int level, int name, const char* value, int valueLength) {
  Lock lock;
  Sock* s = Enter(handle, &lock);
  if (!s) return SOCKET_ERROR;
  int nl, nn;
  if (!NativeOption(level, name, &nl, &nn) || name == SO_ERROR) return Fail(WSAENOPROTOOPT);
  if (!value) return Fail(WSAEFAULT);
  if (level == SOL_SOCKET && name == SO_LINGER) {
    if (valueLength < static_cast<int>(sizeof(linger))) return Fail(WSAEFAULT);
    linger l;
    std::memcpy(&l, value, sizeof l);
    ::linger native{l.l_onoff ? 1 : 0, l.l_linger};
    if (::setsockopt(s->fd, nl, nn, &native, sizeof native) != 0) return Fail(MapErrno(errno));
    return 0;
  }
  if (valueLength < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
  int v;
  std::memcpy(&v, value, sizeof v);
  if (::setsockopt(s->fd, nl, nn, &v, sizeof v) != 0) return Fail(MapErrno(errno));
  return 0;
}

int getsockopt(SOCKET handle, int level, int name, char* value, int* valueLength) {
  Lock lock;
  Sock* s = Enter(handle, &lock);
  if (!s) return SOCKET_ERROR;
  int nl, nn;
  if (!NativeOption(level, name, &nl, &nn)) return Fail(WSAENOPROTOOPT);
  if (!value || !valueLength) return Fail(WSAEFAULT);
  if (level == SOL_SOCKET && name == SO_LINGER) {
    if (*valueLength < static_cast<int>(sizeof(linger))) return Fail(WSAEFAULT);
    ::linger native{};
    socklen_t len = sizeof native;
    if (::getsockopt(s->fd, nl, nn, &native, &len) != 0) return Fail(MapErrno(errno));
    linger l{static_cast<std::uint16_t>(native.l_onoff ? 1 : 0),
             static_cast<std::uint16_t>(native.l_linger)};
    std::memcpy(value, &l, sizeof l);
    *valueLength = sizeof l;
    return 0;
  }
  if (*valueLength < static_cast<int>(sizeof(int))) return Fail(WSAEFAULT);
  int v = 0;
  if (name == SO_ERROR && level == SOL_SOCKET) {
    RefreshLocked(*s);
    v = s->state == SockState::Failed ? s->connectError : s->aborted;
  } else {
    socklen_t len = sizeof v;
    if (::getsockopt(s->fd, nl, nn, &v, &len) != 0) return Fail(MapErrno(errno));
    if (name == TCP_NODELAY || name == SO_REUSEADDR || name == SO_KEEPALIVE) v = v ? 1 : 0;
  }
  std::memcpy(value, &v, sizeof v);
  *valueLength = sizeof v;
  return 0;
}

std::uint32_t inet_addr(const char* text) {
  if (!text || !*text) return INADDR_NONE;
  ::in_addr a{};
  // inet_aton takes the BSD forms Windows takes ("127.1", hex, octal) and, like
  // Windows, stops at the first space.
  if (::inet_aton(text, &a) == 0) return INADDR_NONE;
  return a.s_addr;
}

char* inet_ntoa(in_addr address) {
  thread_local char text[16];
  const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

namespace {
// The per-thread host entry that gethostbyname and gethostbyaddr share.
struct HostEntry {
  hostent entry{};
  std::string name;
  std::vector<std::uint32_t> addresses;
  std::vector<char*> addressList;
  char* aliases[1] = {nullptr};

  hostent* Fill(std::string n, std::vector<std::uint32_t> a) {
    name = std::move(n);
    addresses = std::move(a);
    addressList.clear();
    for (auto& x : addresses) addressList.push_back(reinterpret_cast<char*>(&x));
    addressList.push_back(nullptr);
    entry.h_name = name.data();
    entry.h_aliases = aliases;
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = addressList.data();
    return &entry;
  }
};

// On the heap: the library's thread-local block is taken from the loader's small
// static reserve (thread_state.h).
HostEntry& ThreadHostEntry() {
  thread_local std::unique_ptr<HostEntry> e;
  if (!e) e = std::make_unique<HostEntry>();
  return *e;
}

int MapLookupError(int eai) {
  switch (eai) {
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
    case EAI_MEMORY: return WSAENOBUFS;
    default: return WSAHOST_NOT_FOUND;
  }
}

}  // namespace

hostent* gethostbyname(const char* name) {
  if (!Started()) {
    WSASetLastError(WSANOTINITIALISED);
    return nullptr;
  }
  std::string host;
  if (!name || !*name) {
    // Windows names the local host here; glibc would find nothing for "".
    char local[256] = {};
    if (::gethostname(local, sizeof local - 1) != 0) {
      WSASetLastError(WSANO_RECOVERY);
      return nullptr;
    }
    host = local;
  } else {
    host = name;
  }
  ::in_addr dotted{};
  if (::inet_aton(host.c_str(), &dotted) != 0)
    return ThreadHostEntry().Fill(host, {dotted.s_addr});
  ::addrinfo hints{};
  hints.ai_family = PF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  ::addrinfo* found = nullptr;
  int r = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (r != 0 || !found) {
    WSASetLastError(MapLookupError(r));
    return nullptr;
  }
  std::string canonical = found->ai_canonname ? found->ai_canonname : host;
  std::vector<std::uint32_t> addresses;
  for (auto* p = found; p; p = p->ai_next) {
    auto v = reinterpret_cast<::sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
    if (std::find(addresses.begin(), addresses.end(), v) == addresses.end())
      addresses.push_back(v);
  }
  ::freeaddrinfo(found);
  return ThreadHostEntry().Fill(canonical, addresses);
}

hostent* gethostbyaddr(const char* address, int length, int type) {
  if (!Started()) {
    WSASetLastError(WSANOTINITIALISED);
    return nullptr;
  }
  if (!address) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  if (type != AF_INET) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  if (length != 4) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  ::sockaddr_in a{};
  a.sin_family = PF_INET;
  std::memcpy(&a.sin_addr.s_addr, address, 4);
  char host[NI_MAXHOST];
  int r = ::getnameinfo(reinterpret_cast<::sockaddr*>(&a), sizeof a, host, sizeof host, nullptr,
                        0, NI_NAMEREQD);
  if (r != 0) {
    WSASetLastError(MapLookupError(r));
    return nullptr;
  }
  return ThreadHostEntry().Fill(host, {a.sin_addr.s_addr});
}

int WSAAsyncSelect(SOCKET handle, HWND window, UINT message, long mask) {
  Lock lock;
  Sock* s = Enter(handle, &lock);
  if (!s) return SOCKET_ERROR;
  if (mask != 0) {
    std::lock_guard<FastMutex> messages(EmulationMutex());
    if (!WindowQueueLocked(window)) return Fail(WSAEINVAL);
  }
  int fl = ::fcntl(s->fd, F_GETFL);
  ::fcntl(s->fd, F_SETFL, fl | O_NONBLOCK);
  s->nonblocking = true;
  s->window = mask ? window : nullptr;
  s->message = message;
  s->mask = mask;
  s->readPosted = s->acceptPosted = false;
  // Events whose condition already holds are posted at once (again on every call).
  RefreshLocked(*s);
  if (mask) {
    pollfd p{s->fd, POLLIN | POLLOUT | POLLRDHUP, 0};
    ::poll(&p, 1, 0);
    if (s->state == SockState::Listening) {
      if (p.revents & POLLIN) {
        s->acceptPosted = true;
        PostEventLocked(*s, FD_ACCEPT, 0);
      }
    } else if (s->state == SockState::Connected) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) NotePeerClosedLocked(*s);
      if (!s->aborted && AnyWaiting(*s) && (mask & FD_READ)) {
        s->readPosted = true;
        PostEventLocked(*s, FD_READ, 0);
      }
      if ((p.revents & POLLOUT) && !s->shutSend && !s->aborted) {
        s->writeArmed = false;
        PostEventLocked(*s, FD_WRITE, 0);
      }
      if (s->peerClosed && (mask & FD_CLOSE)) {
        s->closePosted = false;
        MaybePostCloseLocked(*s);
      }
    }
  }
  RearmLocked(*s);
  return 0;
}

namespace fault {

namespace {
template <typename F>
void WithSocket(SOCKET handle, F f) {
  std::shared_ptr<Sock> s;
  {
    std::lock_guard<FastMutex> table(T().mutex);
    s = FindLocked(handle);
  }
  if (!s) return;
  Lock lock(s->mutex);
  if (!s->closed) {
    s->faulty = true;
    f(*s);
    RearmLocked(*s, /*narrow=*/true);
  }
}
}  // namespace

void SetSendChunk(SOCKET s, int bytes) {
  WithSocket(s, [&](Sock& x) { x.sendChunk = bytes < 0 ? -1 : bytes; });
}

void SetSendBudget(SOCKET s, long long bytes) {
  WithSocket(s, [&](Sock& x) { x.sendBudget = bytes < 0 ? -1 : bytes; });
}

void FailNext(SOCKET s, Call call, int wsaError) {
  WithSocket(s, [&](Sock& x) {
    x.failCall = call;
    x.failError = wsaError;
  });
}

void Clear(SOCKET s) {
  WithSocket(s, [&](Sock& x) {
    x.sendChunk = -1;
    x.sendBudget = -1;
    x.failError = 0;
    x.faulty = false;
  });
}

}  // namespace fault

}  // namespace vinet::plat
