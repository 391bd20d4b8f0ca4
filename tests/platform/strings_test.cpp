// UTF-16 string helpers: lengths, copies and the bounded formatter.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace plat = vinet::plat;

namespace {

// Keeps only the low part of each UTF-16 unit, which is lossless for the ASCII text used here and
// gives gtest a printable string to compare.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(Strings, LengthAndCopy) {
  EXPECT_EQ(plat::lstrlenW(nullptr), 0);
  EXPECT_EQ(plat::lstrlenW(u""), 0);
  EXPECT_EQ(plat::lstrlenW(u"end\r\n"), 5);
  // Filled with a marker so a write too far shows: copying "end" uses indices 0 to 2 and puts the
  // terminator at 3, so index 4 must still hold x.
  plat::WCHAR buffer[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
  EXPECT_EQ(plat::lstrcpyW(buffer, u"end"), buffer);
  EXPECT_EQ(std::u16string(buffer), u"end");
  EXPECT_EQ(buffer[4], u'x') << "nothing written past the terminator";
  EXPECT_EQ(plat::lstrcpyW(nullptr, u"a"), nullptr);
  EXPECT_EQ(plat::lstrcpyW(buffer, nullptr), nullptr);
}

// Each case formats into a fresh buffer; the formatter is variadic, so each row
// holds a call.
TEST(Strings, FormatTable) {
  // A plain function pointer is enough because the lambdas capture nothing; the expected text
  // doubles as the trace label.
  struct Case {
    const char* expected;
    int (*format)(plat::LPWSTR);
  };
  // Zero padding counts the sign within the width, so -7 under %04d is -007 and not -0007. The
  // lowest int is written as a subtraction because 2147483648 alone does not fit an int. A lone %
  // at the end produces no output.
  const Case cases[] = {
      {"begin 600 a/b.txt\n", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"begin 600 %s\n", u"a/b.txt"); }},
      {"[(null)]", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"[%s]", static_cast<plat::LPCWSTR>(nullptr)); }},
      {"[  ab][ab  ]", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"[%4s][%-4s]", u"ab", u"ab"); }},
      {"Z-Z", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"%c-%c", u'Z', 'Z'); }},
      {"-42 42 0", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"%d %i %d", -42, 42, 0); }},
      {"-2147483648", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"%d", -2147483647 - 1); }},
      {"4294967295", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"%u", 0xffffffffU); }},
      {"ff FF 0", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"%x %X %x", 255U, 255U, 0U); }},
      {"-5 123456 beef", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"%ld %lu %lx", -5L, 123456UL, 0xbeefUL); }},
      {"[   7][7   ][0007][-007]", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"[%4d][%-4d][%04d][%04d]", 7, 7, 7, -7); }},
      {"[00ff][  -3]", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"[%04x][%4d]", 255U, -3); }},
      {"100%", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"%d%%", 100); }},
      {"ends", [](plat::LPWSTR o) { return plat::wsprintfW(o, u"ends%"); }},
      {"", [](plat::LPWSTR o) { return plat::wsprintfW(o, u""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    plat::WCHAR out[1024];
    int n = c.format(out);
    EXPECT_EQ(Narrow(std::u16string(out)), c.expected);
    // The result counts the units written without the terminator: "100%" gives 4.
    EXPECT_EQ(n, static_cast<int>(std::string(c.expected).size()));
  }
}

TEST(Strings, FormatNeverPassesItsLimit) {
  std::u16string longText(5000, u'a');
  struct Case {
    const char* name;
    int (*format)(plat::LPWSTR, const std::u16string&);
  };
  // Each row overruns in its own way: an argument of 5000 units, a width too large for a 32-bit
  // int, and left-justified padding after a single x.
  const Case cases[] = {
      {"long string", [](plat::LPWSTR o, const std::u16string& t) { return plat::wsprintfW(o, u"begin 600 %s\n", t.c_str()); }},
      {"huge width", [](plat::LPWSTR o, const std::u16string&) { return plat::wsprintfW(o, u"%99999999999d", 1); }},
      {"huge string width", [](plat::LPWSTR o, const std::u16string&) { return plat::wsprintfW(o, u"%-5000s|", u"x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Guard units behind the 1024 the formatter may use.
    plat::WCHAR out[1024 + 16];
    for (auto& unit : out) unit = u'#';
    int n = c.format(out, longText);
    // The count is what was stored, not what the full text would have needed: 1023 units plus the
    // terminator at index 1023 fill the 1024 exactly.
    EXPECT_EQ(n, 1023);
    EXPECT_EQ(out[1023], 0);
    for (int i = 1024; i < 1024 + 16; ++i) EXPECT_EQ(out[i], u'#');
  }
}

}  // namespace
