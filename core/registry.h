// The Connection record of every managed socket and the process-wide table that holds
// them in creation order.
//
// Lifetime. A Connection is reference counted: the table holds one reference while it
// is registered, and FindConnection hands out another to whoever works with it (a
// sender on any thread, the dispatch, a queue operation). Removing a Connection from
// the table (Retire) drops only the table's reference; the record, its queue and its
// receive buffer are released, and its socket closed if asked, when the last holder
// lets go. So a sender racing a close never touches a released record, and a closed
// descriptor is never reused under a sender that still holds it.
//
// Locks, always entered in this order when several are held:
//   sendLock  (re-entrant) whole frames, the flush, changes of the callback fields;
//   queueLock (re-entrant) the SendQueue links, held only for a look or a change;
//   stateLock the dispatch fields and `ended`;
//   the table's own mutex, held only inside this file.
// Callbacks never run with queueLock, stateLock or the table mutex held.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/stats.h"
#include "platform/platform.h"
#include "vinet/core.h"

namespace vinet {

struct SendQueueNode;

// The fields a notification and a send touch come first, so that a message costs a
// few cache lines of its Connection, not a dozen (after a context switch each one is a
// miss).
struct Connection {
  plat::SOCKET socket = 0;
  // Lifetime (see the top of the file).
  std::atomic<int> references{0};
  // The dispatch's activity word: the activations of the event window procedure running
  // for this Connection, and the Activity flags. The dispatching thread enters and
  // leaves by compare-and-swap without stateLock while nothing is deferred; every other
  // change is made under stateLock, also by compare-and-swap, so that an activation
  // ending and a close from another thread never both miss each other.
  std::atomic<std::uint32_t> activity{0};
  std::atomic<std::int32_t> autoProcess{1};
  // The largest body a frame may announce or carry; 0: no limit but the buffer's.
  // Set from any thread.
  std::atomic<std::uint32_t> recvMaxBody{0};

  // Receive state: touched only by the dispatch thread.
  std::int32_t recvDeclaredLength = 0;
  std::int32_t recvCount = 0;
  std::int32_t recvBodyLength = 0;
  std::int32_t recvCapacity = 0;
  std::int32_t recvType = 0;
  std::int32_t recvState = 0;
  // Where the parser's scan resumes and a header tag whose header is not yet whole
  // (its offset + 1, 0: none); offsets from the first byte held.
  std::int32_t recvScanFrom = 0;
  std::int32_t recvPendingTag = 0;
  std::uint8_t* recvBuffer = nullptr;  // kernel block

  // The callbacks and their user data: changed under sendLock, a whole pair at a time,
  // and read without a lock (callbacks.h): a reader that meets a change under way
  // (callbackVersion odd, or moved on meanwhile) reads again.
  std::atomic<std::uint32_t> callbackVersion{0};
  std::atomic<VINET_INET_CALLBACK> callback{nullptr};
  std::atomic<void*> callbackUserData{nullptr};
  std::atomic<VINET_COMMAND_CALLBACK> commandCallback{nullptr};
  std::atomic<void*> commandUserData{nullptr};
  std::atomic<VINET_RESPONSE_CALLBACK> responseCallback{nullptr};
  std::atomic<void*> responseUserData{nullptr};
  // The native parameter records handed to packet callbacks where the body's 32-bit
  // fields cannot hold addresses (a kernel block owned by command/packet_delivery.cpp).
  void* packetScratch = nullptr;

  ConnectionStats stats;

  SendQueueNode* sendQueueHead = nullptr;  // queueLock
  SendQueueNode* sendQueueTail = nullptr;  // queueLock
  std::uint64_t lastEntryId = 0;           // queueLock: identity of queued runs
  // sendLock: open V_InetBeginBatch calls, and a released queue block kept for reuse
  // (transport/send_queue.cpp).
  std::int32_t batchDepth = 0;
  // Set once the Connection is being removed (with Activity::kEnded, under stateLock);
  // no new work starts on it after that. Every send reads it, with the fields around.
  std::atomic<bool> ended{false};
  void* spareQueueBlock = nullptr;
  plat::CRITICAL_SECTION sendLock;
  plat::CRITICAL_SECTION queueLock;

  // What the dispatch defers to its outermost activation, under stateLock.
  std::mutex stateLock;
  bool pendingRead = false;
  std::int32_t pendingReadError = 0;
  bool pendingClose = false;
  std::int32_t pendingCloseError = 0;
  bool pendingDetach = false;
  // The pending detach waits for the queue: what is queued when it is due goes out first.
  bool pendingDetachWaits = false;

