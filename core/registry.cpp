// The table of Connections: a kernel block of pointers in creation order, resized by
// one entry on every creation and removal, and beside it an index by socket (open
// addressing in a kernel block of its own), so a lookup costs the same with one
// Connection or fifty thousand. One mutex makes lookups and removals safe from any
// thread; reference counts keep a removed record alive until its last holder is done.
#include "core/registry.h"

#include <chrono>
#include <new>

#include "toolkit/kernel.h"
#include "core/dispatch.h"
#include "core/transport_hooks.h"
#include "platform/hot_path.h"

namespace vinet {

namespace {

// What a lookup reads comes first, and the critical section's own fields follow in the
// same cache line (the record starts on one): a lookup after a sleep misses once here.
struct alignas(64) Table {
  Table() { plat::InitializeCriticalSection(&mutex); }
  int count = 0;
  // The index: `capacity` slots (a power of two, at most half of them used, none
  // while the table is empty), each the oldest Connection of one socket; younger ones
  // of the same socket follow it through nextSameSocket.
  std::uint32_t capacity = 0;
  Connection** slots = nullptr;
  Connection** entries = nullptr;  // kernel block of `count` pointers, none when empty
  // Entered for every notification and every send: a critical section costs less
  // than a std::mutex on both platforms.
  plat::CRITICAL_SECTION mutex;
  std::uint32_t layerRun = 0;  // counts the socket layer's last clean-ups
};

constexpr std::uint32_t kFirstCapacity = 16;

std::uint32_t Home(const Table& t, plat::SOCKET socket) {
  // Fibonacci hashing: handles are small numbers, or multiples of 4 on Windows.
  const std::uint64_t h = static_cast<std::uint64_t>(socket) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint32_t>(h >> 32) & (t.capacity - 1);
}

// The slot that holds `socket`, or the empty one where it would go.
std::uint32_t SlotOf(const Table& t, plat::SOCKET socket) {
  std::uint32_t i = Home(t, socket);
  while (t.slots[i] && t.slots[i]->socket != socket) i = (i + 1) & (t.capacity - 1);
  return i;
}

// Room for one more socket in the index; false when the larger block cannot be had
// (nothing changes then).
bool ReserveSlot(Table& t) {
  if (static_cast<std::uint64_t>(t.count + 1) * 2 <= t.capacity) return true;
  const std::uint32_t capacity = t.capacity ? t.capacity * 2 : kFirstCapacity;
  auto* slots = static_cast<Connection**>(
      kernel::KernelAllocate(static_cast<std::uint32_t>(sizeof(Connection*)) * capacity));
  if (!slots) return false;
  for (std::uint32_t i = 0; i < capacity; ++i) slots[i] = nullptr;
  Connection** old = t.slots;
  const std::uint32_t oldCapacity = t.capacity;
  t.slots = slots;
  t.capacity = capacity;
  for (std::uint32_t i = 0; i < oldCapacity; ++i)
    if (old[i]) t.slots[SlotOf(t, old[i]->socket)] = old[i];
  kernel::KernelFree(old);
  return true;
}

void IndexInsert(Table& t, Connection* c) {
  Connection** link = &t.slots[SlotOf(t, c->socket)];
  while (*link) link = &(*link)->nextSameSocket;  // behind older ones of its socket
  *link = c;
}

// Empties slot `i`, moving later entries of its probe run back so that every entry
// stays reachable from its home slot.
void EraseSlot(Table& t, std::uint32_t i) {
  const std::uint32_t mask = t.capacity - 1;
  std::uint32_t j = i;
  for (;;) {
    t.slots[i] = nullptr;
    for (;;) {
      j = (j + 1) & mask;
      if (!t.slots[j]) return;
      const std::uint32_t home = Home(t, t.slots[j]->socket);
      // Stays where it is when its home lies cyclically in (i, j].
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) break;
    }
    t.slots[i] = t.slots[j];
    i = j;
  }
}

void IndexRemove(Table& t, Connection* c) {
  const std::uint32_t i = SlotOf(t, c->socket);
  Connection** link = &t.slots[i];
  while (*link && *link != c) link = &(*link)->nextSameSocket;
  if (!*link) return;
  *link = c->nextSameSocket;
  c->nextSameSocket = nullptr;
  if (!t.slots[i]) EraseSlot(t, i);
}

// Takes every record out of the table; the caller releases the entries block and the
// table's references. The table mutex is held.
Connection** TakeAll(Table& t, int* count) {
  Connection** entries = t.entries;
  *count = t.count;
  for (int i = 0; i < t.count; ++i) entries[i]->nextSameSocket = nullptr;
  kernel::KernelFree(t.slots);
  t.slots = nullptr;
  t.capacity = 0;
  t.entries = nullptr;
  t.count = 0;
  return entries;
}

VINET_HOT
Table& table() {
  static Table* t = new Table;  // never destroyed: the library may unload after statics
  return *t;
}

// Whether Windows Sockets is started: closing a handle that is no socket tells (Wine's
// getsockopt says WSAENOTSOCK either way).
bool SocketLayerRunning() {
  plat::closesocket(plat::INVALID_SOCKET);
  return plat::WSAGetLastError() != plat::WSANOTINITIALISED;
}

void ReleaseRecord(Connection* c) {
  if (c->closeSocketOnRelease) {
    // Under the table mutex, so a clean-up cannot close the socket in between.
    Table& t = table();
    CriticalSectionLock guard(t.mutex);
    if (c->layerRun == t.layerRun) plat::closesocket(c->socket);
  }
  kTransportHooks.releaseSendQueue(*c);
  kernel::KernelFree(c->recvBuffer);
  kernel::KernelFree(c->packetScratch);
  plat::DeleteCriticalSection(&c->queueLock);
  plat::DeleteCriticalSection(&c->sendLock);
  c->~Connection();
  kernel::KernelFree(c);
}

void DropReference(Connection* c) {
  if (c->references.fetch_sub(1, std::memory_order_acq_rel) == 1) ReleaseRecord(c);
}

// Removes entry `index` from the order and the index; the table mutex is held.
void RemoveEntry(Table& t, int index) {
  IndexRemove(t, t.entries[index]);
  for (int i = index; i + 1 < t.count; ++i) t.entries[i] = t.entries[i + 1];
  --t.count;
  if (t.count == 0) {
    kernel::KernelFree(t.entries);
    t.entries = nullptr;
    kernel::KernelFree(t.slots);
    t.slots = nullptr;
    t.capacity = 0;
    return;
  }
  // A failed shrink keeps the larger block.
  void* smaller = kernel::KernelReallocate(
      t.entries, static_cast<std::uint32_t>(sizeof(Connection*)) * static_cast<std::uint32_t>(t.count));
  if (smaller) t.entries = static_cast<Connection**>(smaller);
}

}  // namespace

