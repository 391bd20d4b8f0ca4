// Received commands and responses: binding a body's list to its data with every bound
// checked, the paths of delivery through the receive engine, and each command of the
// set and its response carried over loopback from one library connection to another.
#include <functional>
#include <optional>

#include "command/packet_delivery.h"
#include "command_support.h"
#include "core/library_fixture.h"
#include "transport/receive_engine.h"
#include "transport/senders.h"
#include "wrapper_cases.h"

namespace vinet::test {
namespace {

// ---- binding ----

struct BindCase {
  const char* name;
  // Offset where the records begin. A response has one more fixed word than a command, its result,
  // at offset 24.
  std::uint32_t fixed;  // 24: command, 28: response
  std::string body;
  std::int32_t result;
  // True only when the body has at least one record and all the records lie inside it. A count of
  // 0 gives false even where binding succeeds, because the record pointer is then expected to be
  // null.
  bool recordsFit;
  // On a failed bind this still lists the records bound before the one that broke the bounds.
  std::vector<Value> bound;  // records whose data were bound, in order
  std::string extra;         // when the result is 1
};

// Lays out the fixed words: code 1 at offset 0, id 2 at 4, then the record count at 8, the
// records' address word at 12, the extra size at 16 and the extra block's address word at 20. For
// a response, `rest` has to start with the result word.
std::string Command(std::initializer_list<std::uint32_t> packet, const std::string& rest) {
  return Words({1, 2}) + Words(packet) + rest;
}

TEST(Bind, ChecksEveryBoundAndLocatesTheData) {
  const std::string aTerminated = Utf16(u"a");
  // Some sizes are picked to slip past a check done in 32 bits. 0x15555556 records of 12 bytes
  // make 2^32 + 8, which wraps to the 8 bytes the body really has. An extra size of 0xFFFFFFFF
  // behind 13 used bytes wraps to 12. In the case of two records and "zz", the integer's size of 7
  // must not move the data position, so the extra block follows the records directly.
  const BindCase cases[] = {
      {"buffer of 5 and an extra block of 3", 24, Command({1, 0, 3, 0}, Words({INET_PARAM_BUFFER, 5, 0}) + "hello" + "xyz"),
       1, true, {Data(INET_PARAM_BUFFER, "hello")}, "xyz"},
      {"response", 28, Command({1, 0, 1, 0}, Words({7}) + Words({INET_PARAM_STRING, 4, 0}) + aTerminated + "!"),
       1, true, {Text(u"a")}, "!"},
      {"no records, extra block fits", 24, Command({0, 0, 2, 0}, "ab"), 1, false, {}, "ab"},
      {"no records, extra block runs past", 24, Command({0, 0, 3, 0}, "ab"), INET_ERR_INVALID_DATA, false, {}, ""},
      {"more records than the body holds", 24, Command({5, 0, 0, 0}, Words({0, 0, 1})), INET_ERR_INVALID_DATA,
       false, {}, ""},
      {"record bytes that wrap 32 bits", 24, Command({0x15555556, 0, 0, 0}, "12345678"), INET_ERR_INVALID_DATA,
       false, {}, ""},
      {"second record's data run past", 24,
       Command({3, 0, 0, 0}, Words({INET_PARAM_STRING, 4, 0, INET_PARAM_BUFFER, 100, 0xAAAAAAAA,
                                    INET_PARAM_BUFFER, 1, 0xBBBBBBBB}) + aTerminated + "0123456789"),
       INET_ERR_INVALID_DATA, true, {Text(u"a")}, ""},
      {"record size near 2^32", 24, Command({1, 0, 0, 0}, Words({INET_PARAM_BUFFER, 0xFFFFFFFF, 0}) + "x"),
       INET_ERR_INVALID_DATA, true, {}, ""},
      {"extra size near 2^32", 24, Command({1, 0, 0xFFFFFFFF, 0}, Words({INET_PARAM_BUFFER, 1, 0}) + "x"),
       INET_ERR_INVALID_DATA, true, {Data(INET_PARAM_BUFFER, "x")}, ""},
      {"string without its terminator", 24, Command({1, 0, 0, 0}, Words({INET_PARAM_STRING, 4, 0}) + "abcd"),
       INET_ERR_INVALID_DATA, true, {}, ""},
      {"string of odd size", 24, Command({1, 0, 0, 0}, Words({INET_PARAM_STRING, 3, 0}) + std::string("a\0\0", 3)),
       INET_ERR_INVALID_DATA, true, {}, ""},
      {"records without data, other types take none", 24,
       Command({2, 0, 2, 0}, Words({INET_PARAM_STRING, 0, 0, INET_PARAM_INT, 7, 42}) + "zz"), 1, true,
       {Int(INET_PARAM_STRING, 0)}, "zz"},
      {"bytes beyond the extra block are ignored", 24, Command({0, 0, 1, 0}, "abc"), 1, false, {}, "a"},
  };
  for (const BindCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Binding writes addresses into the body, so it works on a copy and tc.body keeps the words as
    // the peer sent them for the comparisons below.
    std::vector<std::uint8_t> body(tc.body.begin(), tc.body.end());
    const std::uint32_t count = WordAt(tc.body, 8);
    // Sized from the peer's count only where the table is known to fit; the wrapping case would
    // otherwise ask for over 350 million records.
    std::vector<VINET_PARAMETER> native(tc.recordsFit ? count : 0);
    std::uint8_t* data = body.data() + tc.fixed;
    command::PacketWords words{};
    // The second argument points at the four packet words, which start after code and id. The size
    // passed counts only the bytes behind the fixed part, so the bounds are relative to `data`.
    const std::int32_t r = command::BindParameterData(body.data(), body.data() + 8, data,
                                                      static_cast<std::uint32_t>(body.size() - tc.fixed),
                                                      native.data(), &words);
    const std::string after(body.begin(), body.end());
    EXPECT_EQ(r, tc.result);
    // The count and extra size are reported as received even when binding fails, so a callback can
    // still be told what the peer claimed.
    EXPECT_EQ(words.parameterCount, static_cast<std::int32_t>(count));
    EXPECT_EQ(words.extraSize, WordAt(tc.body, 16));
    if (tc.recordsFit) {
      EXPECT_EQ(words.parameters, native.data());
      // With 64-bit addresses this word holds an offset: 24 for a command and 28 for a response.
      EXPECT_EQ(WordAt(after, 12), Place(body.data(), data));
    } else {
      EXPECT_EQ(words.parameters, nullptr);
      EXPECT_EQ(WordAt(after, 12), 0u);
    }
    // Records are passed on as they came; each bound one points at its data, both in
    // the native record and in the body's reserved word.
    std::vector<Value> bound;
    // The data lie behind the whole record table in record order. In the first case the table is
    // at 24, so the cursor starts at 36, and after "hello" it stands at 41, where the extra block
    // begins.
    const std::uint8_t* cursor = data + 12 * native.size();
    for (std::size_t i = 0; i < native.size(); ++i) {
      EXPECT_EQ(native[i].type, WordAt(tc.body, tc.fixed + 12 * i));
      EXPECT_EQ(native[i].size, WordAt(tc.body, tc.fixed + 12 * i + 4));
      // Other types carry their value in the record itself, so the word must come through
      // unchanged and the cursor stays put.
      if (!HoldsData(native[i].type)) {
        EXPECT_EQ(native[i].value, WordAt(tc.body, tc.fixed + 12 * i + 8));
        continue;
      }
      if (native[i].value == 0) {
        // Not bound: the peer's word must not pass for an address where the records
        // are handed out in place.
        EXPECT_EQ(WordAt(after, tc.fixed + 12 * i + 8), 0u) << "record " << i;
        continue;
      }
      // The native record takes a full pointer, while the body's word has only 32 bits and may
      // have to hold an offset, so the two are checked separately.
      EXPECT_EQ(native[i].value, reinterpret_cast<std::uintptr_t>(cursor));
      EXPECT_EQ(WordAt(after, tc.fixed + 12 * i + 8), Place(body.data(), cursor));
      // Reads the bytes through the bound pointer, so a wrong address shows up as wrong data too.
      bound.push_back(Values(&native[i], 1)[0]);
      cursor += native[i].size;
    }
    EXPECT_EQ(bound, tc.bound);
    if (r == INET_SUCCESS) {
      ASSERT_NE(words.extra, nullptr);
      // Compares only the expected length, since the body may go on behind the extra block, as
      // "abc" does with an extra size of 1.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(words.extra), tc.extra.size()), tc.extra);
      EXPECT_EQ(WordAt(after, 20), Place(body.data(), words.extra));
      if (tc.recordsFit) {
        EXPECT_EQ(words.extra, cursor);
      }
    } else {
      // A failure at any stage leaves the extra block unlocated, even if every record was bound,
      // and clears the peer's word for it.
      EXPECT_EQ(words.extra, nullptr);
      EXPECT_EQ(WordAt(after, 20), 0u);
    }
  }
}

// ---- delivery through the receive engine, fed by hand ----

struct Delivered {
  // One callback invocation, whichever of the three callbacks it was. The byte and value copies
  // are taken while the callback runs; the raw pointers are kept for comparing addresses, and may
  // only be followed while the connection's buffers still hold that frame.
  std::string path;  // "command", "response" or the InetCallback's event number
  std::int32_t code = 0, id = 0, status = 0, result = 0, count = 0;
  const VINET_PARAMETER* parameters = nullptr;
  std::vector<Value> values;
  std::uint32_t extraSize = 0;
  const std::uint8_t* extra = nullptr;
  std::string extraBytes;
  const std::uint8_t* data = nullptr;  // the InetCallback's data
  std::string bytes;                   // and its `value` bytes
  std::int32_t value = 0;
};

Delivered Packet(const char* path, std::int32_t code, std::int32_t id, std::int32_t status,
                 std::int32_t count, const void* parameters, std::uint32_t extraSize, void* extra) {
  Delivered d;
  d.path = path;
  d.code = code;
  d.id = id;
  d.status = status;
  d.count = count;
  d.parameters = static_cast<const VINET_PARAMETER*>(parameters);
  // On an error the list may be null while the count is still the peer's, or a record may have a
  // size but no address. Reading the values then would follow a null pointer.
  if (status == INET_SUCCESS) d.values = Values(d.parameters, count);
  d.extraSize = extraSize;
  d.extra = static_cast<const std::uint8_t*>(extra);
  // The size alone does not show that a block is there: on an error it still holds the peer's word
  // while the pointer is null.
  if (extra) d.extraBytes.assign(static_cast<const char*>(extra), extraSize);
  return d;
}

void VINET_CALL OnCommand(VINET_SOCKET, std::int32_t code, std::int32_t id, std::int32_t status,
                          std::int32_t count, const void* parameters, std::uint32_t extraSize, void* extra,
                          void* user) {
  // `user` is the vector registered with the callback, so the order of its entries is the order of
  // delivery.
  static_cast<std::vector<Delivered>*>(user)->push_back(
      Packet("command", code, id, status, count, parameters, extraSize, extra));
}

void VINET_CALL OnResponse(VINET_SOCKET, std::int32_t code, std::int32_t id, std::int32_t status,
                           std::int32_t result, std::int32_t count, const void* parameters,
                           std::uint32_t extraSize, void* extra, void* user) {
  Delivered d = Packet("response", code, id, status, count, parameters, extraSize, extra);
  d.result = result;
  static_cast<std::vector<Delivered>*>(user)->push_back(d);
}

void VINET_CALL OnEvent(VINET_SOCKET, std::int32_t event, std::int32_t status, void* data, std::int32_t value,
                        void* user) {
  // Connection events of other kinds are dropped so that the tests can count deliveries exactly.
  if (event != INET_EVENT_COMMAND && event != INET_EVENT_RESPONSE) return;
  Delivered d;
  d.path = std::to_string(event);
  d.status = status;
  d.value = value;
  d.data = static_cast<const std::uint8_t*>(data);
  // For these two events `value` is the length of the body at `data`; a failure comes with null
  // data and a length of 0.
  if (data) d.bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(value));
  static_cast<std::vector<Delivered>*>(user)->push_back(d);
}

// Builds a whole frame: a header that states the type and body length, the body, then the footer
// tag that belongs to the type.
std::string WireFrame(int type, const std::string& body) {
  char header[kHeaderSize];
  BuildHeader(type, static_cast<std::uint32_t>(body.size()), header);
  return std::string(header, sizeof header) + body + FooterTagTable[type];
}

class Delivery : public ::testing::Test {
 protected:
  // Only identifies the connection to the API calls; the fixture opens no socket under this number
  // and Feed supplies the bytes.
  static constexpr plat::SOCKET kSocket = 0x7ffff0c1;
  void SetUp() override {
    c_ = CreateConnection(kSocket, OnEvent, &delivered_);
    ASSERT_TRUE(c_);
  }
  void TearDown() override {
    // The fixture's own reference goes first, so that it does not keep the Connection alive past
    // its destruction.
    c_.reset();
    DestroyConnection(kSocket);  // releases the native records with the Connection
  }
  // Puts one frame into the receive buffer as if it had just been read. Space must be reserved
  // before the copy, and recvCount raised before parsing, which is told how many bytes are new.
  // Callbacks have run by the time this returns, so the tests look at delivered_ right after it.
  void Feed(int type, const std::string& body, std::int32_t status = INET_SUCCESS) {
    const std::string bytes = WireFrame(type, body);
    ASSERT_TRUE(ReserveReceiveSpace(*c_, static_cast<std::uint32_t>(bytes.size())));
    std::memcpy(c_->recvBuffer + c_->recvCount, bytes.data(), bytes.size());
    c_->recvCount += static_cast<std::int32_t>(bytes.size());
    ParseReceived(*c_, static_cast<std::int32_t>(bytes.size()), status);
  }
  // A null callback removes the handler, which sends that kind of body to the InetCallback
  // instead.
  void SetCallbacks(bool command, bool response) {
    ASSERT_EQ(V_InetSetCommandCallback(kSocket, command ? OnCommand : nullptr, &delivered_), INET_SUCCESS);
    ASSERT_EQ(V_InetSetResponseCallback(kSocket, response ? OnResponse : nullptr, &delivered_), INET_SUCCESS);
  }

