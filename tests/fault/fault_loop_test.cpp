// One whole session on loopback (connect, greeting, image, sound, data of every type, raw
// bytes, a large frame that queues, the ten commands with their responses, magnifier
// data, a graceful close) is run once to count its failure points (socket calls, sends,
// allocations), then once per point with that point failing, and again with each send
// cut short. Every run must end in bounded time with everything that arrived exact, an
// error reported wherever something was lost, no block leaked, and the library usable
// for the next connection.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/lifetime.h"
#include "platform/fault.h"
#include "support/loopback.h"
#include "toolkit/kernel.h"
#include "vinet.h"

namespace vinet::test {
namespace {

namespace fault = plat::fault;
using Bytes = std::string;

// A step's longest wait; on loopback each takes milliseconds.
constexpr int kStepMs = 3000;

// The same seed gives the same bytes, so sender and checker can rebuild a body instead of sharing
// it. The unsigned arithmetic wraps by definition, and each byte is the top eight bits of the
// state. Size 0 gives an empty string.
Bytes Pattern(std::size_t size, unsigned seed) {
  Bytes b(size, '\0');
  unsigned x = seed;
  for (auto& c : b) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return b;
}

// Copied with memcpy because a body need not be aligned for a 32-bit read. The caller must make
// sure that four bytes exist at the offset.
std::uint32_t Word(const void* body, int offset) {
  std::uint32_t w;
  std::memcpy(&w, static_cast<const char*>(body) + offset, 4);
  return w;
}

// A delivery that reported a failure: it stands for whatever was sent in its place.
const Bytes kFailed = "(failed)";

// Two deliveries are equal only when both the event and the bytes match, so the right body under
// the wrong type counts as a mismatch.
struct Delivery {
  std::int32_t event;
  Bytes bytes;
  bool operator==(const Delivery& o) const { return event == o.event && bytes == o.bytes; }
};

// A bitmap's size and pixels as bytes, for comparing an image with what arrived.
Bytes Signature(const VINET_BITMAP& b) {
  // The size goes in front so that images with the same pixels in another shape differ, such as
  // 37x21 and 21x37.
  Bytes s = std::to_string(b.width) + "x" + std::to_string(b.height) + ":";
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      std::uint32_t c = 0;
      V_InetBitmapGetPixel(&b, x, y, &c);
      // Three of the four bytes are kept. On a little-endian machine these are the low 24 bits,
      // the colour, so the top byte plays no part in the comparison.
      s.append(reinterpret_cast<const char*>(&c), 3);
    }
  return s;
}

struct Session;

// Passed to the library as the callback's user pointer. The link back to the session lets OnEvent
// reach the shared state from either end, so an End has to outlive its sockets.
struct End {
  Session* session = nullptr;
  VINET_SOCKET socket = 0;
  bool connected = false;
  bool closed = false;
  std::vector<Delivery> got;  // successful deliveries, consecutive USER1 bytes joined
};

// Both ends point back into this object and the library holds pointers to the ends, so it must
// stay where it is until the sockets are closed.
struct Session {
  End client, server;
  VINET_SOCKET listener = 0;
  VINET_BITMAP image{};  // sent, and the server's source of magnifier data
  Bytes samples = Pattern(400, 7);
  std::vector<Delivery> sent;      // what the client handed over, in order
  bool errorSeen = false;          // an error event or result code, either end
  bool sendFailed = false;         // a send refused or dropped by a failure
  bool framingBroken = false;      // a receiver found bytes that are no valid frame
  // Set just before the deliberate close. A close event that comes while it is false counts as an
  // error.
  bool closing = false;
  const char* stage = "listen";    // what the session was doing, for the log
  std::string why;                 // the first error, for the log