ConnectionRef AdoptReference(Connection* c) { return ConnectionRef(c); }

ConnectionRef& ConnectionRef::operator=(ConnectionRef&& other) noexcept {
  if (this != &other) {
    reset();
    connection_ = other.connection_;
    other.connection_ = nullptr;
  }
  return *this;
}

ConnectionRef ConnectionRef::Retain(Connection& connection) {
  connection.references.fetch_add(1, std::memory_order_relaxed);
  return ConnectionRef(&connection);
}

VINET_HOT
void ConnectionRef::reset() {
  if (connection_) DropReference(connection_);
  connection_ = nullptr;
}

ConnectionRef CreateConnection(plat::SOCKET socket, VINET_INET_CALLBACK callback,
                               void* callbackUserData) {
  void* block = kernel::KernelAllocate(sizeof(Connection));
  if (!block) return {};
  const std::int64_t openedAtMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  Table& t = table();
  {
    CriticalSectionLock guard(t.mutex);
    const auto bytes = static_cast<std::uint32_t>(sizeof(Connection*)) *
                       static_cast<std::uint32_t>(t.count + 1);
    void* grown = t.count == 0 ? kernel::KernelAllocate(bytes)
                               : kernel::KernelReallocate(t.entries, bytes);
    if (!grown) {
      kernel::KernelFree(block);
      return {};
    }
    t.entries = static_cast<Connection**>(grown);
    if (!ReserveSlot(t)) {  // a larger entries block may stay: the table is unchanged
      kernel::KernelFree(block);
      if (t.count == 0) {  // an empty table holds no block
        kernel::KernelFree(t.entries);
        t.entries = nullptr;
      }
      return {};
    }
    auto* c = new (block) Connection;
    c->socket = socket;
    c->callback.store(callback, std::memory_order_relaxed);  // published by the table mutex
    c->callbackUserData.store(callbackUserData, std::memory_order_relaxed);
    c->stats.openedAtMs = openedAtMs;
    plat::InitializeCriticalSection(&c->queueLock);
    plat::InitializeCriticalSection(&c->sendLock);
    c->layerRun = t.layerRun;
    c->references.store(2, std::memory_order_relaxed);  // the table's and the caller's
    t.entries[t.count++] = c;
    IndexInsert(t, c);
    return AdoptReference(c);
  }
}