  // Declared first, so it takes its counts before SetUp creates the connection and compares them
  // last, after the other members are gone.
  LeakCheck leaks_;
  std::vector<Delivered> delivered_;
  ConnectionRef c_;
};

const std::string kEvent15 = std::to_string(INET_EVENT_COMMAND);
const std::string kEvent16 = std::to_string(INET_EVENT_RESPONSE);

TEST_F(Delivery, ACommandReachesItsCallbackWithTheDataLocated) {
  SetCallbacks(true, true);
  Feed(INET_TYPE_COMMAND, Words({4, 12, 1, 0, 3, 0, INET_PARAM_BUFFER, 5, 0}) + "hello" + "xyz");
  ASSERT_EQ(delivered_.size(), 1u);
  const Delivered& d = delivered_[0];
  EXPECT_EQ(d.path, "command");
  EXPECT_EQ(d.code, 4);
  EXPECT_EQ(d.id, 12);
  EXPECT_EQ(d.status, INET_SUCCESS);
  EXPECT_EQ(d.count, 1);
  EXPECT_EQ(d.values, (std::vector<Value>{Data(INET_PARAM_BUFFER, "hello")}));
  EXPECT_EQ(d.extraBytes, "xyz");
  EXPECT_EQ(d.extra, reinterpret_cast<const std::uint8_t*>(d.parameters[0].value) + 5) << "at body + 41";
}

TEST_F(Delivery, AResponseCarriesItsResultWord) {
  SetCallbacks(true, true);
  // The seventh word is the result, 0xFFFFFFFE, which reads as -2 when signed. The single record
  // follows it at offset 28.
  Feed(INET_TYPE_RESPONSE, Words({9, 8, 1, 0, 0, 0, 0xFFFFFFFE, INET_PARAM_INT, 0, 5}));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].path, "response");
  EXPECT_EQ(delivered_[0].result, -2);
  EXPECT_EQ(delivered_[0].values, (std::vector<Value>{Int(INET_PARAM_INT, 5)}));
  EXPECT_EQ(delivered_[0].extraSize, 0u);
  EXPECT_NE(delivered_[0].extra, nullptr) << "an extra block of no bytes is located too";
}

