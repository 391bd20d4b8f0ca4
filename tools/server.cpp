// The receiving side (see server.h). Every callback runs on the main thread inside the
// event loop; a client's record lives from its accept to its close event.
#include "server.h"

#if defined(_WIN32)
#include <winsock2.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "media.h"
#include "net.h"
#include "stats.h"

namespace vinet::tool {

// A frame is "large" from this size on: its receive progress is logged.
constexpr std::int32_t kLargeFrame = 1 << 20;

// The per-connection state. Its address is the userData of both library callbacks and also its key
// in clients_, so the record must stay at one place in memory; the map holds it through a
// unique_ptr for that.
struct Server::Client {
  Server* server = nullptr;
  VINET_SOCKET socket = VINET_INVALID_SOCKET;
  int number = 0;
  std::string peer;
  // Between a header (RECEIVE_START) and the frame's delivery: a USER1 event then is a
  // frame of type 1, otherwise it carries bytes that belong to no frame.
  bool inFrame = false;
  // The body size the header announced; it is also what Deliver records as an image's size.
  std::int32_t declared = 0;
  std::uint64_t received = 0;
  int passes = 0;
  // The last tenth of a large frame that was logged, so that each is logged once.
  int tenthsLogged = 0;
  double frameStartMs = 0;
  int frames = 0;
  std::uint64_t bytes = 0;
  // Unframed bytes: one arrival and one file per connection, appended to.
  std::size_t rawArrival = SIZE_MAX;
  // -1 whenever there is nothing to append to: no output folder, no unframed bytes yet, a file
  // that could not be created, or a write that failed.
  int rawFd = -1;
  // The last statistics read: the library forgets a connection before its close event.
  VINET_STATISTICS stats{};
  bool haveStats = false;
};

// Each byte is XORed in before the multiplication, as in FNV-1a, and overflow wraps as unsigned
// arithmetic does. The result is the complete state, so passing it as the seed continues the
// digest: "ab" and then "cd" gives the same value as "abcd", which Unframed relies on. With size 0
// the seed comes back and data is never read, so it may be null.
std::uint64_t Digest(const void* data, std::size_t size, std::uint64_t seed) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t h = seed;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

// The parameter is moved from, so windows_ is built from the member outDir_. Members are
// initialised in the order of their declaration, so outDir_ has to be declared before windows_ in
// the class.
Server::Server(Log& log, std::string outDir)
    : log_(log), outDir_(std::move(outDir)), windows_(log, outDir_) {}

Server::~Server() { Close(); }

// The library keeps this as userData, so the Server must not move or go away while the listener is
// open.
std::int32_t Server::Listen(std::uint16_t port) {
  const std::int32_t r = V_InetServerInit(port, &listener_, &OnListenEvent, this);
  if (r != INET_SUCCESS) {
    // Leaves nothing for Close to close after a failed start.
    listener_ = VINET_INVALID_SOCKET;
    return r;
  }
  // For a requested port of 0 only the socket knows the number that was chosen.
  port_ = LocalPort(listener_);
  return INET_SUCCESS;
}

void Server::NoteStatistics(Client& c) {
  // The order of the operands matters: the read comes first so that every call refreshes the
  // figures. With haveStats in front, the first success would end all further reads. A failed read
  // does not clear the flag, so the earlier figures still count.
  if (showStats_) c.haveStats = ReadStatistics(c.socket, &c.stats) || c.haveStats;
}

void Server::LogStatistics(const Client& c) {
  if (!showStats_ || !c.haveStats) return;
  // Asked for: shown whatever the verbosity.
  for (const std::string& line : DescribeStatistics(c.stats)) log_.Always("server  #%d STATS  %s", c.number, line.c_str());
}

// Used by serve and again by the destructor: a second call finds no clients and no listener and
// does nothing.
void Server::Close() {
  for (auto& entry : clients_) {
    Client& c = *entry.second;
    // Has to precede V_InetClose, since the figures are read through the socket.
    NoteStatistics(c);
    LogStatistics(c);
    V_InetClose(c.socket, 0);
    if (c.rawFd >= 0) {
      std::string error;
      // With no data to write, this only closes the file; the unframed bytes were written as they
      // arrived.
      WriteAndClose(c.rawFd, nullptr, 0, &error);
    }
  }
  // The records go only after every socket is closed, because the library holds their addresses as
  // userData.
  clients_.clear();
  if (listener_ != VINET_INVALID_SOCKET) V_InetClose(listener_, 0);
  listener_ = VINET_INVALID_SOCKET;
}

void VINET_CALL Server::OnListenEvent(VINET_SOCKET, std::int32_t event, std::int32_t status, void*,
                                      std::int32_t, void* userData) {
  auto* self = static_cast<Server*>(userData);
  // Only a successful connection request leads to a client. Any other event on the listener is
  // just logged, and listening goes on.
  if (event == INET_EVENT_CONNECT_REQUEST && status == INET_SUCCESS) {
    self->Accept();
    return;
  }
  self->log_.Line("server", "%s on the listener: %s", EventName(event).c_str(),
                  ResultText(status).c_str());
}

void Server::Accept() {
  // Made before the accept because the library needs its address for the callback. Until the last
  // line it belongs to this function, so each early return deletes it.
  auto client = std::make_unique<Client>();
  client->server = this;
  VINET_SOCKET s = VINET_INVALID_SOCKET;
  const std::int32_t r = V_InetAcceptConnect(listener_, &s, &OnClientEvent, client.get());
  if (r != INET_SUCCESS) {
    log_.Line("server", "CONNECT_REQUEST  accept failed: %s", ResultText(r).c_str());
    // Accepted but not registered: the socket is ours, and on POSIX a descriptor.
#if defined(_WIN32)
    if (s != VINET_INVALID_SOCKET) ::closesocket(static_cast<SOCKET>(s));
#else
    if (s != VINET_INVALID_SOCKET) ::close(static_cast<int>(s));
#endif
    return;
  }
  char address[64] = "?";
  std::int32_t size = sizeof address;
  if (V_InetGetHostName(s, address, INET_HOST_ADDRESS, &size) == INET_SUCCESS)
    address[sizeof address - 1] = '\0';
  // The peer's address is known only after accepting, so a refusal has to close a connection
  // already made. It comes before the number is given out, so refused peers do not count as
  // accepted, which the --once condition in serve looks at.
  if (loopbackOnly_ && std::strcmp(address, "127.0.0.1") != 0) {
    log_.Line("server", "CONNECT_REQUEST  from %s refused: this session is for 127.0.0.1 only", address);
    V_InetClose(s, 0);
    return;
  }
  // Done before control goes back to the event loop, which is where this client's frames are
  // delivered.
  V_InetSetMaxFrameSize(s, maxFrame_);
  client->socket = s;
  client->number = ++accepted_;
  client->peer = address;
  V_InetSetCommandCallback(s, &OnCommand, client.get());
  log_.Line("server", "CONNECT_REQUEST  accepted client #%d from %s; greeting sent", client->number,
            client->peer.c_str());
  Client* key = client.get();
  // The key is the same pointer the callbacks receive, so the close event can erase the record by
  // its address alone.
  clients_[key] = std::move(client);
}

void VINET_CALL Server::OnClientEvent(VINET_SOCKET, std::int32_t event, std::int32_t status,
                                      void* data, std::int32_t value, void* userData) {
  auto* c = static_cast<Client*>(userData);
  c->server->ClientEvent(*c, event, status, data, value);
}

// Events about the connection or a transfer in progress are finished inside the switch and return.
// What falls out of it is an arriving body, which goes on to Unframed or Deliver. Commands do not
// come this way; they have their own callback, OnCommand.
void Server::ClientEvent(Client& c, std::int32_t event, std::int32_t status, void* data,
                         std::int32_t value) {
  // A copy, so the number does not depend on the record, which the close event erases.
  const int n = c.number;
  if (event != INET_EVENT_CLOSE) NoteStatistics(c);
  switch (event) {
    case INET_EVENT_RECEIVE_START:
      if (status != INET_SUCCESS) {
        log_.Line("server", "#%d RECEIVE_START  failed: %s", n, ResultText(status).c_str());
        return;
      }
      // Each header starts the counters afresh, so nothing is carried over from a frame that was
      // never completed.
      c.inFrame = true;
      c.declared = value;
      c.received = 0;
      c.passes = 0;
      c.tenthsLogged = 0;
      c.frameStartMs = log_.ElapsedMs();
      if (value >= kLargeFrame)
        log_.Line("server", "#%d RECEIVE_START  a frame of %s announced", n, Size(value).c_str());
      else
        log_.Detail("server", "#%d RECEIVE_START  a frame of %d bytes announced", n, value);
      return;
    case INET_EVENT_RECEIVE_PROGRESS: {
      if (status != INET_SUCCESS) {
        log_.Line("server", "#%d RECEIVE_PROGRESS  %s", n, ResultText(status).c_str());
        return;
      }
      // A negative value counts as 0; cast directly to unsigned it would become a huge number.
      c.received += static_cast<std::uint64_t>(value > 0 ? value : 0);
      ++c.passes;
      log_.Detail("server", "#%d RECEIVE_PROGRESS  +%d bytes, %" PRIu64 " of %d", n, value, c.received,
                  c.declared);
      if (c.declared >= kLargeFrame) {
        // One line per tenth at most, however many reads it takes.
        const int tenth = static_cast<int>(c.received * 10 / static_cast<std::uint64_t>(c.declared));
        if (tenth > c.tenthsLogged && tenth < 10) {
          c.tenthsLogged = tenth;
          log_.Line("server", "#%d RECEIVE_PROGRESS  %s of %s (%d%%) after %d reads", n,
                    Size(c.received).c_str(), Size(c.declared).c_str(),
                    static_cast<int>(c.received * 100 / static_cast<std::uint64_t>(c.declared)), c.passes);
        }
      }
      return;
    }
    case INET_EVENT_CLOSE: {
      log_.Line("server", "#%d CLOSE  client gone (%s): %d frame%s, %s", n,
                status == INET_SUCCESS ? "closed by the peer" : ResultText(status).c_str(), c.frames,
                c.frames == 1 ? "" : "s", Size(c.bytes).c_str());
      // An open descriptor implies that rawArrival was set, so the index used in the message is
      // valid.
      if (c.rawFd >= 0) {
        std::string error;
        if (!WriteAndClose(c.rawFd, nullptr, 0, &error))
          log_.Line("server", "#%d cannot write %s: %s", n, arrivals_[c.rawArrival].path.c_str(),
                    error.c_str());
      }
      // Uses the figures of an earlier event, and has to run before the record is erased.
      LogStatistics(c);
      clients_.erase(&c);  // c is gone from here on
      return;
    }
    case INET_EVENT_DATA_SENT:
      log_.Detail("server", "#%d DATA_SENT  %d bytes have gone out", n, value);
      return;
    case INET_EVENT_DATA_QUEUED:
      log_.Detail("server", "#%d DATA_QUEUED  %d (%s)", n, value, ResultText(status).c_str());
      return;
    default:
      break;
  }
  // Relies on the codes of all arriving bodies lying together, from INET_EVENT_IMAGE to
  // INET_EVENT_RESPONSE.
  if (event < INET_EVENT_IMAGE || event > INET_EVENT_RESPONSE) {
    log_.Line("server", "#%d %s  status %d, value %d", n, EventName(event).c_str(), status, value);
    return;
  }
  // Has to be tested before inFrame is cleared below, because the flag is all that tells a USER1
  // frame from loose bytes.
  if (event == INET_EVENT_USER1 && !c.inFrame) {
    Unframed(c, static_cast<const std::uint8_t*>(data), value > 0 ? static_cast<std::size_t>(value) : 0);
    return;
  }
  // Any body ends its frame, whatever its status. If the flag stayed set, unframed bytes that
  // follow would be counted as a frame of type 1.
  c.inFrame = false;
  // With a data pointer the status means a partial body, which is dropped and not counted. Without
  // one, the event goes on to Deliver, which logs it as not delivered, and it does count as a
  // frame.
  if (status == INET_ERR_INVALID_DATA && data) {
    log_.Line("server", "#%d %s  frame cut short by a new header: %d bytes dropped", n,
              EventName(event).c_str(), value);
    return;
  }
  ++c.frames;
  Deliver(c, event, status, data, value);
}

// Turns one complete body into an Arrival, saving it if there is an output folder. Only the paths
// that reach the end record it and add to the client's bytes; a failed, undecodable or ignored
// body returns early and leaves just a log line.
void Server::Deliver(Client& c, std::int32_t event, std::int32_t status, void* data, std::int32_t value) {
  const int n = c.number;
  const double ms = log_.ElapsedMs() - c.frameStartMs;
  // Frames that took more than one read say how long they took.
  char timing[64] = "";
  // The last read shows up as the delivery and not as a progress event, hence the + 1: three
  // progress events mean four reads.
  if (c.passes > 0) std::snprintf(timing, sizeof timing, " in %.1f ms, %d reads", ms, c.passes + 1);
  // Data frames may be empty (and then carry no address); images and sound may not.
  const bool needsData = event == INET_EVENT_IMAGE || event == INET_EVENT_SOUND;
  if (status != INET_SUCCESS || (needsData && !data)) {
    log_.Line("server", "#%d %s  not delivered: %s", n, EventName(event).c_str(), ResultText(status).c_str());
    return;
  }
  Arrival a;
  a.event = event;
  switch (event) {
    case INET_EVENT_IMAGE: {
      const auto& bitmap = *static_cast<const VINET_BITMAP*>(data);
      a.width = bitmap.width;
      a.height = bitmap.height;
      // For an image, data points to a VINET_BITMAP and not to the bytes received, so the size has
      // to come from the header.
      a.size = static_cast<std::uint64_t>(c.declared);
      // Counted for every image, saved or not. The number in the file name is chosen separately by
      // CreateNumberedFile, so the two may differ.
      const std::uint32_t id = ++images_;
      // Saved in the format it came in (a JPEG is encoded again, at the default quality).
      std::int32_t format = VINET_FILE_BMP;
      V_InetBitmapGetFormat(&bitmap, &format);
      const ImageFormat& kind = ImageFormatOf(format);
      std::string name = "image-" + std::to_string(id) + kind.extension;
      if (!outDir_.empty()) {
        int fd = -1;
        std::string error;
        a.path = CreateNumberedFile(outDir_, "image", kind.extension, &fd, &error);
        if (a.path.empty()) {
          log_.Line("server", "#%d cannot create a file in %s: %s", n, outDir_.c_str(), error.c_str());
        } else {
          // Creating the file reserved its name. The library saves by path and not by descriptor,
          // so the empty file is closed first and then written over.
          WriteAndClose(fd, nullptr, 0, &error);
          const std::int32_t r = V_InetBitmapSaveFile(&bitmap, ApiText(Utf16Path(a.path)), kind.format);
          if (r != INET_SUCCESS) {
            log_.Line("server", "#%d cannot save %s: %s", n, a.path.c_str(), ResultText(r).c_str());
            // An empty path means "not saved" to the log line below and to whoever reads the
            // arrivals.
            a.path.clear();
          } else {
            // Keeps the last component: "out/image-3.png" becomes "image-3.png". Without a slash,
            // npos + 1 wraps to 0 and the whole path is kept.
            name = a.path.substr(a.path.find_last_of('/') + 1);
          }
        }
      }
      // Registered even when saving failed or was not asked for; in that case under the name made
      // from id.
      windows_.AddBitmap(id, name, bitmap);
      log_.Line("server", "#%d IMAGE  %dx%d, %s %s%s -> bitmap %u%s%s", n, bitmap.width, bitmap.height,
                Size(a.size).c_str(), kind.name, timing, id, a.path.empty() ? "" : ", saved as ", a.path.c_str());
      break;
    }
    case INET_EVENT_SOUND: {
      Wav wav;
      a.size = static_cast<std::uint64_t>(value);
      if (!SoundBodyToWav(static_cast<const std::uint8_t*>(data), static_cast<std::uint32_t>(value), &wav)) {
        log_.Line("server", "#%d SOUND  body of %d bytes does not hold what it declares", n, value);
        return;
      }
      // Covers only the samples and not the WAV header in front of them, so it depends on the
      // sound data alone.
      a.digest = Digest(wav.file.data() + wav.samplesOffset, wav.samplesSize);
      if (!outDir_.empty()) a.path = Save("sound", ".wav", wav.file.data(), wav.file.size());
      log_.Line("server", "#%d SOUND  %s%s%s", n, wav.description.c_str(), a.path.empty() ? "" : " -> ",
                a.path.c_str());
      break;
    }
    case INET_EVENT_RESPONSE:
      // This side sends no commands: a response answers nothing.
      log_.Line("server", "#%d %s  %s, answering no command of ours: ignored", n, EventName(event).c_str(),
                Size(static_cast<std::uint64_t>(value)).c_str());
      return;
    default: {
      // Multimedia and user data: the body as it came.
      a.size = static_cast<std::uint64_t>(value);
      a.digest = Digest(a.size ? data : nullptr, a.size);
      // Needs the user events to be consecutive: INET_EVENT_USER1 + 2 gives "user3".
      std::string stem = event == INET_EVENT_MMDATA ? "mmdata" : "user" + std::to_string(event - INET_EVENT_USER1 + 1);
      if (!outDir_.empty()) a.path = Save(stem, ".bin", data, a.size);
      log_.Line("server", "#%d %s  %s frame%s%s%s", n, EventName(event).c_str(), Size(a.size).c_str(),
                timing, a.path.empty() ? "" : " -> ", a.path.c_str());
      break;
    }
  }
  c.bytes += a.size;
  arrivals_.push_back(std::move(a));
}

// The first bytes of a connection create its one arrival and, with an output folder, its file.
// Later calls only extend them, however the stream happens to be cut into reads.
void Server::Unframed(Client& c, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  c.bytes += size;
  if (c.rawArrival == SIZE_MAX) {
    Arrival a;
    a.event = INET_EVENT_USER1;
    a.unframed = true;
    // Digest of nothing returns the default seed, so the chained digest ends up equal to one taken
    // over all the bytes at once.
    a.digest = Digest(nullptr, 0);
    if (!outDir_.empty()) {
      std::string error;
      a.path = CreateNumberedFile(outDir_, "raw", ".bin", &c.rawFd, &error);
      if (a.path.empty())
        log_.Line("server", "#%d cannot create a file in %s: %s", c.number, outDir_.c_str(), error.c_str());
    }
    // An index and not a pointer, because arrivals_ may reallocate as other arrivals are added. It
    // is set even when the file could not be created, so creation is tried only once per
    // connection.
    c.rawArrival = arrivals_.size();
    arrivals_.push_back(std::move(a));
  }
  Arrival& a = arrivals_[c.rawArrival];
  a.size += size;
  a.digest = Digest(data, size, a.digest);
  if (c.rawFd >= 0) {
    // Appended as it comes; the descriptor stays open until the connection ends.
    std::size_t done = 0;
    // write may take less than it is given: if 4096 of 10000 bytes go out, the next round
    // continues at offset 4096 with 5904 left. An interrupted call has written nothing and is
    // simply repeated.
    while (done < size) {
      const ssize_t w = ::write(c.rawFd, data + done, size - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // Said once, and nothing more is appended: the file would have a gap.
        log_.Line("server", "#%d cannot write %s: %s; its later unframed bytes are not saved", c.number,
                  a.path.c_str(), w < 0 ? std::strerror(errno) : "nothing written");
        ::close(c.rawFd);
        // Also keeps the close event and Server::Close from closing this number a second time,
        // when it might already belong to another file.
        c.rawFd = -1;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
  }
  log_.Line("server", "#%d USER1  %zu unframed bytes%s%s", c.number, size, a.path.empty() ? "" : " -> ",
            a.path.c_str());
}

// Returns the path, or an empty string if creating or writing failed. Callers store the result as
// it is, so a failed save still leaves an arrival, only without a path.
std::string Server::Save(const std::string& stem, const char* extension, const void* data, std::size_t size) {
  int fd = -1;
  std::string error;
  std::string path = CreateNumberedFile(outDir_, stem, extension, &fd, &error);
  if (path.empty() || !WriteAndClose(fd, data, size, &error)) {
    log_.Line("server", "cannot save into %s: %s", outDir_.c_str(), error.c_str());
    return {};
  }
  return path;
}

// Commands bypass ClientEvent, so the bookkeeping done there for other frames is repeated here:
// leaving the frame, counting it and refreshing the statistics.
void VINET_CALL Server::OnCommand(VINET_SOCKET socket, std::int32_t code, std::int32_t id,
                                  std::int32_t status, std::int32_t count, const void* parameters,
                                  std::uint32_t, void*, void* userData) {
  auto* c = static_cast<Client*>(userData);
  Server& self = *c->server;
  c->inFrame = false;
  ++c->frames;
  ++self.commands_;
  const std::vector<Value> values = ReadParameters(count, parameters);
  // Null for a code that is not in the command set. Answer is called all the same, and the log
  // shows the number instead of a name.
  const CommandInfo* info = FindCommand(static_cast<std::uint32_t>(code));
  const std::int32_t r = self.windows_.Answer(socket, static_cast<std::uint32_t>(code),
                                              static_cast<std::uint32_t>(id), status, values);
  const std::string name = info ? info->name : "code " + std::to_string(code);
  // INET_ERR_WOULD_BLOCK is treated as answered and not as a failure. lastResult belongs to the
  // Answer call just made, so it has to be read before another command is handled.
  const std::string answer = r == INET_SUCCESS || r == INET_ERR_WOULD_BLOCK
                                 ? "answered " + DescribeResponse(static_cast<std::uint32_t>(code),
                                                                  self.windows_.lastResult(), {})
                                 : "the answer failed: " + ResultText(r);
  const std::string got = status == INET_SUCCESS ? DescribeValues(values) : ResultText(status);
  if (self.log_.verbosity() == Verbosity::kVerbose)
    self.log_.Line("server", "#%d COMMAND  %s #%d (%s) %s", c->number, name.c_str(), id, got.c_str(),
                   answer.c_str());
  else
    self.log_.Line("server", "#%d COMMAND  %s #%d %s", c->number, name.c_str(), id, answer.c_str());
  // Taken after Answer, so that the figures can include the response.
  self.NoteStatistics(*c);
}

}  // namespace vinet::tool
