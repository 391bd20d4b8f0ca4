// Tests of the vinet program and the examples, run as a user runs them: two processes
// on loopback, bad arguments, unreachable peers and unreadable files, the demo, uu.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "tools/process.h"
#include "vinet.h"

namespace vinet::test {
namespace {

const std::string kVinet = VINET_CLI;

// Writes a width x height BMP file with the library, the pixel (x, y) coloured by `color`.
template <typename Color>
void WriteBmp(const std::string& path, int width, int height, Color color) {
  VINET_BITMAP bitmap{};
  ASSERT_EQ(V_InetBitmapCreate(&bitmap, width, height), INET_SUCCESS);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) V_InetBitmapSetPixel(&bitmap, x, y, color(x, y));
  // Each byte becomes one UTF-16 unit, which is correct for ASCII paths only.
  const std::u16string p(path.begin(), path.end());
  ASSERT_EQ(V_InetBitmapSaveFile(&bitmap, p.c_str(), VINET_FILE_BMP), INET_SUCCESS);
  V_InetBitmapFree(&bitmap);
}

// The generator's output is fixed by the standard, so a seed gives the same bytes on each run and
// a failure can be repeated.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// `vinet serve` in the background, with the port it got.
struct Server {
  // Blocks until the server names its port, since a client started earlier could find nobody
  // listening. If the line does not come, `port` stays 0, which the tests check before they go on.
  explicit Server(const std::vector<std::string>& extra) : process(Command(extra)) {
    std::string rest;
    if (process.WaitForLine("listening on port ", &rest)) port = std::stoi(rest);
  }
  static std::vector<std::string> Command(const std::vector<std::string>& extra) {
    // Port 0 lets the system choose, so tests running side by side do not collide.
    std::vector<std::string> args = {kVinet, "serve", "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  Process process;
  int port = 0;
};

TEST(ServeAndSend, ImageDataRawBytesAndCommandsArriveAsSent) {
  TempDir dir;
  // A folder that does not exist yet, given with a trailing slash.
  const std::string out = dir / "received/today";
  // Values pass 24 bits (the last pixel gives 300 * 7919 + 202 * 104729 = 23530958) and lose their
  // top byte. That does no harm here, as the test compares files, not colours.
  WriteBmp(dir / "picture.bmp", 301, 203, [](int x, int y) { return std::uint32_t(x * 7919 + y * 104729); });
  // Large enough that the socket cannot take it at once: it goes out from the queue.
  // It holds its own frame type's footer tag, which must not end it early.
  std::string data = RandomBytes(6 << 20, 1);
  // One tag stands early in the body and one 20 bytes before its end, with 11 bytes still to
  // follow. A receiver that searched for the footer instead of counting bytes would cut the file
  // at either.
  data.replace(1000, 9, "VU3FOOTER");
  data.replace(data.size() - 20, 9, "VU3FOOTER");
  WriteFile(dir / "data.bin", data);

  // With --once the server ends after its first client, so the Wait below returns without a
  // signal.
  Server server({"--out", out + "/", "--once"});
  // The message is built only if the check fails; Wait(0) then stops the server and hands over
  // what it wrote to stderr.
  ASSERT_GT(server.port, 0) << server.process.Wait(0).err;
  // The order counts: size-win names window 1, which create-win has to make first. The -5 also
  // shows that a negative number after a command is taken as its value, not as an option.
  const Finished sent = RunProgram({kVinet, "send", server.address(), "-q", "--image", dir / "picture.bmp", "--type",
                             "user3", "--data", dir / "data.bin", "--raw", "raw bytes", "--cmd", "create-win",
                             "--cmd", "size-win", "1", "-5", "0", "64", "48"});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  // create-win was given no values, so the line shows the defaults that were filled in.
  EXPECT_NE(sent.out.find("create-win \"vinet\" \"view\" 0 0 0 320 240 0 -> result 1 (success): window 1"),
            std::string::npos)
      << sent.out;
  EXPECT_NE(sent.out.find("size-win 1 -5 0 64 48 -> result 1 (success)"), std::string::npos) << sent.out;

  const Finished served = server.process.Wait();
  EXPECT_EQ(served.exitCode, 0) << served.err;
  // The folder was given with a trailing slash, yet the printed path has a single one.
  EXPECT_NE(served.out.find("saved as " + out + "/image-1.bmp"), std::string::npos) << served.out;
  EXPECT_EQ(ReadFile(out + "/image-1.bmp"), ReadFile(dir / "picture.bmp"));
  // Compared inside EXPECT_TRUE so that a failure does not print 6 MB of random bytes.
  EXPECT_TRUE(ReadFile(out + "/user3-1.bin") == data);
  EXPECT_EQ(ReadFile(out + "/raw-1.bin"), "raw bytes");
}

// Files of the kernel's own (procfs) say they are empty and are not: they are sent with
// what reading them gives, not as an empty frame.
TEST(ServeAndSend, AFileWhoseSizeIsUnknownIsSentWhole) {
  TempDir dir;
  Server server({"--out", dir / "out", "--once", "-q"});
  ASSERT_GT(server.port, 0) << server.process.Wait(0).err;
  const Finished sent = RunProgram({kVinet, "send", server.address(), "-q", "--data", "/proc/self/status"});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_EQ(server.process.Wait().exitCode, 0);
  // The status text begins with "Name:". Its other contents belong to the sending process and
  // cannot be known here. Data sent without --type is saved as user1.
  EXPECT_EQ(ReadFile(dir / "out/user1-1.bin").compare(0, 5, "Name:"), 0);
}

// A save that fails is said, the unframed bytes of a connection as much as a frame: here
// a file size limit makes writes beyond 1 kB fail (EFBIG; SIGXFSZ ignored, as the
// server inherits both).
TEST(ServeAndSend, UnframedBytesThatCannotBeSavedAreReported) {
  TempDir dir;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  // Lowers the soft limit alone; the hard one stays, so the old value can be set again without
  // privileges.
  small.rlim_cur = 1024;
  // An ignored signal stays ignored across exec, whereas a handler would be reset. With the signal
  // ignored, the write fails with an error instead of killing the server.
  void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The server takes over the limit and the ignored signal when it is spawned. Both are put back
  // right after, so the client and the later tests run without them.
  Server server({"--out", dir / "out", "--once"});
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, previous);
  ASSERT_GT(server.port, 0) << server.process.Wait(0).err;
  // 4000 bytes against a limit of 1024: the file can be created but not written whole.
  const Finished sent = RunProgram({kVinet, "send", server.address(), "-q", "--raw", std::string(4000, 'r')});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  const Finished served = server.process.Wait();
  EXPECT_NE(served.out.find("cannot write " + dir / "out/raw-1.bin"), std::string::npos) << served.out;
}

// A response the server never asked for is no data of a client's: logged as what it is,
// not saved under a data type's name.
TEST(ServeAndSend, AResponseFromAClientIsNotSavedAsData) {
  TempDir dir;
  Server server({"--out", dir / "out", "--once"});
  ASSERT_GT(server.port, 0) << server.process.Wait(0).err;
  // Speaks the protocol by hand over a plain socket, to send a frame of a kind that a client has
  // no reason to send.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(server.port));
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A response to command 4 #7 with result 1 and no parameters: 28 bytes of body.
  const std::string body = std::string("\x04\0\0\0\x07\0\0\0", 8) + std::string(16, '\0') + std::string("\x01\0\0\0", 4);
  // The header carries the body's length as ten decimal digits: 8 + 16 + 4 = 28. The parts of the
  // body are built with explicit lengths, because a plain C string would end at its first zero
  // byte.
  const std::string frame = "VRSHEADER0000000028VORN_HEADER_STOP" + body + "VRSFOOTER";
  ASSERT_EQ(::send(s, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  ::shutdown(s, SHUT_WR);
  char sink[256];
  // The server sends bytes of its own. Reading until it closes matters, since closing a socket
  // with unread data can reset the connection and lose the frame before the server has read it.
  while (::recv(s, sink, sizeof sink, 0) > 0) {
  }
  ::close(s);
  const Finished served = server.process.Wait();
  EXPECT_EQ(served.exitCode, 0) << served.err;
  EXPECT_NE(served.out.find("RESPONSE  28 bytes, answering no command of ours: ignored"), std::string::npos)
      << served.out;
  // Neither the log nor the folder may show the name that the frame would have got as data.
  EXPECT_EQ(served.out.find("user6"), std::string::npos) << served.out;
  EXPECT_NE(::access((dir / "out/user6-1.bin").c_str(), F_OK), 0);
}

// A file goes as it is unless --format says otherwise; the server saves each image in
// the format it came in.
TEST(ServeAndSend, ImagesTravelAsTheFileOrInTheFormatAsked) {
  TempDir dir;
  const std::string out = dir / "received";
  // Masked to the 24 bits a pixel keeps, so that the colours read back can be compared directly.
  const auto colour = [](int x, int y) { return std::uint32_t(x * 7919 + y * 104729) & 0xFFFFFF; };
  WriteBmp(dir / "picture.bmp", 97, 61, colour);
  Server server({"--out", out, "--once"});
  ASSERT_GT(server.port, 0) << server.process.Wait(0).err;
  // The options hold for the images after them: the first goes as the file is, the second as PNG,
  // the third as JPEG with quality 80. The saved numbers run per extension, so each file is number
  // 1.
  const Finished sent = RunProgram({kVinet, "send", server.address(), "-q", "--image", dir / "picture.bmp",
                                    "--format", "png", "--image", dir / "picture.bmp", "--format", "jpeg",
                                    "--quality", "80", "--image", dir / "picture.bmp"});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  const Finished served = server.process.Wait();
  EXPECT_EQ(served.exitCode, 0) << served.err;
  EXPECT_EQ(ReadFile(out + "/image-1.bmp"), ReadFile(dir / "picture.bmp"));
  // JPEG loses detail, so only the start that marks the format is checked.
  EXPECT_EQ(ReadFile(out + "/image-1.jpg").substr(0, 3), "\xFF\xD8\xFF");
  const std::string png = out + "/image-1.png";
  VINET_BITMAP received{};
  // PNG loses nothing, so the file is loaded again and each pixel compared with its source.
  ASSERT_EQ(V_InetBitmapLoadFile(&received, std::u16string(png.begin(), png.end()).c_str()), INET_SUCCESS);
  std::int32_t format = 0;
  V_InetBitmapGetFormat(&received, &format);
  EXPECT_EQ(format, VINET_FILE_PNG);
  // Counts mismatches, so a broken image gives one failure instead of up to 97 * 61 = 5917.
  int wrong = 0;
  for (int y = 0; y < 61; ++y)
    for (int x = 0; x < 97; ++x) {
      std::uint32_t c = 0;
      V_InetBitmapGetPixel(&received, x, y, &c);
      wrong += c != colour(x, y);
    }
  EXPECT_EQ(wrong, 0);
  V_InetBitmapFree(&received);
  // --quality belongs to a compressed format, and PNG levels end at 9.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--quality", "50", "--image", dir / "picture.bmp"},
        std::vector<std::string>{"--format", "png", "--quality", "10", "--image", dir / "picture.bmp"},
        std::vector<std::string>{"--format", "gif", "--image", dir / "picture.bmp"}}) {
    std::vector<std::string> words = {kVinet, "send", "127.0.0.1:9"};
    words.insert(words.end(), bad.begin(), bad.end());
    // Exit code 2 means the words themselves were refused; a failed connection would give 1.
    EXPECT_EQ(RunProgram(words).exitCode, 2) << bad[1];
  }
}

TEST(ServeAndSend, AFrameOverTheServersLimitEndsThatClient) {
  TempDir dir;
  WriteFile(dir / "small.bin", "small");
  WriteFile(dir / "big.bin", std::string(2000, 'b'));
  // With a limit of 1000 bytes, the 5-byte file fits and the 2000-byte file does not.
  Server server({"--max-frame", "1000", "--once"});
  ASSERT_GT(server.port, 0) << server.process.Wait(0).err;
  // The result is not checked: the server ends the connection in the middle of this session, and
  // what the server reports is what counts here.
  RunProgram({kVinet, "send", server.address(), "-q", "--data", dir / "small.bin", "--data", dir / "big.bin",
              "--data", dir / "small.bin"});
  const Finished served = server.process.Wait();
  EXPECT_EQ(served.exitCode, 0) << served.err;
  // One arrival is the first small file. The third file, though small enough, must not count, as
  // the connection ended at the second.
  EXPECT_NE(served.out.find("served 1 client(s): 1 arrival(s)"), std::string::npos) << served.out;
  EXPECT_NE(served.out.find("CLOSE  client gone (the received bytes are not a valid frame"), std::string::npos)
      << served.out;
}

// A peer's strings reach the server's terminal: control characters in them are shown
// escaped, never written as they came (an escape sequence could rewrite the screen).
TEST(ServeAndSend, ControlCharactersOfAPeerAreShownEscaped) {
  TempDir dir;
  Server server({"--once", "-v", "--out", dir / "out"});
  ASSERT_GT(server.port, 0);
  // The strings hold an escape, a bell and a delete character, and also a plain quote. The quote
  // must be escaped too, or the end of a quoted string would be unclear.
  const Finished sent =
      RunProgram({kVinet, "send", server.address(), "--cmd", "create-win", "\x1b[2J\a\x7f", "c\"d",
                  "--cmd", "save", "\x1b]0;title\a", "1"});
  EXPECT_EQ(sent.exitCode, 1) << "window 1 holds no bitmap to save";
  const Finished served = server.process.Wait();
  // None of the raw characters may appear in what either side printed, error messages included.
  for (const std::string* out : {&sent.out, &sent.err, &served.out})
    EXPECT_EQ(out->find_first_of("\x1b\a\x7f"), std::string::npos) << *out;
  // The sender echoes its own commands and the server logs them with -v, so both must show the
  // same escaped form, such as \x07 for the bell.
  for (const std::string* out : {&sent.out, &served.out}) {
    EXPECT_NE(out->find("\"\\x1b[2J\\x07\\x7f\""), std::string::npos) << *out;
    EXPECT_NE(out->find("\"c\\\"d\""), std::string::npos) << *out;
    EXPECT_NE(out->find("\"\\x1b]0;title\\x07\""), std::string::npos) << *out;
  }
}

// Both ends show their connection's statistics: serve with --stats, send with -v.
TEST(ServeAndSend, StatisticsAtTheEndOfEachSide) {
  TempDir dir;
  WriteFile(dir / "three.bin", "abc");
  Server server({"--once", "--stats", "-q"});
  ASSERT_GT(server.port, 0);
  const Finished sent = RunProgram({kVinet, "send", server.address(), "-v", "--data", dir / "three.bin", "--raw",
                                    "hi", "--cmd", "close-win", "9"});
  EXPECT_EQ(sent.exitCode, 1) << "window 9 does not exist";
  // A close-win command's body: 24 bytes and one 12-byte record.
  EXPECT_NE(sent.out.find("client  STATS  frames sent 2: USER1 1 (3 bytes), COMMAND 1 (36 bytes); unframed 2 bytes"),
            std::string::npos)
      << sent.out;
  EXPECT_NE(sent.out.find("client  STATS  frames received 1: RESPONSE 1 (28 bytes); unframed 58 bytes"),
            std::string::npos)
      << sent.out;
  const Finished served = server.process.Wait();
  EXPECT_NE(served.out.find("server  #1 STATS  frames received 2: USER1 1 (3 bytes), COMMAND 1 (36 bytes); "
                            "unframed 2 bytes"),
            std::string::npos)
      << served.out;
  // A frame adds 44 bytes to its body: 9 for the tag, 10 digits, 16 for the header's end and 9 for
  // the footer. Received: 3 + 44, 36 + 44 and 2 unframed make 129. Sent: 28 + 44 and 58 unframed
  // make 130.
  EXPECT_NE(served.out.find("bytes sent 130 bytes, received 129 bytes"), std::string::npos) << served.out;
}

TEST(ServeAndSend, RefusedCommandsFailAndTheServerStopsOnSigterm) {
  // Started without --once, so it goes on after each client and ends on the signal below.
  Server server({});
  ASSERT_GT(server.port, 0);
  // Window 9 does not exist; get-mag-glass-data needs a bitmap; load never opens files.
  const struct {
    std::vector<std::string> command;
    const char* answer;
  } kCases[] = {
      {{"close-win", "9"}, "INET_ERR_INVALID_PARAMETER"},
      {{"create-win"}, nullptr},
      {{"load", "/etc/passwd"}, "INET_ERR_FILE_OPEN"},
      {{"save", "/tmp/x.bmp", "1"}, "INET_ERR_NO_BITMAP"},
  };
  // Each case is a client of its own, which makes the four clients the server counts at the end. A
  // case without an answer text is expected to succeed.
  for (const auto& c : kCases) {
    std::vector<std::string> args = {kVinet, "send", server.address(), "-q", "--cmd"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const Finished f = RunProgram(args);
    if (!c.answer) {
      EXPECT_EQ(f.exitCode, 0) << f.err;
      continue;
    }
    EXPECT_EQ(f.exitCode, 1) << c.command[0];
    // One line for each refusal: the error is not repeated by a second message for the failed
    // session.
    EXPECT_EQ(Lines(f.err), 1) << f.err;
    EXPECT_NE(f.err.find(c.answer), std::string::npos) << f.err;
  }
  // Idle, it waits without spinning: over this third of a second it uses (next to) no CPU.
  const long before = server.process.CpuTicks();
  ::poll(nullptr, 0, 300);
  // At the usual 100 ticks a second, a loop that spins for 300 ms would use about 30; 5 leaves
  // room for small work.
  EXPECT_LE(server.process.CpuTicks() - before, 5);
  server.process.Signal(SIGTERM);
  const Finished served = server.process.Wait();
  // Exit code 0 shows that the signal was handled as a request to stop. A server killed by it
  // would leave -1 here.
  EXPECT_EQ(served.exitCode, 0);
  EXPECT_NE(served.out.find("served 4 client(s)"), std::string::npos) << served.out;
}

TEST(ProgramArguments, BadOnesGiveOneLineAndExitCode2) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  // The ports sit just outside the range: send refuses 0 and 65536, while serve refuses 65536 but
  // takes 0 as "any free port". Where the address is well formed, nothing may be sent to it, as
  // the words are wrong before a connection is tried.
  const std::vector<std::vector<std::string>> kCases = {
      {},
      {"frob"},
      {"send"},
      {"send", "127.0.0.1", "--raw", "x"},
      {"send", "127.0.0.1:0", "--raw", "x"},
      {"send", "127.0.0.1:65536", "--raw", "x"},
      {"send", "[::1]:80", "--raw", "x"},
      {"send", "127.0.0.1:9"},
      {"send", "127.0.0.1:9", "--bogus"},
      {"send", "127.0.0.1:9", "--image"},
      {"send", "127.0.0.1:9", "--raw", "x", "extra"},
      {"send", "127.0.0.1:9", "--cmd"},
      {"send", "127.0.0.1:9", "--cmd", "frob"},
      {"send", "127.0.0.1:9", "--cmd", "close-win", "x"},
      {"send", "127.0.0.1:9", "--cmd", "close-win", "-1"},
      {"send", "127.0.0.1:9", "--cmd", "close-win", "1", "2"},
      {"send", "127.0.0.1:9", "--cmd", "get-mag-glass-data", "1", "0g"},
      {"send", "127.0.0.1:9", "--timeout", "0", "--raw", "x"},
      {"send", "127.0.0.1:9", "--type", "user9", "--data", dir / "f"},
      {"serve"},
      {"serve", "--port"},
      {"serve", "--port", "65536"},
      {"serve", "--port", "x1"},
      {"serve", "--port", "0", "extra"},
      {"serve", "--port", "0", "--max-frame", "-1"},
      {"uu"},
      {"uu", "encode", "a"},
      {"uu", "frob", "a", "b"},
      {"demo", "--bogus"},
  };
  for (const auto& words : kCases) {
    std::vector<std::string> args = {kVinet};
    args.insert(args.end(), words.begin(), words.end());
    const Finished f = RunProgram(args, 10000);
    std::string all;
    for (const auto& w : words) all += w + " ";
    EXPECT_EQ(f.exitCode, 2) << all << f.err;
    // Called without words, the program prints its usage, which is longer than one line; the exit
    // code is still 2.
    if (words.empty()) continue;  // the usage text
    EXPECT_EQ(Lines(f.err), 1) << all << f.err;
    EXPECT_EQ(f.err.compare(0, 7, "vinet: "), 0) << all << f.err;
  }
}

TEST(ProgramArguments, BadOnesSayWhatIsWrong) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  // Each case pairs the words with a part of the message that names the mistake, so the rest of
  // the wording may change without breaking the test.
  const struct {
    std::vector<std::string> words;
    const char* message;
  } kCases[] = {
      {{"send", "[::1]:5000", "--raw", "x"}, "IPv4 only"},
      {{"send", "::1:5000", "--raw", "x"}, "IPv4 only"},
      {{"send", "localhost", "--raw", "x"}, "not HOST:PORT"},
      // A --type that no --data follows would be ignored.
      {{"send", "127.0.0.1:9", "--data", dir / "f", "--type", "user2"}, "none follows"},
      {{"send", "127.0.0.1:9", "--cmd", "get-mag-glass-data", "1", "0g"}, "hex bytes"},
      // No bytes to send: refused before connecting, not by the library after.
      {{"send", "127.0.0.1:9", "--raw", ""}, "--raw needs"},
      {{"uu", "decode", "--classic", dir / "f", dir / "g"}, "--classic is for encode"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {kVinet};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Finished f = RunProgram(args, 10000);
    EXPECT_EQ(f.exitCode, 2) << c.words[1] << f.err;
    EXPECT_EQ(Lines(f.err), 1) << f.err;
    EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
  }
}

TEST(ProgramArguments, UnreachablePeersAndUnreadableFilesExitWith1) {
  TempDir dir;
  WriteFile(dir / "not-a-picture.bmp", "BM but no more");
  // Something that listens on 127.0.0.1 makes the port unusable for the server.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &size);
  const std::string busyPort = std::to_string(ntohs(a.sin_port));
  // Nobody listens on this port, so a connection to it is refused at once. In the file cases the
  // message has to be about the file, which shows that files are checked before connecting.
  const std::string refused = "127.0.0.1:" + std::to_string(UnusedPort());
  // Larger than a frame holds, without the disk space: refused by its size, before
  // anything is read; the smaller one is one byte over the largest body.
  const std::string huge = dir / "huge.bin", over = dir / "over.bin";
  WriteFile(huge, "");
  WriteFile(over, "");
  // 2147483648 bytes here and 2147483639 in the file below, against a limit of 2147483638. The
  // shift is done in off_t because 1 << 31 does not fit an int.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 31), 0);
  ASSERT_EQ(::truncate(over.c_str(), off_t{2147483639}), 0);

  // The words are correct in form here but the world does not go along, hence exit code 1 instead
  // of 2. The --out case names a folder below a regular file, which cannot be created whatever
  // rights the user has.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } kCases[] = {
      {{"send", refused, "--raw", "x"}, "the connection was refused"},
      {{"send", refused, "--cmd", "create-win"}, "the connection was refused"},
      {{"send", "no-such-host.invalid:80", "--raw", "x"}, "the host name cannot be resolved"},
      {{"send", refused, "--image", dir / "missing.bmp"}, "No such file or directory"},
      {{"send", refused, "--image", dir / "not-a-picture.bmp"}, "not a BMP, PNG or JPEG file"},
      {{"send", refused, "--data", dir.path()}, "Is a directory"},
      {{"send", refused, "--data", huge}, "a frame holds at most 2147483638 bytes"},
      {{"send", refused, "--data", over}, "a frame holds at most 2147483638 bytes"},
      {{"serve", "--port", busyPort}, "port " + busyPort + " is taken"},
      {{"serve", "--port", "0", "--out", dir / "not-a-picture.bmp/sub"}, "cannot save into"},
      {{"uu", "encode", dir / "missing", dir / "out"}, "cannot read"},
      {{"uu", "decode", dir / "not-a-picture.bmp", dir / "out"}, "not UU-encoded"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {kVinet};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Finished f = RunProgram(args, 20000);
    std::string all;
    for (const auto& w : c.words) all += w + " ";
    EXPECT_EQ(f.exitCode, 1) << all << f.err;
    EXPECT_EQ(Lines(f.err), 1) << f.err;
    EXPECT_NE(f.err.find(c.message), std::string::npos) << f.err;
  }
  ::close(busy);
}

// A peer that takes the connection but never answers: --timeout bounds the whole
// session, the graceful close included.
TEST(ProgramArguments, TheTimeoutBoundsTheWholeSession) {
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket listens but never accepts. The system still completes the handshake, so the client
  // connects and then waits for an answer that does not come.
  ASSERT_EQ(::listen(silent, 4), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &size);
  const auto start = std::chrono::steady_clock::now();
  const Finished f = RunProgram({kVinet, "send", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "--timeout",
                                 "1500", "--cmd", "create-win"});
  // Includes the start and end of the client process, which is why the bound below leaves a second
  // above the 1500 ms. Two budgets in a row would take 3000 ms and fail it.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_NE(f.err.find("no response to create-win"), std::string::npos) << f.err;
  // The message must name the limit as well as the command left without an answer, so a user can
  // tell a slow peer from a short timeout.
  EXPECT_NE(f.err.find("the --timeout of 1500 ms"), std::string::npos) << f.err;
  // One budget of 1.5 s, not one for the command and another for the close.
  EXPECT_LT(ms, 2500);
  ::close(silent);
}

TEST(ProgramArguments, HelpAndVersion) {
  const Finished top = RunProgram({kVinet, "--help"});
  EXPECT_EQ(top.exitCode, 0);
  EXPECT_NE(top.out.find("usage: vinet COMMAND"), std::string::npos);
  const Finished send = RunProgram({kVinet, "send", "--help"});
  EXPECT_EQ(send.exitCode, 0);
  // The two spaces before and the one after each name match its entry in the list, not a word that
  // happens to contain it, as "load" could be found elsewhere in the text.
  for (const char* command : {"load", "save", "create-win", "size-win", "close-win", "show-win", "set-rect",
                              "attach-bitmap", "free-bitmap", "get-mag-glass-data"})
    EXPECT_NE(send.out.find(std::string("  ") + command + " "), std::string::npos) << command;
  // Default strings quoted, so two of them do not read as one.
  EXPECT_NE(send.out.find("[\"vinet\" \"view\" 0 0 0 320 240 0]"), std::string::npos) << send.out;
  EXPECT_NE(send.out.find("MASK is hex bytes"), std::string::npos);
  for (const char* command : {"serve", "demo", "uu"}) EXPECT_EQ(RunProgram({kVinet, command, "-h"}).exitCode, 0);
  const Finished version = RunProgram({kVinet, "--version"});
  EXPECT_EQ(version.exitCode, 0);
  // The version is a string literal joined at compile time, so the test follows the header the
  // program is built with. The whole output is compared: nothing else may be printed.
  EXPECT_EQ(version.out, "vinet " VINET_VERSION "\n");
}

TEST(ProgramDemo, RunsTheWholeSessionAndPassesItsChecks) {
  TempDir dir;
  // Given twice the usual time, as the demo runs a whole session with both sides and several
  // images.
  const Finished f = RunProgram({kVinet, "demo", "--out", dir.path()}, 60000);
  EXPECT_EQ(f.exitCode, 0) << f.out << f.err;
  EXPECT_NE(f.out.find("checks passed"), std::string::npos) << f.out;
  for (const char* seen : {"the server's greeting", "DATA_QUEUED  image 2048x1536", "RECEIVE_PROGRESS",
                           "get-mag-glass-data", "graceful close done"})
    EXPECT_NE(f.out.find(seen), std::string::npos) << seen;
  // Its two failures on purpose are announced, and each marked as expected.
  std::size_t expected = 0;
  // Stepping one past each match keeps the search from finding the same one again.
  for (std::size_t at = 0; (at = f.out.find("failed as expected", at)) != std::string::npos; ++at) ++expected;
  EXPECT_EQ(expected, 2u) << f.out;
  // The announcement must come before the failure. If it is missing, find returns the largest
  // possible value, so the comparison fails as well.
  EXPECT_LT(f.out.find("expected to fail with INET_ERR_NO_BITMAP"), f.out.find("(INET_ERR_NO_BITMAP)")) << f.out;
  // What the server saved, under its own names only.
  for (const char* name : {"image-1.bmp", "image-1.png", "image-1.jpg", "image-2.bmp", "sound-1.wav", "saved-1.bmp",
                           "raw-1.bin"})
    EXPECT_EQ(::access((dir / name).c_str(), R_OK), 0) << name;
  // The picture that arrived as a frame and the one written by the save command must be the same
  // file, byte for byte.
  EXPECT_EQ(ReadFile(dir / "image-1.bmp"), ReadFile(dir / "saved-1.bmp"));
}

TEST(ProgramUu, EncodesAndDecodesFilesWithAnyName) {
  TempDir dir;
  const std::string bytes = RandomBytes(1000, 2);
  // A name outside ASCII reaches the library as UTF-16.
  WriteFile(dir / "d\xC3\xA4t\xC3\xA4.bin", bytes);
  // The name holds two-byte UTF-8 characters, so a conversion that took each byte for a character
  // would look for another file and the encode would fail.
  EXPECT_EQ(RunProgram({kVinet, "uu", "encode", dir / "d\xC3\xA4t\xC3\xA4.bin", dir / "text.uu"}).exitCode, 0);
  EXPECT_EQ(RunProgram({kVinet, "uu", "decode", dir / "text.uu", dir / "back.bin"}).exitCode, 0);
  EXPECT_TRUE(ReadFile(dir / "back.bin") == bytes);
}

// --classic writes what the system's uudecode reads; our decode reads it too.
TEST(ProgramUu, ClassicTextIsReadByUudecode) {
  TempDir dir;
  // An empty file has no data lines; 45 bytes fill exactly one line; 100000 bytes make 2222 full
  // lines and a last one of 10 bytes.
  for (std::size_t n : {std::size_t{0}, std::size_t{45}, std::size_t{100000}}) {
    SCOPED_TRACE(n);
    const std::string bytes = RandomBytes(n, static_cast<unsigned>(n) + 5);
    WriteFile(dir / "in.bin", bytes);
    const Finished f = RunProgram({kVinet, "uu", "encode", "--classic", dir / "in.bin", dir / "c.uu"});
    ASSERT_EQ(f.exitCode, 0) << f.err;
    const std::string text = ReadFile(dir / "c.uu");
    // The first line is 17 characters long and holds the mode and the bare file name, without its
    // folder.
    EXPECT_EQ(text.compare(0, 17, "begin 600 in.bin\n"), 0) << text.substr(0, 40);
    // A line of length zero, written as a backtick, closes the data before "end". An empty file
    // must have it too.
    EXPECT_EQ(text.substr(text.size() - 6), "`\nend\n");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    ASSERT_EQ(RunProgram({kVinet, "uu", "decode", dir / "c.uu", dir / "ours.bin"}).exitCode, 0);
    EXPECT_TRUE(ReadFile(dir / "ours.bin") == bytes);
    // Without the system's tool the loop goes on, so our own decoder is still tested with the
    // remaining sizes.
    if (::access("/usr/bin/uudecode", X_OK) != 0) continue;
    ASSERT_EQ(RunProgram({"/usr/bin/uudecode", "-o", dir / "theirs.bin", dir / "c.uu"}).exitCode, 0);
    EXPECT_TRUE(ReadFile(dir / "theirs.bin") == bytes);
  }
  // Skips after the loop, so that the checks already made count and the report still says that the
  // comparison with the system's tool did not take place.
  if (::access("/usr/bin/uudecode", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/uudecode (Debian: sharutils)";
}

#if defined(VINET_IMAGE_SENDER)
TEST(Examples, CommandServerAnswersAndImageSenderDelivers) {
  {
    const Finished help = RunProgram({VINET_COMMAND_SERVER, "--help"}, 5000);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: command_server"), std::string::npos) << help.out;
    // "5x" begins with a digit but is not a number, so it must be refused instead of being read as
    // 5.
    EXPECT_EQ(RunProgram({VINET_COMMAND_SERVER, "5x"}, 5000).exitCode, 2);
    TempDir dir;
    WriteFile(dir / "notes.txt", "not a picture\n");
    // The complaint must be about the file, not about the port, where a connection would most
    // likely fail.
    const Finished text = RunProgram({VINET_IMAGE_SENDER, "127.0.0.1", "9", dir / "notes.txt"}, 5000);
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_NE(text.err.find("notes.txt is not a BMP file"), std::string::npos) << text.err;
  }
  {
    // Lives in a block of its own, so this server is gone before the second half starts another
    // one.
    Process commandServer({VINET_COMMAND_SERVER});
    std::string port;
    ASSERT_TRUE(commandServer.WaitForLine("listening on port ", &port));
    // The three commands share one connection: show-win and close-win need the window that
    // create-win made, which is number 1.
    const Finished f = RunProgram({kVinet, "send", "127.0.0.1:" + port, "-q", "--cmd", "create-win", "--cmd", "show-win",
                            "1", "1", "--cmd", "close-win", "1"});
    EXPECT_EQ(f.exitCode, 0) << f.err;
    EXPECT_NE(f.out.find("close-win 1 -> result 1 (success)"), std::string::npos) << f.out;
    EXPECT_EQ(commandServer.Wait().exitCode, 0);  // it serves one client
  }
  TempDir dir;
  Server server({"--out", dir.path(), "--once"});
  ASSERT_GT(server.port, 0);
  // Without a file name, the example sends a picture of its own making, whose size and colours are
  // checked below.
  const Finished f = RunProgram({VINET_IMAGE_SENDER, "127.0.0.1", std::to_string(server.port)});
  EXPECT_EQ(f.exitCode, 0) << f.err;
  EXPECT_EQ(server.process.Wait().exitCode, 0);
  VINET_BITMAP received{};
  const std::string path = dir / "image-1.bmp";
  ASSERT_EQ(V_InetBitmapLoadFile(&received, std::u16string(path.begin(), path.end()).c_str()), INET_SUCCESS);
  EXPECT_EQ(received.width, 256);
  std::uint32_t color = 0;
  V_InetBitmapGetPixel(&received, 200, 100, &color);
  // Red follows x and green follows y, with blue fixed at 0x80: the pixel (200, 100) is 0xC86480.
  // As x and y differ, swapped axes or swapped colour bytes would show.
  EXPECT_EQ(color, (200u << 16) | (100u << 8) | 0x80u);
  V_InetBitmapFree(&received);
}
#endif

}  // namespace
}  // namespace vinet::test
