// UU files: the encoder's exact layout, decoding of our text and of classic 8-bit text,
// round trips, interoperability with the system's uuencode/uudecode, and the results
// of failed opens, reads and writes.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "support/test_folder.h"
#include "vinet/uu.h"

namespace fs = std::filesystem;

namespace {

using WString = std::basic_string<VINET_WCHAR>;
using Bytes = std::string;

WString Wide(const std::u16string& s) { return WString(s.begin(), s.end()); }
WString Wide(const std::string& ascii) { return WString(ascii.begin(), ascii.end()); }

// UTF-16 little-endian bytes of ASCII text, as the encoder writes it.
Bytes Utf16(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}
Bytes Utf16(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xff));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(n, '\0');
  for (auto& b : out) b = static_cast<char>(gen() & 0xff);
  return out;
}

// Why a test that runs a system tool through the shell cannot run, or empty if it can.
std::string ToolMissing(const char* name, const char* package = nullptr) {
#if defined(_WIN32)
  (void)package;
  return std::string("runs the POSIX tool ") + name + " through sh, which Windows has not";
#else
  if (std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0) return {};
  return std::string(name) + " not installed" + (package ? std::string(" (package ") + package + ")" : "");
#endif
}

class UuTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vinet::test::FreshTestFolder("vinet_uu_"); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string P(const std::string& leaf) const { return (dir_ / leaf).string(); }
  void Put(const std::string& leaf, const Bytes& content) const {
    std::ofstream(P(leaf), std::ios::binary) << content;
  }
  Bytes Get(const std::string& leaf) const {
    std::ifstream in(P(leaf), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  int32_t Encode(const std::string& in, const std::string& out) const {
    return V_InetUUencode(Wide(P(in)).c_str(), Wide(P(out)).c_str());
  }
  int32_t Decode(const std::string& in, const std::string& out) const {
    return V_InetUUdecode(Wide(P(in)).c_str(), Wide(P(out)).c_str());
  }
  Bytes BeginLine(const std::string& in) const { return Utf16("begin 600 " + P(in) + "\n"); }

  fs::path dir_;
};

TEST_F(UuTest, EncoderLayout) {
  // "aaa" is "86%A" in every group.
  std::string full = "M";
  for (int i = 0; i < 15; ++i) full += "86%A";
  full += "\r\n";
  struct Case {
    const char* name;
    Bytes input;
    std::string lines;  // the data lines of the output
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"abc", "abc", "#86)C\r\n"},
      {"one byte: zero bits as grave accents", "A", "!00``\r\n"},
      {"three zero bytes", Bytes(3, '\0'), "#````\r\n"},
      {"45 bytes: one full line", Bytes(45, 'a'), full},
      {"46 bytes: a full line and a short one", Bytes(46, 'a'), full + "!80``\r\n"},
      {"90 bytes: two full lines", Bytes(90, 'a'), full + full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("in", c.input);
    ASSERT_EQ(Encode("in", "out"), INET_SUCCESS);
    EXPECT_EQ(Get("out"), BeginLine("in") + Utf16(c.lines + "end\r\n"));
  }
  Put("in", "");
  ASSERT_EQ(Encode("in", "out"), INET_SUCCESS);
  EXPECT_EQ(Get("out").size(), 2 * (10 + P("in").size() + 1) + 10);
}

// A path that Windows takes at any length (\\?\ and an absolute path).
fs::path LongForm(const fs::path& p) {
#if defined(_WIN32)
  return fs::path(L"\\\\?\\" + fs::absolute(p).wstring());
#else
  return p;
#endif
}

TEST_F(UuTest, BeginLineHoldsAnyPathWhole) {
  // Longer than the 260 units of a classic path buffer, and with characters outside
  // ASCII, one of them a surrogate pair.
  fs::path deep = dir_ / std::string(200, 'd') / std::string(200, 'e');
  fs::create_directories(deep);
  std::u16string leaf = u"donn\u00e9es-\u6587-\U0001F600.bin";
  std::u16string input;
  for (char c : deep.string() + "/") input.push_back(static_cast<char16_t>(c));
  input += leaf;
  ASSERT_GT(input.size(), 420u);
  const fs::path file = deep / fs::u8path(u8"donn\u00e9es-\u6587-\U0001F600.bin");
  {
    std::ofstream(file, std::ios::binary) << "abc";
  }
  // Windows lists no folder longer than MAX_PATH, so TearDown's remove_all would not
  // find these: removed here, innermost first, by the long form of their paths.
  struct Remove {
    fs::path paths[3];
    ~Remove() {
      std::error_code ignored;
      for (const auto& p : paths) fs::remove(p, ignored);
    }
  } remove{{LongForm(file), LongForm(deep), LongForm(deep.parent_path())}};
  ASSERT_EQ(V_InetUUencode(Wide(input).c_str(), Wide(P("out")).c_str()), INET_SUCCESS);
  EXPECT_EQ(Get("out"), Utf16(u"begin 600 " + input + u"\n") + Utf16("#86)C\r\nend\r\n"));
  ASSERT_EQ(Decode("out", "back"), INET_SUCCESS);
  EXPECT_EQ(Get("back"), "abc");
}

// Every data line is full except the last, and only alphabet characters appear.
void ExpectWellFormed(const Bytes& text, std::size_t inputBytes) {
  std::string narrow;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    ASSERT_EQ(text[i + 1], '\0') << "at " << i;
    narrow.push_back(text[i]);
  }
  std::size_t pos = narrow.find('\n') + 1;
  std::size_t left = inputBytes;
  while (left > 0) {
    std::size_t n = left < 45 ? left : 45;
    std::size_t chars = 1 + (n + 2) / 3 * 4;
    ASSERT_EQ(narrow.compare(pos + chars, 2, "\r\n"), 0) << "line at " << pos;
    for (std::size_t i = 0; i < chars; ++i) {
      char c = narrow[pos + i];
      ASSERT_TRUE(c > ' ' && c <= '`') << "character " << int(c) << " at " << pos + i;
    }
    ASSERT_EQ(narrow[pos], static_cast<char>(n == 0 ? '`' : ' ' + n));
    pos += chars + 2;
    left -= n;
  }
  EXPECT_EQ(narrow.substr(pos), "end\r\n");
}