TEST_F(Delivery, BodiesTooShortForTheirFixedWordsGoToTheInetCallback) {
  SetCallbacks(true, true);
  // A command needs 24 bytes and a response 28. The 27 bytes of the second body would be enough
  // for a command, so each type has to be held to its own minimum.
  Feed(INET_TYPE_COMMAND, std::string(20, '\0'));
  Feed(INET_TYPE_RESPONSE, std::string(27, '\0'));
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[0].path, kEvent15);
  EXPECT_EQ(delivered_[1].path, kEvent16);
  for (const Delivered& d : delivered_) {
    EXPECT_EQ(d.status, INET_ERR_INVALID_DATA);
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.value, 0);
  }
}

TEST_F(Delivery, AListThatDoesNotFitReachesTheCallbackAsInvalid) {
  SetCallbacks(true, false);
  // Three records need 36 bytes behind the fixed words, but only the 12 of one are there.
  Feed(INET_TYPE_COMMAND, Words({1, 2, 3, 0, 0, 0, INET_PARAM_INT, 0, 1}));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].path, "command");
  EXPECT_EQ(delivered_[0].status, INET_ERR_INVALID_DATA);
  EXPECT_EQ(delivered_[0].count, 3);
  EXPECT_EQ(delivered_[0].parameters, nullptr);
  EXPECT_EQ(delivered_[0].extra, nullptr);
  // A record whose data run past the body: it and the data records after it hold no
  // address, whatever the peer wrote in their value words.
  Feed(INET_TYPE_COMMAND, Words({1, 2, 3, 0, 0, 0, INET_PARAM_BUFFER, 1, 0xAAAAAAAA, INET_PARAM_BUFFER, 9,
                                 0xBBBBBBBB, INET_PARAM_STRING, 2, 0xCCCCCCCC}) + "x" + "short");
  // The data start at 24 + 36 = 60. The first record takes "x", and the second wants 9 bytes where
  // 5 are left. The third would fit with its 2, but binding stops at the first failure, so it gets
  // no address either.
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[1].status, INET_ERR_INVALID_DATA);
  ASSERT_NE(delivered_[1].parameters, nullptr) << "the records fit";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(delivered_[1].parameters[0].value), 1), "x");
  EXPECT_EQ(delivered_[1].parameters[1].value, 0u);
  EXPECT_EQ(delivered_[1].parameters[2].value, 0u);
  // Drops the second command's entry so that the response below lands at index 1.
  delivered_.erase(delivered_.begin() + 1);
  // Without a response callback the failure is the event's.
  Feed(INET_TYPE_RESPONSE, Words({1, 2, 3, 0, 0, 0, 1, INET_PARAM_INT, 0, 1}));
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_EQ(delivered_[1].path, kEvent16);
  EXPECT_EQ(delivered_[1].status, INET_ERR_INVALID_DATA);
  EXPECT_EQ(delivered_[1].data, nullptr);
}