VINET_HOT
ConnectionRef FindConnection(plat::SOCKET socket) {
  Table& t = table();
  CriticalSectionLock guard(t.mutex);
  if (t.count == 0) return {};
  Connection* c = t.slots[SlotOf(t, socket)];
  return c ? ConnectionRef::Retain(*c) : ConnectionRef();
}

int DestroyConnection(plat::SOCKET socket) {
  ConnectionRef c = FindConnection(socket);
  if (!c) return 0;
  {
    std::lock_guard<std::mutex> guard(c->stateLock);
    MarkEndedLocked(*c);
  }
  return Retire(*c, false) ? 1 : 0;
}

bool Retire(Connection& connection, bool closeSocket) {
  Table& t = table();
  {
    CriticalSectionLock guard(t.mutex);
    // A removal may search and move the whole order (a few microseconds at fifty
    // thousand Connections); lookups, the frequent case, use the index.
    int index = -1;
    for (int i = 0; i < t.count; ++i) {
      if (t.entries[i] == &connection) {
        index = i;
        break;
      }
    }
    if (index < 0) return false;
    RemoveEntry(t, index);
    connection.closeSocketOnRelease = closeSocket;
  }
  // The table's reference and the caller's: anything beyond is another holder, which
  // may be about to send. Shut the socket so those bytes fail; it is still open, so
  // its descriptor cannot be reused until the holder lets go.
  if (closeSocket && connection.references.load(std::memory_order_acquire) > 2)
    plat::shutdown(connection.socket, plat::SD_BOTH);
  DropReference(&connection);
  return true;
}

std::vector<ConnectionRef> SnapshotConnections() {
  Table& t = table();
  std::vector<ConnectionRef> all;
  CriticalSectionLock guard(t.mutex);
  all.reserve(static_cast<std::size_t>(t.count));
  for (int i = 0; i < t.count; ++i) all.push_back(ConnectionRef::Retain(*t.entries[i]));
  return all;
}

int ConnectionCount() {
  Table& t = table();
  CriticalSectionLock guard(t.mutex);
  return t.count;
}

namespace {

// Releases the table's references to `count` records taken out of it.
void ReleaseTaken(Connection** entries, int count) {
  for (int i = 0; i < count; ++i) {
    {
      std::lock_guard<std::mutex> state(entries[i]->stateLock);
      MarkEndedLocked(*entries[i]);
    }
    DropReference(entries[i]);
  }
  kernel::KernelFree(entries);
}

}  // namespace

void ReleaseAllConnections() {
  Table& t = table();
  Connection** entries;
  int count;
  {
    CriticalSectionLock guard(t.mutex);
    entries = TakeAll(t, &count);
    for (int i = 0; i < count; ++i) entries[i]->closeSocketOnRelease = false;
  }
  ReleaseTaken(entries, count);
}

int CleanUpSocketLayer() {
  Table& t = table();
  Connection** entries = nullptr;
  int count = 0;
  int result;
  {
    CriticalSectionLock guard(t.mutex);
    result = plat::WSACleanup();
    if (result == 0 && !SocketLayerRunning()) {
      ++t.layerRun;
      entries = TakeAll(t, &count);
    }
  }
  ReleaseTaken(entries, count);
  return result;
}

}  // namespace vinet