TEST_F(UuTest, RoundTripsEverySmallSize) {
  Bytes all = RandomBytes(200, 1);
  for (std::size_t n = 0; n <= 200; ++n) {
    SCOPED_TRACE(n);
    Bytes data = all.substr(0, n);
    Put("in", data);
    ASSERT_EQ(Encode("in", "uu"), INET_SUCCESS);
    Bytes text = Get("uu");
    ExpectWellFormed(text, n);
    ASSERT_EQ(Decode("uu", "back"), INET_SUCCESS);
    ASSERT_EQ(Get("back"), data);
  }
}

TEST_F(UuTest, RoundTripsSeveralMebibytes) {
  // Not a multiple of the read chunk or of 45, so chunk edges and a short last line
  // both occur.
  Bytes data = RandomBytes(3 * 1024 * 1024 + 12345, 2);
  Put("in", data);
  ASSERT_EQ(Encode("in", "uu"), INET_SUCCESS);
  ExpectWellFormed(Get("uu"), data.size());
  ASSERT_EQ(Decode("uu", "back"), INET_SUCCESS);
  EXPECT_TRUE(Get("back") == data);
}

TEST_F(UuTest, DecodesClassicText) {
  struct Case {
    const char* name;
    Bytes text;
    Bytes expected;
  };
  const Case cases[] = {
      {"uuencode's form", "begin 644 x\n#86)C\n`\nend\n", "abc"},
      {"carriage returns", "begin 644 x\r\n#86)C\r\n`\r\nend\r\n", "abc"},
      {"spaces for zero", "begin 644 x\n!00  \n \nend\n", "A"},
      {"zero line stripped to nothing", "begin 644 x\n#86)C\n\nend\n", "abc"},
      {"end right after the data", "begin 600 x\n#86)C\r\nend\r\n", "abc"},
      {"no data", "begin 644 x\n`\nend\n", ""},
      {"mail around it", "From: a\nSubject: b\n\nbegin 644 x\n#86)C\n`\nend\nregards\n", "abc"},
      {"characters behind the groups", "begin 644 x\n#86)CM\n`\nend\n", "abc"},
      {"no line end after end", "begin 644 x\n#86)C\n`\nend", "abc"},
      {"lines longer than any UU line", std::string(3 << 20, 'x') + "\nbegin 644 x\n#86)C" +
                                           std::string(200000, 'M') + "\n`\nend\n", "abc"},
      {"byte-order mark, UTF-16", Bytes("\xff\xfe", 2) + Utf16("begin 644 x\n#86)C\nend\n"), "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("uu", c.text);
    ASSERT_EQ(Decode("uu", "out"), INET_SUCCESS);
    EXPECT_EQ(Get("out"), c.expected);
  }
}

TEST_F(UuTest, RefusesTextThatIsNotUuData) {
  struct Case {
    const char* name;
    Bytes text;
  };
  // Enough lines that the decoder writes part of the data before it meets the fault.
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "M" + std::string(60, '!') + "\n";
  const Case cases[] = {
      {"empty", ""},
      {"plain text", "hello world\n"},
      {"base64", "begin-base64 644 x\nYWJj\n====\n"},
      {"no mode", "begin x\n#86)C\n`\nend\n"},
      {"no end line", "begin 644 x\n#86)C\n`\n"},
      {"cut after a data line", "begin 644 x\n#86)C\n"},
      {"short line", "begin 644 x\n#86)\n`\nend\n"},
      {"character outside the alphabet", "begin 644 x\n#86~C\n`\nend\n"},
      {"data after the zero line", "begin 644 x\n#86)C\n`\n#86)C\nend\n"},
      {"fault after a megabyte of data", "begin 644 x\n" + big + "#8~)C\nend\n"},
      {"unit above 0xff in UTF-16", Utf16(u"begin 600 x\n#86\u0129C\r\nend\r\n")},
      {"odd byte at the end of UTF-16", Utf16("begin 600 x\n#86)C\r\n") + "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("uu", c.text);
    Put("out", "old content");
    EXPECT_EQ(Decode("uu", "out"), INET_ERR_INVALID_DATA);
    EXPECT_TRUE(fs::exists(P("out")));
    EXPECT_EQ(fs::file_size(P("out")), 0u) << "no part of the data is left behind";
  }
}

TEST_F(UuTest, NameInBeginLineIsNeverUsed) {
  Put("uu", "begin 644 " + P("elsewhere") + "\n#86)C\n`\nend\n");
  ASSERT_EQ(Decode("uu", "out"), INET_SUCCESS);
  EXPECT_EQ(Get("out"), "abc");
  EXPECT_FALSE(fs::exists(P("elsewhere")));
}

TEST_F(UuTest, OpenFailures) {
  Put("in", "abc");
  using Call = int32_t (*)(const VINET_WCHAR*, const VINET_WCHAR*);
  for (Call call : {&V_InetUUencode, &V_InetUUdecode}) {
    SCOPED_TRACE(call == &V_InetUUencode ? "encode" : "decode");
    WString in = Wide(P("in")), out = Wide(P("out"));
    EXPECT_EQ(call(nullptr, out.c_str()), INET_ERR_INVALID_PARAMETER);
    EXPECT_EQ(call(in.c_str(), nullptr), INET_ERR_INVALID_PARAMETER);
    EXPECT_FALSE(fs::exists(P("out")));

    EXPECT_EQ(call(Wide(P("missing")).c_str(), out.c_str()), INET_ERR_FILE_OPEN);
    EXPECT_FALSE(fs::exists(P("out"))) << "a missing input creates no output";

    EXPECT_EQ(call(in.c_str(), Wide(P("no/such/folder")).c_str()), INET_ERR_FILE_WRITE);

    // The input is open for reading without sharing writes: it cannot be the output,
    // and is not emptied by the attempt.
    EXPECT_EQ(call(in.c_str(), in.c_str()), INET_ERR_FILE_WRITE);
    EXPECT_EQ(Get("in"), "abc");
  }
}

// /proc/self/mem opens as a file but reading its start fails: a failing disk.
TEST_F(UuTest, FailedReadIsAnError) {
  const WString mem = Wide(std::string("/proc/self/mem"));
  int32_t encoded = V_InetUUencode(mem.c_str(), Wide(P("out")).c_str());
  if (encoded == INET_ERR_FILE_OPEN && !fs::exists(P("out")))
    GTEST_SKIP() << "/proc/self/mem cannot be opened here";
  EXPECT_EQ(encoded, INET_ERR_FILE_OPEN);
  Bytes text = Get("out");
  EXPECT_EQ(text.find(Utf16("end\r\n")), Bytes::npos) << "the output must not look complete";

  Put("decoded", "old content");
  EXPECT_EQ(V_InetUUdecode(mem.c_str(), Wide(P("decoded")).c_str()), INET_ERR_FILE_OPEN);
  EXPECT_EQ(fs::file_size(P("decoded")), 0u);
}

TEST_F(UuTest, FailedWritesAreErrors) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full (a Linux device) to write to";
  Put("in", "abc");
  Put("uu", "begin 644 x\n#86)C\n`\nend\n");
  const WString full = Wide(std::string("/dev/full"));
  EXPECT_EQ(V_InetUUencode(Wide(P("in")).c_str(), full.c_str()), INET_ERR_FILE_WRITE)
      << "begin line";
  EXPECT_EQ(V_InetUUdecode(Wide(P("uu")).c_str(), full.c_str()), INET_ERR_FILE_WRITE);
}

// A file size limit lets the begin line through and stops the data lines.
TEST_F(UuTest, FailedDataLineWriteIsAnError) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no file size limit (setrlimit) to stop the writes with";
#else
  Bytes data = RandomBytes(200000, 3);
  Put("in", data);
  Put("uu", "begin 644 x\n");
  ASSERT_EQ(Encode("in", "full.uu"), INET_SUCCESS);
  const std::string begin = BeginLine("in");
  const rlim_t limit = begin.size() + 1000;
  auto limited = [&](auto call) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    rlimit r{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &r) != 0) std::_Exit(100);
    std::_Exit(call() == INET_ERR_FILE_WRITE ? 0 : 1);
  };
  EXPECT_EXIT(limited([&] { return Encode("in", "out"); }), ::testing::ExitedWithCode(0), "");
  Bytes text = Get("out");
  EXPECT_EQ(text.compare(0, begin.size(), begin), 0);
  EXPECT_LE(text.size(), limit);
  EXPECT_EQ(text.find(Utf16("end\r\n")), Bytes::npos);

  EXPECT_EXIT(limited([&] { return Decode("full.uu", "decoded"); }), ::testing::ExitedWithCode(0),
              "");
  EXPECT_EQ(fs::file_size(P("decoded")), 0u);