TEST_F(Delivery, WithoutAPacketCallbackTheBodyGoesToTheInetCallbackBound) {
  Feed(INET_TYPE_RESPONSE, Words({1, 2, 1, 0, 2, 0, 1, INET_PARAM_STRING, 4, 0}) + Utf16(u"q") + "ex");
  ASSERT_EQ(delivered_.size(), 1u);
  const Delivered& d = delivered_[0];
  EXPECT_EQ(d.path, kEvent16);
  EXPECT_EQ(d.status, INET_SUCCESS);
  // Fixed words, one record, "q" with its terminator in UTF-16, and the extra block: 46 bytes, the
  // whole body.
  EXPECT_EQ(d.value, 28 + 12 + 4 + 2);
  ASSERT_NE(d.data, nullptr);
  // Place only computes with these pointers and the words come from the copied bytes, so nothing
  // is read from the receive buffer here. With 64-bit addresses the three words hold 28, 40 and
  // 44.
  EXPECT_EQ(WordAt(d.bytes, 12), Place(d.data, d.data + 28)) << "the records";
  EXPECT_EQ(WordAt(d.bytes, 28 + 8), Place(d.data, d.data + 40)) << "the string's data";
  EXPECT_EQ(WordAt(d.bytes, 20), Place(d.data, d.data + 44)) << "the extra block";
}