  // Only the first error is kept for the log, since later ones are often its consequences.
  void Error(const std::string& what, std::int32_t code) {
    if (!errorSeen) why = what + " " + std::to_string(code);
    errorSeen = true;
  }
  // A sender's result: success and "queued" hand the data over.
  bool Sent(std::int32_t r, const char* what) {
    if (r == INET_SUCCESS || r == INET_ERR_WOULD_BLOCK) return true;
    sendFailed = true;
    Error(what, r);
    return false;
  }
  // An error ends the wait at once and makes it fail, even if the condition also holds. False with
  // no error recorded therefore means that the time ran out, which RunSession reports as a hang.
  bool Wait(const std::function<bool()>& done) {
    return PumpUntil([&] { return errorSeen || done(); }, kStepMs) && !errorSeen;
  }
};

// A byte stream has no message boundaries, so unframed bytes may arrive in any split. Joining
// neighbours makes the result independent of it: arrivals of 300, 20 and 30 bytes become one run
// of 350, as on the sending side. A failure marker is never joined, because it stands for one
// delivery of its own.
void Record(End& end, std::int32_t event, Bytes bytes) {
  if (event == INET_EVENT_USER1 && !end.got.empty() && end.got.back().event == INET_EVENT_USER1 &&
      bytes != kFailed && end.got.back().bytes != kFailed)
    end.got.back().bytes += bytes;
  else
    end.got.push_back({event, std::move(bytes)});
}

// Runs inside the command's event. The body starts with the command code and then the id, and the
// response repeats both so that the client can match it to its command.
void AnswerCommand(End& end, const void* body) {
  Session& s = *end.session;
  const std::uint32_t code = Word(body, 0), id = Word(body, 4);
  std::int32_t r;
  if (code == INET_CMD_GET_MAG_GLASS_DATA) {
    std::uint32_t bytes = 0;
    const std::uint8_t mask = 0;
    // The first call passes no buffer and only yields the byte count. The second fills a vector of
    // that size, at four bytes a pixel.
    r = V_InetGetMagGlassData(&s.image, &bytes, nullptr, &mask, 0, 3);
    if (r == INET_SUCCESS) {
      std::vector<std::uint32_t> pixels(bytes / 4);
      r = V_InetGetMagGlassData(&s.image, &bytes, pixels.data(), &mask, 0, 3);
      if (r == INET_SUCCESS)
        r = V_InetSendGetMagGlassDataRsp(end.socket, id, bytes, pixels.data(), 0, nullptr, 0, 3, 0,
                                         nullptr, 1);
    }
  } else {
    r = V_InetSendRsp(end.socket, code, id, nullptr, 1);
  }
  // A failure to read the magnifier data also ends up here, so it counts as a response that was
  // not sent.
  s.Sent(r, "response");
}

// One callback serves the listener, the accepted socket and the client; the user pointer tells
// which End an event belongs to. Connection and send events are settled in the first switch. What
// remains is a delivery, recorded if it succeeded.
void VINET_CALL OnEvent(VINET_SOCKET socket, std::int32_t event, std::int32_t status, void* data,
                        std::int32_t value, void* user) {
  End& end = *static_cast<End*>(user);
  Session& s = *end.session;
  // Checked before the switch so that it is noticed whichever event carries the status.
  if (status == INET_ERR_INVALID_DATA) s.framingBroken = true;
  switch (event) {
    case INET_EVENT_CONNECT_REQUEST: {
      // The accepted socket gets the same End as the listener, so its deliveries collect in
      // s.server.
      const std::int32_t r = V_InetAcceptConnect(socket, &s.server.socket, OnEvent, &s.server);
      if (r == INET_SUCCESS)
        s.server.connected = true;
      else
        s.Error("accept", r);
      return;
    }
    case INET_EVENT_CONNECT:
      if (status == INET_SUCCESS)
        end.connected = true;
      else
        s.Error("connect", status);
      return;
    case INET_EVENT_CLOSE:
      end.closed = true;
      if (!s.closing || status < 0) s.Error("close", status);
      return;
    case INET_EVENT_DATA_QUEUED:
      // The data had been accepted as queued and is now lost, so this counts as a failed send
      // although the call itself had succeeded.
      if (status != INET_SUCCESS) {
        s.sendFailed = true;
        s.Error("flush", status);
      }
      return;
    case INET_EVENT_DATA_SENT:
      if (status != INET_SUCCESS) s.Error("sent", status);
      return;
    default:
      break;
  }
  if (status != INET_SUCCESS) {
    s.Error("event " + std::to_string(event), status);
    // Stands for the frame that failed, so what follows still lines up with what was sent.
    if (event >= INET_EVENT_IMAGE) Record(end, event, kFailed);
    return;
  }
  switch (event) {
    case INET_EVENT_IMAGE:
      Record(end, event, Signature(*static_cast<VINET_BITMAP*>(data)));
      break;
    case INET_EVENT_SOUND:  // the samples close the body
      Record(end, event, Bytes(static_cast<const char*>(data) + value - s.samples.size(), s.samples.size()));
      break;
    case INET_EVENT_COMMAND:
      // Only the code and the id are kept, matching the eight-byte heads that RunSession builds.
      // The command's other parameters are not compared.
      Record(end, event, Bytes(static_cast<const char*>(data), 8));
      AnswerCommand(end, data);
      break;
    case INET_EVENT_RESPONSE:
      Record(end, event, Bytes(static_cast<const char*>(data), 8) + std::to_string(value));
      break;
    case INET_EVENT_MMDATA:
    case INET_EVENT_USER1:
    case INET_EVENT_USER2:
    case INET_EVENT_USER3:
    case INET_EVENT_USER4:
      // The event's value is the body's length. An empty body is recorded too, which keeps the
      // count in step with what was sent.
      Record(end, event, Bytes(static_cast<const char*>(data), static_cast<std::size_t>(value)));
      break;
    default:
      break;
  }
}

// The deliveries `got` are what `sent` holds, in order, or a beginning of it (the last
// USER1 run may be cut).
bool IsPrefix(const std::vector<Delivery>& got, const std::vector<Delivery>& sent, bool whole) {
  if (got.size() > sent.size() || (whole && got.size() != sent.size())) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == sent[i]) continue;
    if (got[i].bytes == kFailed && !whole) continue;
    // Only a final USER1 run may be shorter than its counterpart. If 120 of 350 bytes arrived,
    // they must equal the first 120. A run longer than what was sent fails the comparison.
    const bool lastRun = i + 1 == got.size() && got[i].event == INET_EVENT_USER1 &&
                         sent[i].event == INET_EVENT_USER1 && !whole;
    if (!lastRun || sent[i].bytes.compare(0, got[i].bytes.size(), got[i].bytes) != 0) return false;
  }
  return true;
}