#endif
}

// The encoder's text for a tool that reads 8-bit text with line feeds: the units
// narrowed, carriage returns dropped, and the zero-length line that GNU uudecode
// insists on before "end" (our layout ends the data with "end" directly).
// Our text in 8 bits, exactly as written otherwise (CR LF line ends, no zero-length
// line before "end").
Bytes Narrow(const Bytes& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(text[i]);
  return out;
}

// Python's binascii decodes UU lines one by one, so it reads our layout as it stands.
TEST_F(UuTest, PythonBinasciiReadsOurText) {
  if (const std::string why = ToolMissing("python3"); !why.empty()) GTEST_SKIP() << why;
  const std::string script = P("decode.py");
  Put("decode.py", Bytes(
      "import binascii, sys\n"
      "out = bytearray()\n"
      "lines = open(sys.argv[1], 'rb').read().split(b'\\n')\n"
      "assert lines[0].startswith(b'begin 600 ')\n"
      "for line in lines[1:]:\n"
      "    line = line.rstrip(b'\\r')\n"
      "    if line == b'end': break\n"
      "    out += binascii.a2b_uu(line)\n"
      "else: sys.exit('no end line')\n"
      "open(sys.argv[2], 'wb').write(out)\n"));
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{45}, std::size_t{46},
                        std::size_t{100000}}) {
    SCOPED_TRACE(n);
    Bytes data = RandomBytes(n, static_cast<unsigned>(n) + 3);
    Put("in", data);
    ASSERT_EQ(Encode("in", "uu16"), INET_SUCCESS);
    Put("uu8", Narrow(Get("uu16")));
    fs::remove(P("back"));
    ASSERT_EQ(std::system(("python3 '" + script + "' '" + P("uu8") + "' '" + P("back") + "'").c_str()), 0);
    EXPECT_TRUE(Get("back") == data);
  }
}