TEST_F(Delivery, NoInetCallbackDropsTheFrame) {
  SetCallbacks(true, true);
  // The InetCallback gates all delivery: without it even the registered packet callbacks are not
  // called.
  ASSERT_EQ(V_InetSetCallback(kSocket, nullptr, nullptr), INET_SUCCESS);
  Feed(INET_TYPE_COMMAND, Words({1, 2, 0, 0, 0, 0}));
  Feed(INET_TYPE_RESPONSE, Words({1, 2, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(delivered_.empty());
}

TEST_F(Delivery, ANotificationErrorIsReportedWithoutBinding) {
  SetCallbacks(true, true);
  // The body itself is well formed, yet the error status takes precedence over the command
  // callback and the event gets no data.
  Feed(INET_TYPE_COMMAND, Words({1, 2, 0, 0, 0, 0}), INET_ERR_CONNECTION_RESET);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].path, kEvent15);
  EXPECT_EQ(delivered_[0].status, INET_ERR_CONNECTION_RESET);
  EXPECT_EQ(delivered_[0].data, nullptr);
}

TEST_F(Delivery, NativeRecordsAreKeptPerConnectionAndReused) {
  if (sizeof(void*) == 4) GTEST_SKIP() << "records are bound in place";
  SetCallbacks(true, false);
  // Makes the next allocation of the command protocol fail. Feed still asserts that the receive
  // buffer gets its space, so the failure hits the records and not the frame. It is lifted right
  // after, before the frames that must succeed.
  command::testing::FailAllocationsAfter(0);
  Feed(INET_TYPE_COMMAND, Words({1, 1, 1, 0, 0, 0, INET_PARAM_INT, 0, 1}));
  command::testing::FailAllocationsAfter(-1);
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].status, INET_ERR_NO_MEMORY) << "no room for the records";
  EXPECT_EQ(delivered_[0].parameters, nullptr);
  EXPECT_EQ(delivered_[0].extra, nullptr);

  // A failed allocation must not stick: the next frame on the same connection gets its records.
  Feed(INET_TYPE_COMMAND, Words({1, 2, 1, 0, 0, 0, INET_PARAM_INT, 0, 2}));
  Feed(INET_TYPE_COMMAND, Words({1, 3, 2, 0, 0, 0, INET_PARAM_INT, 0, 3, INET_PARAM_UINT, 0, 4}));
  // Far more records than the frames before, so the storage may have to grow and move. For this
  // frame only the values are compared, not the address.
  std::string many = Words({1, 4, 40, 0, 0, 0});
  std::vector<Value> expected;
  for (std::uint32_t i = 0; i < 40; ++i) {
    many += Words({INET_PARAM_UINT, 0, i});
    expected.push_back(Int(INET_PARAM_UINT, i));
  }
  Feed(INET_TYPE_COMMAND, many);
  ASSERT_EQ(delivered_.size(), 4u);
  EXPECT_EQ(delivered_[1].values, (std::vector<Value>{Int(INET_PARAM_INT, 2)}));
  EXPECT_EQ(delivered_[2].values, (std::vector<Value>{Int(INET_PARAM_INT, 3), Int(INET_PARAM_UINT, 4)}));
  // The second of these frames has two records and the first only one, so the storage must have
  // had room to spare from the start. The pointers are compared but not followed, since the last
  // frame may have replaced the storage.
  EXPECT_EQ(delivered_[2].parameters, delivered_[1].parameters) << "reused, not allocated per frame";
  EXPECT_EQ(delivered_[3].values, expected);
}