// kReported is an acceptable end for a run with a failing point; kHung never is.
enum class Outcome { kCompleted, kReported, kHung };

struct RunResult {
  Outcome outcome;
  std::string fault;  // empty when the run ended soundly
};

RunResult RunSession() {
  // Lives on this stack frame while the library holds pointers into it, so the sockets have to be
  // closed before the function returns.
  Session s;
  s.client.session = s.server.session = &s;
  V_InetBitmapCreate(&s.image, 37, 21);
  // The largest factor is 36 + 5 * 20 = 136, and 136 * 0x010203 is 8,982,936. That is below 2^24,
  // so no part of a colour falls outside the three bytes Signature keeps.
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 37; ++x) V_InetBitmapSetPixel(&s.image, x, y, 0x010203u * (x + 5 * y));
  // Each character is followed by a zero byte, and two zero bytes end the text: 28 characters give
  // 58 bytes.
  const Bytes greeting = [] {
    const char text[] = "VORN Laboratories Server 1.0";
    Bytes b;
    for (const char* p = text; *p; ++p) b += Bytes{*p, '\0'};
    return b + Bytes(2, '\0');
  }();
  const std::uint16_t port = UnusedPort();
  Outcome outcome = Outcome::kCompleted;
  // The first failed step fixes the outcome, and later ones cannot change it. A failure without a
  // recorded error becomes kHung, which also covers contents that do not match.
  auto step = [&](bool ok) {
    if (!ok && outcome == Outcome::kCompleted) outcome = s.errorSeen ? Outcome::kReported : Outcome::kHung;
    return ok;
  };
  // Called on the spot, so that a return from any step skips the rest of the session but still
  // reaches the checks and the cleanup below.
  [&] {
    std::int32_t r = V_InetServerInit(port, &s.listener, OnEvent, &s.server);
    if (r != INET_SUCCESS) {
      s.Error("listen", r);
      return step(false);
    }
    r = V_InetConnect("127.0.0.1", port, &s.client.socket, OnEvent, &s.client);
    if (r != INET_SUCCESS) {
      s.Error("connect", r);
      return step(false);
    }
    s.stage = "connect";
    // The greeting may come in pieces, so the wait is for its full length and not for a first
    // delivery.
    if (!step(s.Wait([&] {
          return s.client.connected && s.server.connected && !s.client.got.empty() &&
                 s.client.got[0].bytes.size() >= greeting.size();
        })))
      return false;
    if (!step(IsPrefix(s.client.got, {{INET_EVENT_USER1, greeting}}, true))) return false;
    // From here on the client collects only responses. The count of ten and the check that entry i
    // carries id i + 1 both depend on this.
    s.client.got.clear();
    const VINET_SOCKET c = s.client.socket;
    s.stage = "send";

    std::uint32_t size = 0;
    if (!s.Sent(V_InetSendBitmap(c, &s.image, VINET_FILE_BMP, 0, 0, &size), "image")) return step(false);
    s.sent.push_back({INET_EVENT_IMAGE, Signature(s.image)});

    // PCM, one channel, 8000 samples a second at 8 bits, so the 400 sample bytes are 50 ms of
    // sound.
    VINET_WAVEFORMATEX format{1, 1, 8000, 8000, 1, 8, 0};
    VINET_WAVEHDR header{};
    header.lpData = &s.samples[0];
    header.dwBufferLength = header.dwBytesRecorded = static_cast<std::uint32_t>(s.samples.size());
    if (!s.Sent(V_InetSendSound(c, &format, &header, nullptr), "sound")) return step(false);
    s.sent.push_back({INET_EVENT_SOUND, s.samples});

    // The raw bytes follow the USER1 frame on purpose: both arrive as USER1 events and must merge
    // into one run of 350 bytes. The last body is 4,194,304 bytes.
    const struct {
      std::int32_t type;
      std::size_t size;
    } data[] = {{INET_TYPE_USER2, 1},    {INET_TYPE_USER3, 700},     {INET_TYPE_USER4, 0},
                {INET_TYPE_MMDATA, 9000}, {INET_TYPE_USER1, 300},    {-1, 50},  // raw bytes
                {INET_TYPE_USER2, 4 << 20}};                                     // queues
    unsigned seed = 11;
    for (const auto& d : data) {
      const Bytes body = Pattern(d.size, seed++);
      std::uint32_t length = static_cast<std::uint32_t>(body.size());
      // An empty body still passes a valid pointer, with length 0.
      const char* bytes = body.empty() ? "" : body.data();
      const std::int32_t sent = d.type < 0 ? V_InetSendRawData(c, bytes, &length)
                                        : V_InetSendData(c, bytes, &length, d.type);
      if (!s.Sent(sent, "data")) return step(false);
      // A framed type's event number is its type plus 8; raw bytes surface as USER1.
      const std::int32_t event = d.type < 0 ? INET_EVENT_USER1 : 8 + d.type;
      // Joins neighbours by the same rule as Record, or the two lists would not line up.
      if (event == INET_EVENT_USER1 && !s.sent.empty() && s.sent.back().event == INET_EVENT_USER1)
        s.sent.back().bytes += body;
      else
        s.sent.push_back({event, body});
    }

    static const VINET_WCHAR kPath[] = {'a', '.', 'b', 'm', 'p', 0};
    static const VINET_WCHAR kTitle[] = {'t', 0};
    const std::uint8_t mask = 0;
    // A braced list is evaluated from left to right, so the commands go out in id order, all ten
    // before the first result is looked at.
    const std::int32_t commands[] = {
        V_InetSendLoadCmd(c, 1, kPath, 0, 0, 0),
        V_InetSendSaveCmd(c, 2, kPath, 1, 1, 0, 0, 0),
        V_InetSendCreateWinCmd(c, 3, kTitle, kTitle, 0, 0, 0, 320, 240, 0),
        V_InetSendSizeWinCmd(c, 4, 1, 0, 0, 64, 64),
        V_InetSendCloseWinCmd(c, 5, 1),
        V_InetSendShowWinCmd(c, 6, 1, 1),
        V_InetSendSetRectCmd(c, 7, 1, 0, 0, 0, 8, 8),
        V_InetSendAttachBitmapCmd(c, 8, 1, 1),
        V_InetSendFreeBitmapCmd(c, 9, 1),
        V_InetSendGetMagGlassDataCmd(c, 10, 1, 1, &mask, 0, 3),
    };
    // In the same order as the calls above: entry i is the code of the command with id i + 1.
    const std::uint32_t codes[] = {INET_CMD_LOAD,       INET_CMD_SAVE,     INET_CMD_CREATE_WIN,
                                   INET_CMD_SIZE_WIN,   INET_CMD_CLOSE_WIN, INET_CMD_SHOW_WIN,
                                   INET_CMD_SET_RECT,   INET_CMD_ATTACH_BITMAP,
                                   INET_CMD_FREE_BITMAP, INET_CMD_GET_MAG_GLASS_DATA};
    for (int i = 0; i < 10; ++i) {
      if (!s.Sent(commands[i], "command")) return step(false);
      Bytes head(8, '\0');
      const std::uint32_t id = static_cast<std::uint32_t>(i + 1);
      std::memcpy(&head[0], &codes[i], 4);
      std::memcpy(&head[4], &id, 4);
      s.sent.push_back({INET_EVENT_COMMAND, head});
    }
    s.stage = "arrivals";
    // A full session makes 18 deliveries: image, sound, six data entries after joining, and ten
    // commands. The USER1 run is followed by another frame, so it is complete once the count is
    // reached.
    if (!step(s.Wait([&] { return s.server.got.size() >= s.sent.size() && s.client.got.size() >= 10; })))
      return false;
    if (!step(IsPrefix(s.server.got, s.sent, true))) return false;
    // Must come before the close call, or the close events would be recorded as errors.
    s.closing = true;
    s.stage = "close";
    if (V_InetClose(c, 1) != INET_SUCCESS) {
      s.Error("close", -1);
      return step(false);
    }
    // A graceful close whose shutdown fails ends as a hard close, without an event.
    std::int32_t queued = 0;
    return step(s.Wait([&] {
      return (s.client.closed || V_InetGetQueueSize(c, &queued) == INET_ERR_INVALID_PARAMETER) &&
             s.server.closed;
    }));
  }();

  RunResult run{outcome, {}};
  // Whatever arrived must be what was sent, in order, also after a failure.
  if (!IsPrefix(s.server.got, s.sent, false)) {
    // Lists each arrival as event/size, with F for a failure marker and ! for one that differs
    // from what was sent.
    run.fault = "the server received bytes that were not sent:";
    for (std::size_t i = 0; i < s.server.got.size(); ++i)
      run.fault += " " + std::to_string(s.server.got[i].event) + "/" + std::to_string(s.server.got[i].bytes.size()) +
                   (s.server.got[i].bytes == kFailed ? "F"
                    : i < s.sent.size() && s.server.got[i] == s.sent[i] ? "" : "!");
  }
  // The id is the second word of a response. Ids start at 1, so entry 0 must carry 1.
  for (std::size_t i = 0; i < s.client.got.size() && run.fault.empty(); ++i)
    if (s.client.got[i].event != INET_EVENT_RESPONSE ||
        Word(s.client.got[i].bytes.data(), 4) != i + 1)
      run.fault = "a response out of order";
  // After a failed send a frame may have gone out in part, so a broken frame is only a fault when
  // no send failed.
  if (s.framingBroken && !s.sendFailed && run.fault.empty())
    run.fault = "a receiver saw a broken frame although every send succeeded";
  if (outcome == Outcome::kHung && run.fault.empty())
    run.fault = std::string("a step never finished and no error was reported (") + s.stage + ": " +
                std::to_string(s.server.got.size()) + " of " + std::to_string(s.sent.size()) +
                " arrivals, " + std::to_string(s.client.got.size()) + " responses)";
  if (!run.fault.empty() && !s.why.empty()) run.fault += " (first error: " + s.why + ")";

  // Everything closed, also what a failure left open.
  s.closing = true;
  // Both ends are passed because their addresses are about to become invalid.
  V_InetCloseSockets(OnEvent, &s.client, 0);
  V_InetCloseSockets(OnEvent, &s.server, 0);
  PumpFor(0);
  // Freed after the sockets are closed, since AnswerCommand reads the image from within the
  // callback.
  V_InetBitmapFree(&s.image);
  return run;
}