// GNU uudecode wants a zero-length line before "end", which our layout does not
// write, and no carriage returns: the conversion adds the one and drops the others.
Bytes ForUudecode(const Bytes& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    if (text[i] != '\r') out.push_back(text[i]);
  std::size_t end = out.rfind("end\n");
  return out.substr(0, end) + "`\nend\n";
}

TEST_F(UuTest, SystemUudecodeReadsOurText) {
  if (const std::string why = ToolMissing("uudecode", "sharutils"); !why.empty()) GTEST_SKIP() << why;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{45}, std::size_t{46},
                        std::size_t{100000}}) {
    SCOPED_TRACE(n);
    Bytes data = RandomBytes(n, static_cast<unsigned>(n));
    Put("in", data);
    ASSERT_EQ(Encode("in", "uu16"), INET_SUCCESS);
    Put("uu8", ForUudecode(Get("uu16")));
    fs::remove(P("back"));
    ASSERT_EQ(std::system(("uudecode -o '" + P("back") + "' '" + P("uu8") + "'").c_str()), 0);
    EXPECT_TRUE(Get("back") == data);
  }
}

TEST_F(UuTest, DecodesSystemUuencodeText) {
  if (const std::string why = ToolMissing("uuencode", "sharutils"); !why.empty()) GTEST_SKIP() << why;
  for (std::size_t n : {std::size_t{0}, std::size_t{2}, std::size_t{45}, std::size_t{90},
                        std::size_t{100001}}) {
    SCOPED_TRACE(n);
    Bytes data = RandomBytes(n, static_cast<unsigned>(n) + 7);
    Put("in", data);
    ASSERT_EQ(std::system(("uuencode '" + P("in") + "' name > '" + P("uu") + "'").c_str()), 0);
    ASSERT_EQ(Decode("uu", "back"), INET_SUCCESS);
    EXPECT_TRUE(Get("back") == data);
  }
  // Its base64 form is not UU data.
  ASSERT_EQ(std::system(("uuencode -m '" + P("in") + "' name > '" + P("b64") + "'").c_str()), 0);
  EXPECT_EQ(Decode("b64", "back"), INET_ERR_INVALID_DATA);
}

}  // namespace