// ---- round trips between two library connections ----

class RoundTrip : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    plat::SOCKET client = plat::INVALID_SOCKET, server = plat::INVALID_SOCKET;
    ConnectedPair(&client, &server);
    ASSERT_EQ(V_InetAttachToSocket(&a_, client, &EventLog::Callback, logA_.userData()), INET_SUCCESS);
    ASSERT_EQ(V_InetAttachToSocket(&b_, server, &EventLog::Callback, logB_.userData()), INET_SUCCESS);
    // Each side gets only the callback for what it receives: commands go from A to B and responses
    // from B to A. B is left without a response callback on purpose; a test below relies on it.
    ASSERT_EQ(V_InetSetCommandCallback(b_, OnCommand, &atB_), INET_SUCCESS);
    ASSERT_EQ(V_InetSetResponseCallback(a_, OnResponse, &atA_), INET_SUCCESS);
  }
  void TearDown() override {
    // Both connections are closed while the library is still up, before the base class tears it
    // down.
    V_InetClose(a_, 0);
    V_InetClose(b_, 0);
    LibraryTest::TearDown();
  }

  VINET_SOCKET a_ = VINET_INVALID_SOCKET, b_ = VINET_INVALID_SOCKET;
  EventLog logA_, logB_;
  std::vector<Delivered> atA_, atB_;
};