const char* KindName(fault::PointKind kind) {
  switch (kind) {
    case fault::PointKind::kSocket: return "socket";
    case fault::PointKind::kSend: return "send";
    case fault::PointKind::kMemory: return "memory";
  }
  return "?";
}

class FaultLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Detaching first drops any state left by an earlier test, so that each test attaches afresh.
    DllMain(nullptr, kProcessDetach, nullptr);
    ASSERT_TRUE(DllMain(nullptr, kProcessAttach, nullptr));
    ASSERT_EQ(V_InetStartUp(), INET_SUCCESS);
  }
  void TearDown() override {
    // Disarmed before the shutdown, so that no armed point can fire in it.
    fault::DisarmPoints();
    V_InetShutDown();
  }
};

TEST_F(FaultLoop, EveryFailurePointOfASessionEndsCleanly) {
  // Taken after start-up, so the blocks the library holds while running do not count as leaks.
  const long baseline = kernel::testing::OutstandingBlocks();
  // Points are numbered from 1, so arming 0 makes none fail and the run only counts them.
  fault::ArmPoints(0, fault::PointMode::kFail);
  const RunResult clean = RunSession();
  const long points = fault::PointsPassed();
  const std::vector<fault::PointKind> kinds = fault::PointKinds();
  fault::DisarmPoints();
  ASSERT_EQ(clean.outcome, Outcome::kCompleted) << clean.fault;
  ASSERT_TRUE(clean.fault.empty()) << clean.fault;
  // Without this, a session that passed hardly any points would leave the loop little to try and
  // the test would still succeed.
  ASSERT_GT(points, 50);

  int tried = 0, completed = 0, reported = 0, fired = 0;
  std::vector<std::string> faults;
  for (const fault::PointMode mode : {fault::PointMode::kFail, fault::PointMode::kShort}) {
    for (long n = 1; n <= points; ++n) {
      // Only a send can be cut short. Points count from 1 and the vector from 0, hence n - 1.
      if (mode == fault::PointMode::kShort && kinds[static_cast<std::size_t>(n - 1)] != fault::PointKind::kSend)
        continue;
      fault::ArmPoints(n, mode);
      const RunResult run = RunSession();
      // Counted because a run need not reach its point; the summary shows how many did.
      fired += fault::PointFired();
      fault::DisarmPoints();
      ++tried;
      (run.outcome == Outcome::kCompleted ? completed : reported) += 1;
      const char* name = mode == fault::PointMode::kFail ? "failing" : "short";
      std::string fault = run.fault;
      // A cut send must never be visible: the queue takes the rest.
      if (fault.empty() && mode == fault::PointMode::kShort && run.outcome != Outcome::kCompleted)
        fault = "a short send ended the session";
      // Measured before the follow-up session, so a leak is charged to the run that caused it.
      const long left = kernel::testing::OutstandingBlocks() - baseline;
      if (fault.empty() && left != 0) fault = std::to_string(left) + " kernel blocks leaked";
      // The library still works: a clean session after the failed one.
      if (fault.empty()) {
        // Runs with the points disarmed, so any failure here comes from state the failed session
        // left behind.
        const RunResult after = RunSession();
        if (after.outcome != Outcome::kCompleted || !after.fault.empty())
          fault = "the next session failed: " + after.fault;
      }
      if (!fault.empty())
        faults.push_back(std::string(name) + " " + KindName(kinds[static_cast<std::size_t>(n - 1)]) +
                         " point " + std::to_string(n) + ": " + fault);
    }
  }
  // Indexed by the enum's numeric value; the summary relies on the order socket, send, memory.
  long counts[3] = {0, 0, 0};
  for (const fault::PointKind k : kinds) ++counts[static_cast<int>(k)];
  std::printf("fault loop: %ld failure points in a clean session (%ld socket calls, %ld sends, "
              "%ld allocations); %d runs (each point failing, each send cut short), %d reached "
              "their point; %d completed, %d reported an error; %zu faults\n",
              points, counts[0], counts[1], counts[2], tried, fired, completed, reported,
              faults.size());
  // Faults are gathered and reported at the end, so one bad point does not hide the others.
  for (const auto& f : faults) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace vinet::test