  bool closeSocketOnRelease = false;  // written under the table mutex before release
  // The socket layer's run the socket belongs to (see CleanUpSocketLayer).
  std::uint32_t layerRun = 0;
  // The table's own (under its mutex): the next younger Connection of the same socket.
  Connection* nextSameSocket = nullptr;
};

// The flags of Connection::activity beside the count of activations.
namespace Activity {
constexpr std::uint32_t kDepth = 0x00ffffff;
// pendingRead, pendingClose or pendingDetach is set: the outermost activation ends
// through stateLock.
constexpr std::uint32_t kDeferred = 1u << 29;
// pendingClose with no status (HardCloseAsked).
constexpr std::uint32_t kHardClose = 1u << 30;
constexpr std::uint32_t kEnded = 1u << 31;
}  // namespace Activity

// A callback closed the connection hard (a pending close that no close notification
// carries a status for): what is still held or queued is dropped with it, without
// events, so nothing reaches the application or the wire after it asked for the close.
// A close notification deferred meanwhile carries a status, so the peer's last frames
// are still delivered then. Read without a lock: the receive engine asks after every
// frame.
inline bool HardCloseAsked(const Connection& c) {
  return (c.activity.load(std::memory_order_acquire) & Activity::kHardClose) != 0;
}

// A counted reference to a Connection; empty when none was found.
class ConnectionRef {
 public:
  ConnectionRef() = default;
  ~ConnectionRef() {
    if (connection_) reset();  // moved-from references, the usual case on return paths, cost nothing
  }
  ConnectionRef(ConnectionRef&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  ConnectionRef& operator=(ConnectionRef&& other) noexcept;
  ConnectionRef(const ConnectionRef&) = delete;
  ConnectionRef& operator=(const ConnectionRef&) = delete;

  // A new reference to a Connection the caller already holds one for.
  static ConnectionRef Retain(Connection& connection);

  Connection* get() const { return connection_; }
  Connection* operator->() const { return connection_; }
  Connection& operator*() const { return *connection_; }
  explicit operator bool() const { return connection_ != nullptr; }
  void reset();

 private:
  friend ConnectionRef AdoptReference(Connection*);
  explicit ConnectionRef(Connection* adopted) : connection_(adopted) {}
  Connection* connection_ = nullptr;
};

// Registers a new Connection (autoProcess 1, everything else zero) behind the others
// and returns a reference to it; empty when an allocation fails (nothing changes).
// Does not look for an existing Connection of the same socket.
ConnectionRef CreateConnection(plat::SOCKET socket, VINET_INET_CALLBACK callback,
                               void* callbackUserData);
// The oldest Connection registered for `socket`, or empty.
ConnectionRef FindConnection(plat::SOCKET socket);
// Removes the socket's (oldest) Connection; what it owns is released when the last
// holder lets go. Neither shuts down nor closes the socket, raises no event. 1 when a
// Connection was removed, 0 when none was registered.
int DestroyConnection(plat::SOCKET socket);

// Takes `connection` out of the table (if it is still in it): the caller has set
// `ended` and holds a reference. With `closeSocket`, the socket is closed when the
// record is released, and shut down at once if another holder still has it, so that
// holder's sends fail instead of leaving. False when it was no longer registered.
bool Retire(Connection& connection, bool closeSocket);

// References to every registered Connection, in creation order.
std::vector<ConnectionRef> SnapshotConnections();
int ConnectionCount();
// Empties the table and releases every record and what it owns, closing no socket and
// raising no event (library unload).
void ReleaseAllConnections();

// WSACleanup, for V_InetShutDown. The last clean-up closes every socket, and the
// numbers are reused at once: then every Connection is ended and released without
// closing a socket or raising an event, and no record released later (one a sender
// still held) closes its old number. The table is held meanwhile, so no new socket
// with a reused number is registered behind a stale record. WSACleanup's result.
int CleanUpSocketLayer();

// Holds a critical section for the scope.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(plat::CRITICAL_SECTION& section) : section_(section) {
    plat::EnterCriticalSection(&section_);
  }
  ~CriticalSectionLock() { plat::LeaveCriticalSection(&section_); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  plat::CRITICAL_SECTION& section_;
};

}  // namespace vinet