TEST_F(RoundTrip, EachCommandAndResponseArrivesAsSent) {
  // Taken before the first send, so the comparison after the loop covers the packets of every case
  // together.
  const long heap = command::testing::OutstandingBlocks();
  for (const WrapperCase& tc : WrapperCases()) {
    SCOPED_TRACE(tc.name);
    // Picks the receiving side's list; the send below starts from the opposite side.
    std::vector<Delivered>& at = tc.response ? atA_ : atB_;
    at.clear();
    ASSERT_EQ(tc.send(tc.response ? b_ : a_), INET_SUCCESS);
    // Delivery depends on the socket's notifications, so they are pumped until something arrives.
    // The exact count afterwards catches a frame delivered twice by then.
    ASSERT_TRUE(PumpUntil([&] { return !at.empty(); }));
    ASSERT_EQ(at.size(), 1u);
    const Delivered& d = at[0];
    EXPECT_EQ(d.path, tc.response ? "response" : "command");
    EXPECT_EQ(d.code, static_cast<std::int32_t>(tc.code));
    EXPECT_EQ(d.id, static_cast<std::int32_t>(kWrapperId));
    EXPECT_EQ(d.status, INET_SUCCESS);
    EXPECT_EQ(d.count, static_cast<std::int32_t>(tc.values.size()));
    EXPECT_EQ(d.values, tc.values);
    EXPECT_EQ(d.extraBytes, tc.extra);
    if (tc.response) {
      EXPECT_EQ(d.result, tc.result);
    }
  }
  EXPECT_EQ(command::testing::OutstandingBlocks(), heap);
  EXPECT_EQ(logA_.Count(INET_EVENT_RESPONSE) + logB_.Count(INET_EVENT_COMMAND), 0) << "no event beside the callbacks";
}

