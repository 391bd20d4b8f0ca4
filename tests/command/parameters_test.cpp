// Parameter lists: the format language (what it builds, what it refuses without
// allocating or writing anything), copies, release, and every allocation failing in
// turn.
#include <functional>

#include "command/allocation.h"
#include "command_support.h"

// Defined in a C source, hence the C linkage; it returns 0 when its own checks pass.
extern "C" int vinet_c_command_smoke(void);

namespace vinet::test {
namespace {

using Build = std::function<std::int32_t(std::int32_t*, VINET_PARAMETER**)>;
// Wraps a variadic call so that the table can hold it and run it later. The lambda captures
// nothing, so its arguments must be constants or namespace-scope objects such as abc and kNoData.
#define BUILD(...) [](std::int32_t* n, VINET_PARAMETER** l) { return GetParameters(n, l, __VA_ARGS__); }

// A null that has pointer type, because an argument passed through the ellipsis is not converted
// to the type the format names.
const void* const kNoData = nullptr;
const char abc[] = "abc";

TEST(ParameterFormat, BuildsTheRecordsOfEachConversion) {
  // A buffer takes its length from the integer just before it, after that integer has been cut to
  // its width: 0x102 passed for %uc is 2, so "ab" is copied. String sizes are in bytes with the
  // terminator, so u"AB" has 6. Narrow values are stored without sign extension: -2 as %c is 0xFE.
  // The run of conversions ends at the first other character, and the rest of the format is
  // ignored.
  const struct {
    const char* name;
    Build build;
    std::vector<Value> expected;
  } cases[] = {
      {"uint then buffer", BUILD("%ud%bs", 3u, static_cast<const void*>(abc)),
       {Int(INET_PARAM_UINT, 3), Data(INET_PARAM_BUFFER, "abc")}},
      {"string then int", BUILD("%s%d", static_cast<const void*>(u"AB"), 7),
       {Data(INET_PARAM_STRING, std::string("A\0B\0\0\0", 6)), Int(INET_PARAM_INT, 7)}},
      {"null string", BUILD("%s%d", kNoData, 7), {Int(INET_PARAM_STRING, 0), Int(INET_PARAM_INT, 7)}},
      {"8 and 16 bits keep their low bits", BUILD("%c%uc%ss%us", 0x141, 0x1FF, 0x12345, 0x1FFFF),
       {Int(INET_PARAM_CHAR, 0x41), Int(INET_PARAM_UCHAR, 0xFF), Int(INET_PARAM_SHORT, 0x2345),
        Int(INET_PARAM_USHORT, 0xFFFF)}},
      {"negative values", BUILD("%d%c%ss", -1, -2, -3),
       {Int(INET_PARAM_INT, 0xFFFFFFFF), Int(INET_PARAM_CHAR, 0xFE), Int(INET_PARAM_SHORT, 0xFFFD)}},
      {"text after the run is ignored", BUILD("%d%d abc", 1, 2), {Int(INET_PARAM_INT, 1), Int(INET_PARAM_INT, 2)}},
      {"a string may end the format", BUILD("%d%s", 5, static_cast<const void*>(u"x")),
       {Int(INET_PARAM_INT, 5), Text(u"x")}},
      {"text after a string ends the run", BUILD("%s abc", static_cast<const void*>(u"")), {Text(u"")}},
      {"no conversion", BUILD("abc"), {}},
      {"empty format", BUILD(""), {}},
      {"buffer of length 0", BUILD("%ud%bs", 0u, static_cast<const void*>(abc)),
       {Int(INET_PARAM_UINT, 0), Int(INET_PARAM_BUFFER, 0)}},
      {"null buffer", BUILD("%ud%bs", 3u, kNoData), {Int(INET_PARAM_UINT, 3), Int(INET_PARAM_BUFFER, 0)}},
      {"buffer behind an 8-bit integer", BUILD("%uc%bs", 0x102, static_cast<const void*>(abc)),
       {Int(INET_PARAM_UCHAR, 2), Data(INET_PARAM_BUFFER, "ab")}},
      {"two buffers", BUILD("%ud%bs%ud%bs", 1u, static_cast<const void*>(abc), 2u, static_cast<const void*>(abc + 1)),
       {Int(INET_PARAM_UINT, 1), Data(INET_PARAM_BUFFER, "a"), Int(INET_PARAM_UINT, 2), Data(INET_PARAM_BUFFER, "bc")}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LeakCheck leaks;
    std::int32_t count = -1;
    // Any non-null address will do: a format without conversions must overwrite it with null, and
    // -1 with 0.
    VINET_PARAMETER* list = reinterpret_cast<VINET_PARAMETER*>(&count);
    ASSERT_EQ(tc.build(&count, &list), INET_SUCCESS);
    // Fatal, because Values reads count records from the list next.
    ASSERT_EQ(count, static_cast<std::int32_t>(tc.expected.size()));
    EXPECT_EQ(Values(list, count), tc.expected);
    if (count == 0) {
      EXPECT_EQ(list, nullptr);
    }
    for (std::int32_t i = 0; i < count; ++i) {
      // Null strings, null buffers and buffers of length 0 all end here; their record must not
      // keep an address that a later release or send could follow.
      if (HoldsData(list[i].type) && list[i].size == 0) {
        EXPECT_EQ(list[i].value, 0u) << "no data: none";
      }
    }
    V_InetFreeParameters(list, count);
  }
}

TEST(ParameterFormat, DataAreTheListsOwnCopies) {
  LeakCheck leaks;
  char bytes[] = "abc";
  char16_t text[] = u"hi";
  std::int32_t count = 0;
  VINET_PARAMETER* list = nullptr;
  ASSERT_EQ(GetParameters(&count, &list, "%s%ud%bs", static_cast<const void*>(text), 3u,
                          static_cast<const void*>(bytes)),
            INET_SUCCESS);
  // Record 1 is the length, so the buffer is record 2.
  EXPECT_NE(list[0].value, reinterpret_cast<std::uintptr_t>(text));
  EXPECT_NE(list[2].value, reinterpret_cast<std::uintptr_t>(bytes));
  // Different addresses alone do not prove a full copy, so the sources are changed and the
  // contents compared afterwards.
  bytes[0] = 'X';
  text[0] = u'X';
  EXPECT_EQ(Values(list, count), (std::vector<Value>{Text(u"hi"), Int(INET_PARAM_UINT, 3), Data(INET_PARAM_BUFFER, "abc")}));
  V_InetFreeParameters(list, count);
}

// Null is a valid format, not a refusal: the call succeeds and overwrites both out-parameters.
TEST(ParameterFormat, NullFormatGivesNoList) {
  LeakCheck leaks;
  std::int32_t count = 5;
  VINET_PARAMETER* list = reinterpret_cast<VINET_PARAMETER*>(&count);
  EXPECT_EQ(GetParameters(&count, &list, nullptr), INET_SUCCESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
}

TEST(ParameterFormat, RefusesTextOutsideTheLanguageWithoutAllocatingOrWriting) {
  // The language has no escape for a percent sign, so "%d%%" is refused, and letters are
  // case-sensitive. A bad conversion is refused even behind good ones, while plain text there
  // would just end the run.
  const char* const rejected[] = {
      "%q", "%", "%u", "%ux", "%b", "%bx", "%d%%", "%d%",
      "%bs%ud",     // a buffer first has no length before it
      "%bs",        //
      "%s%bs",      // nor behind a string
      "%ud%bs%bs",  // nor behind a buffer
      "%ud%u",      // a bad conversion late in the run
      "%D",
  };
  for (const char* format : rejected) {
    SCOPED_TRACE(format);
    LeakCheck leaks;
    std::int32_t count = 77;
    VINET_PARAMETER sentinel{};
    VINET_PARAMETER* list = &sentinel;
    // The same three integers go to all formats, also where a pointer is named. In "%ud%bs%bs" the
    // 2 stands for the first buffer's address, so the whole format must be checked before any data
    // is copied.
    EXPECT_EQ(GetParameters(&count, &list, format, 1, 2, 3), INET_ERR_INVALID_PARAMETER);
    EXPECT_EQ(count, 77);
    EXPECT_EQ(list, &sentinel);
    EXPECT_TRUE(leaks.Clean());
  }
  VINET_PARAMETER* list = nullptr;
  std::int32_t count = 0;
  EXPECT_EQ(GetParameters(nullptr, &list, "%d", 1), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(GetParameters(&count, nullptr, "%d", 1), INET_ERR_INVALID_PARAMETER);
}

// Fails each allocation of a call in turn until the call succeeds: every failure gives
// -1, leaves nothing allocated and writes nothing.
void FaultLoop(const std::function<std::int32_t(VINET_PARAMETER**, std::int32_t*)>& call,
               int expectedAllocations) {
  // failAt allocations succeed and the next one fails. The loop ends at the first success, where
  // failAt must equal the number of allocations the call makes.
  for (int failAt = 0;; ++failAt) {
    SCOPED_TRACE(failAt);
    LeakCheck leaks;
    VINET_PARAMETER sentinel{};
    VINET_PARAMETER* list = &sentinel;
    std::int32_t count = 77;
    command::testing::FailAllocationsAfter(failAt);
    const std::int32_t r = call(&list, &count);
    // Switched off again before anything else runs, whatever the result was.
    command::testing::FailAllocationsAfter(-1);
    if (r == INET_SUCCESS) {
      EXPECT_EQ(failAt, expectedAllocations);
      // The release relies on the count, so the call must have set it on success.
      V_InetFreeParameters(list, count);
      return;
    }
    EXPECT_EQ(r, INET_ERR_NO_MEMORY);
    EXPECT_EQ(list, &sentinel);
    EXPECT_EQ(count, 77);
    EXPECT_TRUE(leaks.Clean());
    // A call that never succeeds would otherwise loop for ever.
    ASSERT_LT(failAt, 100);
  }
}

TEST(ParameterFormat, EachFailedAllocationLeavesNothingBehind) {
  // The list, two strings and a buffer.
  FaultLoop(
      [](VINET_PARAMETER** list, std::int32_t* count) {
        // Five records but four allocations: the two integers are stored in the list itself.
        return GetParameters(count, list, "%s%d%s%ud%bs", static_cast<const void*>(u"one"), 1,
                             static_cast<const void*>(u"two"), 2u, static_cast<const void*>("xy"));
      },
      4);
}

TEST(ParameterCopy, CopiesRecordsAndGivesDataBlocksOfTheirOwn) {
  LeakCheck leaks;
  char16_t text[] = u"AB";
  const char bytes[] = "1234";
  // One record for each way a size and a value can disagree. Data needs both a size and an
  // address; the copy drops whichever is left over.
  const VINET_PARAMETER source[] = {
      {INET_PARAM_STRING, 6, reinterpret_cast<std::uintptr_t>(text)},
      {INET_PARAM_INT, 0, 0xFFFFFFFF},
      {INET_PARAM_BUFFER, 4, reinterpret_cast<std::uintptr_t>(bytes)},
      {INET_PARAM_BUFFER, 4, 0},                                       // no data: size 0
      {INET_PARAM_STRING, 0, reinterpret_cast<std::uintptr_t>(text)},  // no data: none
      {INET_PARAM_UINT, 9, 5},                                         // only data types have a size
  };
  VINET_PARAMETER* copy = nullptr;
  ASSERT_EQ(V_InetCopyParameters(&copy, 6, source), INET_SUCCESS);
  EXPECT_NE(copy[0].value, source[0].value);
  EXPECT_NE(copy[2].value, source[2].value);
  // Changed after the copy, so the expected "AB" can only come from the copy's own block.
  text[0] = u'X';
  EXPECT_EQ(Values(copy, 6),
            (std::vector<Value>{Text(u"AB"), Int(INET_PARAM_INT, 0xFFFFFFFF), Data(INET_PARAM_BUFFER, "1234"),
                                Int(INET_PARAM_BUFFER, 0), Int(INET_PARAM_STRING, 0), Int(INET_PARAM_UINT, 5)}));
  EXPECT_EQ(copy[3].value, 0u);
  EXPECT_EQ(copy[4].value, 0u);
  V_InetFreeParameters(copy, 6);

  // Starts as the address of the released list, used just as a non-null value; a count of 0 must
  // turn it into null.
  VINET_PARAMETER* none = copy;
  EXPECT_EQ(V_InetCopyParameters(&none, 0, source), INET_SUCCESS);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(V_InetCopyParameters(&none, -1, source), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetCopyParameters(&none, 1, nullptr), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetCopyParameters(nullptr, 1, source), INET_ERR_INVALID_PARAMETER);

  // The copy function does not report a count, so the lambda sets it on success and leaves the
  // loop's mark of 77 alone on failure. The first three records need the list, one string and one
  // buffer.
  FaultLoop([&](VINET_PARAMETER** list, std::int32_t* count) {
    const std::int32_t r = V_InetCopyParameters(list, 3, source);
    if (r == INET_SUCCESS) *count = 3;
    return r;
  }, 3);
}

TEST(ParameterFree, AcceptsTheEmptyListInEitherForm) {
  LeakCheck leaks;
  V_InetFreeParameters(nullptr, 0);
  // The count must not be trusted when there is no list to walk.
  V_InetFreeParameters(nullptr, 3);
  // A list of no records can also be a real block of 0 bytes. It has to be released although the
  // count is 0, or negative as below, and the leak check notices if it is not.
  void* empty = kernel::KernelAllocate(0);
  V_InetFreeParameters(static_cast<VINET_PARAMETER*>(empty), 0);  // the block is released
  void* negative = kernel::KernelAllocate(0);
  V_InetFreeParameters(static_cast<VINET_PARAMETER*>(negative), -4);
}

TEST(ParameterFormat, CallableFromC) {
  LeakCheck leaks;
  EXPECT_EQ(vinet_c_command_smoke(), 0);
}

}  // namespace
}  // namespace vinet::test
