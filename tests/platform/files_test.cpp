// Files with UTF-16 paths: creation modes, share modes, errors, reads and writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_folder.h"
#include "platform/platform.h"

namespace plat = vinet::plat;
namespace fs = std::filesystem;

namespace {

// Checks the platform layer's file calls against real files in a folder the fixture makes for each
// test. Tests open files through the layer with UTF-16 paths, while Put and Get use standard
// streams, so content is prepared and checked without the calls under test. The broader tests walk
// tables of cases, with a trace naming the failing row. Failures are told apart by the last-error
// value, which is read straight after the call, before another call can replace it. Handles are
// closed by the tests themselves, since the fixture only removes the folder.
constexpr plat::DWORD kRead = plat::GENERIC_READ;
constexpr plat::DWORD kWrite = plat::GENERIC_WRITE;
constexpr plat::DWORD kShareRead = plat::FILE_SHARE_READ;
constexpr plat::DWORD kShareWrite = plat::FILE_SHARE_WRITE;
constexpr plat::DWORD kErrorFileExists = 80;
constexpr plat::DWORD kErrorInvalidName = 123;

// Widens each char to one UTF-16 unit, which is right for ASCII alone: a two-byte UTF-8 character
// would become two wrong units. The test folder's own path passes through here too, so it must be
// ASCII.
std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A folder of its own for each test, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vinet::test::FreshTestFolder("vinet_files_"); }
  void TearDown() override { fs::remove_all(dir_); }

  // For ASCII leaves, since WidePath feeds the result to Utf16; UTF-8 leaves go through Where.
  std::string PathOf(const std::string& leaf) const { return (dir_ / leaf).string(); }
  std::u16string WidePath(const std::string& leaf) const { return Utf16(PathOf(leaf)); }
  // Leaves are UTF-8 (Windows would read a narrow path in its ANSI code page).
  fs::path Where(const std::string& leaf) const { return dir_ / fs::u8path(leaf); }

  // The temporary stream is destroyed at the end of the statement, so the content is flushed and
  // the file closed before a test opens it with share mode 0. Binary mode keeps newlines
  // untranslated.
  void Put(const std::string& leaf, const std::string& content) const {
    std::ofstream(Where(leaf), std::ios::binary) << content;
  }
  // A file that cannot be opened gives an empty string, just as an empty file does, so a caller
  // that cares about the difference must check existence separately.
  std::string Get(const std::string& leaf) const {
    std::ifstream in(Where(leaf), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The caller owns the returned handle. Failure comes back as INVALID_HANDLE_VALUE with the
  // reason in the last error, not as a test failure, so that refused opens can be tested.
  plat::HANDLE Open(const std::string& leaf, plat::DWORD access, plat::DWORD share,
                    plat::DWORD creation) const {
    return plat::CreateFileW(WidePath(leaf).c_str(), access, share, nullptr, creation,
                             plat::FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  fs::path dir_;
};

// Runs five creation modes, each on a missing and on an existing file, and checks the result, the
// last error and what is left on disk.
TEST_F(FilesTest, CreationModes) {
  struct Case {
    const char* name;
    plat::DWORD creation;
    bool exists;
    plat::DWORD error;  // 0: the open succeeds
    // A successful open may still carry news: CREATE_ALWAYS and OPEN_ALWAYS report
    // ERROR_ALREADY_EXISTS when the file was there. Rows that expect a failure do not use this
    // field.
    plat::DWORD lastErrorAfterSuccess;
    bool fileAfter;
    // "old" means the open kept what Put wrote; an empty string means a new or truncated file. Not
    // compared when fileAfter is false.
    const char* contentAfter;
  };
  const Case cases[] = {
      {"new on missing", plat::CREATE_NEW, false, 0, plat::ERROR_SUCCESS, true, ""},
      {"new on existing", plat::CREATE_NEW, true, kErrorFileExists, 0, true, "old"},
      {"always on missing", plat::CREATE_ALWAYS, false, 0, plat::ERROR_SUCCESS, true, ""},
      {"always on existing", plat::CREATE_ALWAYS, true, 0, plat::ERROR_ALREADY_EXISTS, true, ""},
      {"existing on missing", plat::OPEN_EXISTING, false, plat::ERROR_FILE_NOT_FOUND, 0, false, ""},
      {"existing on existing", plat::OPEN_EXISTING, true, 0, plat::ERROR_SUCCESS, true, "old"},
      {"open always on missing", plat::OPEN_ALWAYS, false, 0, plat::ERROR_SUCCESS, true, ""},
      {"open always on existing", plat::OPEN_ALWAYS, true, 0, plat::ERROR_ALREADY_EXISTS, true,
       "old"},
      {"truncate on missing", plat::TRUNCATE_EXISTING, false, plat::ERROR_FILE_NOT_FOUND, 0,
       false, ""},
      {"truncate on existing", plat::TRUNCATE_EXISTING, true, 0, plat::ERROR_SUCCESS, true,
       ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own file, "mode0" to "mode9", so what one row creates cannot make a later
    // "missing" row find a file.
    std::string leaf = "mode" + std::to_string(i++);
    if (c.exists) Put(leaf, "old");
    // A non-zero start value proves that success sets the last error: for "new on missing" an
    // untouched value would read 1 where 0 is expected.
    plat::SetLastError(1);
    plat::HANDLE h = Open(leaf, kRead | kWrite, 0, c.creation);
    if (c.error != 0) {
      EXPECT_EQ(h, plat::INVALID_HANDLE_VALUE());
      EXPECT_EQ(plat::GetLastError(), c.error);
    } else {
      ASSERT_NE(h, plat::INVALID_HANDLE_VALUE());
      EXPECT_EQ(plat::GetLastError(), c.lastErrorAfterSuccess);
      // Closed before Get reads the file, because share mode 0 makes Windows refuse a second open
      // while this handle lives.
      EXPECT_TRUE(plat::CloseHandle(h));
    }
    // Existence is checked first because Get cannot tell a missing file from an empty one.
    EXPECT_EQ(fs::exists(PathOf(leaf)), c.fileAfter);
    if (c.fileAfter) {
      EXPECT_EQ(Get(leaf), c.contentAfter);
    }
  }
}

TEST_F(FilesTest, OpenErrors) {
  Put("file", "x");
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* name;
    std::u16string path;
    plat::DWORD access;
    plat::DWORD creation;
    plat::DWORD error;
  };
  const Case cases[] = {
      {"missing folder, reading", WidePath("nowhere/file"), kRead, plat::OPEN_EXISTING,
       plat::ERROR_PATH_NOT_FOUND},
      {"missing folder, creating", WidePath("nowhere/file"), kWrite, plat::CREATE_ALWAYS,
       plat::ERROR_PATH_NOT_FOUND},
      {"file used as a folder", WidePath("file/inner"), kWrite, plat::CREATE_ALWAYS,
       plat::ERROR_PATH_NOT_FOUND},
      {"folder opened as a file", WidePath("folder"), kRead, plat::OPEN_EXISTING,
       plat::ERROR_ACCESS_DENIED},
      {"folder created over", WidePath("folder"), kWrite, plat::CREATE_ALWAYS,
       plat::ERROR_ACCESS_DENIED},
      {"empty path", u"", kRead, plat::OPEN_EXISTING, plat::ERROR_PATH_NOT_FOUND},
#if !defined(_WIN32)
      // A Linux name is bytes, and a lone surrogate has no UTF-8 form; a Windows name
      // may hold one.
      {"lone surrogate", WidePath("bad") + u'\xd800', kWrite, plat::CREATE_ALWAYS,
       kErrorInvalidName},
#endif
      {"truncating without write access", WidePath("file"), kRead, plat::TRUNCATE_EXISTING,
       plat::ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several neighbouring rows expect the same code, so without this reset a call that set no
    // error could pass on the value left by the row before.
    plat::SetLastError(0);
    EXPECT_EQ(plat::CreateFileW(c.path.c_str(), c.access, 0, nullptr, c.creation, 0, nullptr),
              plat::INVALID_HANDLE_VALUE());
    EXPECT_EQ(plat::GetLastError(), c.error);
  }
  plat::SetLastError(0);
  // Outside the table because c_str() never gives a null pointer. Null is an invalid parameter,
  // whereas the empty path in the table is a path that is not found.
  EXPECT_EQ(plat::CreateFileW(nullptr, kRead, 0, nullptr, plat::OPEN_EXISTING, 0, nullptr),
            plat::INVALID_HANDLE_VALUE());
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
  // The refused calls, among them the truncation without write access and the use of "file" as a
  // folder, must not have touched the content.
  EXPECT_EQ(Get("file"), "x");
}

// Two opens can coexist only if each one's share mode admits the other's access. Testing one
// direction alone would let some refused rows through.
TEST_F(FilesTest, ShareModesAreCheckedBothWays) {
  struct Case {
    plat::DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool allowed;
  };
  // In the third row the first handle shares reading and writing, so it admits the second's write,
  // but the second shares only writing and so refuses the first's read. The fourth row changes
  // just that share to reading, and the open is allowed.
  const Case cases[] = {
      {kRead, kShareRead, kRead, kShareRead, true},
      {kRead, kShareRead, kWrite, kShareRead, false},     // first does not share writing
      {kRead, kShareRead | kShareWrite, kWrite, kShareWrite, false},  // second refuses first's read
      {kRead, kShareRead | kShareWrite, kWrite, kShareRead, true},
      {kWrite, kShareWrite, kWrite, kShareWrite, true},
      {kWrite, kShareWrite, kRead, kShareRead | kShareWrite, false},
      {kRead, 0, kRead, kShareRead, false},
      {kWrite, kShareRead, kRead, kShareWrite, true},
  };
  Put("shared", "content");
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(i++));
    plat::HANDLE first = Open("shared", c.firstAccess, c.firstShare, plat::OPEN_EXISTING);
    ASSERT_NE(first, plat::INVALID_HANDLE_VALUE());
    plat::SetLastError(0);
    plat::HANDLE second = Open("shared", c.secondAccess, c.secondShare, plat::OPEN_EXISTING);
    if (c.allowed) {
      EXPECT_NE(second, plat::INVALID_HANDLE_VALUE());
      // Must be closed before the reopening below, which expects no other handle on the file. The
      // test is needed because a failed EXPECT lets execution go on to this line.
      if (second != plat::INVALID_HANDLE_VALUE()) plat::CloseHandle(second);
    } else {
      EXPECT_EQ(second, plat::INVALID_HANDLE_VALUE());
      EXPECT_EQ(plat::GetLastError(), plat::ERROR_SHARING_VIOLATION);
    }
    EXPECT_TRUE(plat::CloseHandle(first));
    // Once the first handle is closed nothing stands in the way.
    second = Open("shared", c.secondAccess, c.secondShare, plat::OPEN_EXISTING);
    EXPECT_NE(second, plat::INVALID_HANDLE_VALUE());
    plat::CloseHandle(second);
  }
}

// CREATE_ALWAYS empties an existing file, so the sharing check has to come before the truncation.
// Here the reader does not share writing, and the refused open must leave "content" whole.
TEST_F(FilesTest, RefusedCreateAlwaysLeavesTheContent) {
  Put("kept", "content");
  plat::HANDLE reader = Open("kept", kRead, kShareRead, plat::OPEN_EXISTING);
  ASSERT_NE(reader, plat::INVALID_HANDLE_VALUE());
  EXPECT_EQ(Open("kept", kWrite, kShareRead | kShareWrite, plat::CREATE_ALWAYS),
            plat::INVALID_HANDLE_VALUE());
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_SHARING_VIOLATION);
  // Read while the first handle is still open, which its kShareRead permits.
  EXPECT_EQ(Get("kept"), "content");
  plat::CloseHandle(reader);
}

TEST_F(FilesTest, WriteThenReadBackUntilEndOfFile) {
  std::string data(300000, '\0');
  // The i / 251 term shifts the pattern so that it does not repeat every 256 bytes: byte 0 is 0,
  // but byte 256 is 1792 + 1, which is 1 modulo 256. A block put in the wrong place would
  // therefore tend to show up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  plat::HANDLE out = Open("data", kWrite, 0, plat::CREATE_ALWAYS);
  ASSERT_NE(out, plat::INVALID_HANDLE_VALUE());
  plat::DWORD done = 0;
  ASSERT_TRUE(plat::WriteFile(out, data.data(), static_cast<plat::DWORD>(data.size()), &done,
                              nullptr));
  EXPECT_EQ(done, data.size());
  char byte = 0;
  plat::SetLastError(0);
  EXPECT_FALSE(plat::ReadFile(out, &byte, 1, &done, nullptr)) << "opened for writing only";
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
  ASSERT_TRUE(plat::CloseHandle(out));

  plat::HANDLE in = Open("data", kRead, kShareRead, plat::OPEN_EXISTING);
  ASSERT_NE(in, plat::INVALID_HANDLE_VALUE());
  // Ten bytes more than the file holds: the read asks for 300010 and must succeed with a count of
  // 300000.
  std::string back(data.size() + 10, '\0');
  ASSERT_TRUE(plat::ReadFile(in, &back[0], static_cast<plat::DWORD>(back.size()), &done, nullptr));
  ASSERT_EQ(done, data.size()) << "a short read only at the end of the file";
  back.resize(done);
  EXPECT_EQ(back, data);
  // A non-zero marker, so the 0 expected below must have been written by the call. The end of the
  // file is a success with a count of 0, not an error.
  done = 99;
  EXPECT_TRUE(plat::ReadFile(in, &back[0], 10, &done, nullptr));
  EXPECT_EQ(done, 0u) << "at the end of the file";
  EXPECT_FALSE(plat::WriteFile(in, "x", 1, &done, nullptr)) << "opened for reading only";
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(plat::CloseHandle(in));
}

TEST_F(FilesTest, NonAsciiPath) {
  // e acute, a CJK ideograph and a character outside the BMP (a surrogate pair).
  std::u16string leaf = u"caf\u00e9-\u6587-\U0001F600.txt";
  // Only the folder goes through Utf16; the leaf is already UTF-16 and is appended unchanged.
  std::u16string path = Utf16(dir_.string() + "/") + leaf;
  plat::HANDLE h = plat::CreateFileW(path.c_str(), kWrite, 0, nullptr, plat::CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE());
  plat::DWORD done = 0;
  EXPECT_TRUE(plat::WriteFile(h, "hi", 2, &done, nullptr));
  plat::CloseHandle(h);
  // The same name spelled in UTF-8, found without the layer. The surrogate pair must become one
  // four-byte sequence, f0 9f 98 80, and not two sequences of three bytes.
  EXPECT_EQ(Get("caf\xc3\xa9-\xe6\x96\x87-\xf0\x9f\x98\x80.txt"), "hi");
}

TEST_F(FilesTest, BadHandlesAndArguments) {
  // Opened only to obtain a handle value that was once valid. It also leaves an empty "f" on disk,
  // which the OPEN_EXISTING further down needs.
  plat::HANDLE closed = Open("f", kRead | kWrite, 0, plat::CREATE_ALWAYS);
  ASSERT_NE(closed, plat::INVALID_HANDLE_VALUE());
  ASSERT_TRUE(plat::CloseHandle(closed));
  int local = 0;
  char buffer[4] = {};
  plat::DWORD done = 0;
  // The address of a local variable is a plausible pointer that was never given out as a handle;
  // it must be refused without being used as one.
  std::vector<plat::HANDLE> bads = {static_cast<plat::HANDLE>(&local),
                                    static_cast<plat::HANDLE>(nullptr)};
#if !defined(_WIN32)
  // Windows gives a closed handle's value out again at once (closing it would close
  // whatever got it), and -1 names the process itself.
  bads.push_back(closed);
  bads.push_back(plat::INVALID_HANDLE_VALUE());
#endif
  for (plat::HANDLE bad : bads) {
    SCOPED_TRACE(bad);
    plat::SetLastError(0);
    EXPECT_FALSE(plat::CloseHandle(bad));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
    plat::SetLastError(0);
    EXPECT_FALSE(plat::ReadFile(bad, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
    plat::SetLastError(0);
    EXPECT_FALSE(plat::WriteFile(bad, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
  }

  plat::HANDLE h = Open("f", kRead | kWrite, 0, plat::OPEN_EXISTING);
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE());
#if !defined(_WIN32)
  // If the value came back, a stale copy of the closed handle would silently act on the newly
  // opened file.
  EXPECT_NE(h, closed) << "handle values are not reused";
#endif
  int overlapped = 0;
  // With neither a count pointer nor an overlapped structure there is nowhere to report how much
  // was read, so the call is refused even though the handle is good.
  EXPECT_FALSE(plat::ReadFile(h, buffer, sizeof buffer, nullptr, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(plat::WriteFile(h, nullptr, 4, &done, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
  // Any non-null overlapped pointer is refused here, so a plain int is enough to stand in for the
  // structure.
  EXPECT_FALSE(plat::WriteFile(h, buffer, 4, &done, &overlapped));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(plat::CloseHandle(h));
}

}  // namespace