TEST_F(RoundTrip, MalformedBodiesAndAMissingPacketCallback) {
  auto send = [&](int type, const std::string& body) {
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    EXPECT_EQ(V_InetSendData(a_, body.data(), &n, type), INET_SUCCESS);
  };
  send(INET_TYPE_COMMAND, std::string(20, '\0'));
  ASSERT_TRUE(logB_.WaitFor(INET_EVENT_COMMAND));
  EXPECT_EQ(logB_.Last(INET_EVENT_COMMAND)->status, INET_ERR_INVALID_DATA);
  EXPECT_TRUE(atB_.empty()) << "too short for the command callback";

  // Long enough for the fixed words, but it claims nine records and has none. So it reaches the
  // command callback, with the claimed count and no list.
  send(INET_TYPE_COMMAND, Words({1, 2, 9, 0, 0, 0}));
  ASSERT_TRUE(PumpUntil([&] { return !atB_.empty(); }));
  EXPECT_EQ(atB_[0].status, INET_ERR_INVALID_DATA);
  EXPECT_EQ(atB_[0].count, 9);
  EXPECT_EQ(atB_[0].parameters, nullptr);

  // B has no response callback: the body goes to its InetCallback.
  const std::string response = Words({1, 2, 1, 0, 0, 0, 3, INET_PARAM_UINT, 0, 5});
  send(INET_TYPE_RESPONSE, response);
  ASSERT_TRUE(logB_.WaitFor(INET_EVENT_RESPONSE));
  const Event& e = *logB_.Last(INET_EVENT_RESPONSE);
  EXPECT_EQ(e.status, INET_SUCCESS);
  // 28 fixed bytes and one record of 12, so the event carries all 40 bytes of the body.
  EXPECT_EQ(e.value, static_cast<std::int32_t>(response.size()));
  // The record is an integer, so binding leaves its value word as sent.
  EXPECT_EQ(WordAt(std::string(e.data.begin(), e.data.end()), 28 + 8), 5u);
  // Only the body that was too short raised a command event; the one with the bad list went to the
  // callback alone.
  EXPECT_EQ(logB_.Count(INET_EVENT_COMMAND), 1);
}

TEST_F(RoundTrip, MagnifierDataReachThePeer) {
  VINET_BITMAP bitmap{};
  ASSERT_EQ(V_InetBitmapCreate(&bitmap, 20, 10), INET_SUCCESS);
  // Gives every pixel its own value, with y in the third byte and x in both lower ones, so a pixel
  // out of place would show.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(V_InetBitmapSetPixel(&bitmap, x, y, 0x010000u * y + 0x0101u * x), INET_SUCCESS);
  const std::uint8_t mask[1] = {0x01};
  std::uint32_t bytes = 0;
  // Without a buffer the call only reports the size needed; the second call, with the same
  // arguments, fills it.
  ASSERT_EQ(V_InetGetMagGlassData(&bitmap, &bytes, nullptr, mask, 0, 5), INET_SUCCESS);
  std::vector<std::uint32_t> pixels(bytes / 4);
  ASSERT_EQ(V_InetGetMagGlassData(&bitmap, &bytes, pixels.data(), mask, 0, 5), INET_SUCCESS);
  V_InetBitmapFree(&bitmap);
  // 544 bytes are 136 pixels of 4 bytes, 64 fewer than the bitmap's 200.
  ASSERT_EQ(bytes, 544u);

  ASSERT_EQ(V_InetSendGetMagGlassDataRsp(b_, 5, bytes, pixels.data(), 1, mask, 0, 5, 0, nullptr, 1), INET_SUCCESS);
  ASSERT_TRUE(PumpUntil([&] { return !atA_.empty(); }));
  const Delivered& d = atA_[0];
  ASSERT_EQ(d.status, INET_SUCCESS);
  ASSERT_EQ(d.values.size(), 6u);
  EXPECT_EQ(d.values[0], Int(INET_PARAM_UINT, 544));
  // Must hold before the copy below, which reads 544 bytes from this record.
  ASSERT_EQ(d.values[1].size, 544u);
  std::vector<std::uint32_t> received(136);
  std::memcpy(received.data(), d.values[1].data.data(), 544);  // the data lie at any alignment
  EXPECT_EQ(received, pixels);
  EXPECT_EQ(received[0], 0x0808u) << "pixel (8, 0) comes first";
  EXPECT_EQ(d.values[3], Data(INET_PARAM_BUFFER, std::string(1, '\x01')));
}

}  // namespace
}  // namespace vinet::test
