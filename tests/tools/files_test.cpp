// The program's file reading, where it meets files that change while they are used.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "support/test_folder.h"

namespace vinet::tool {
namespace {

// `send --data` holds a file's bytes until they have gone out. Another process cutting
// the file short meanwhile must not take them away (with a mapping, reading the lost
// pages raised SIGBUS and killed the program).
TEST(MappedFileTest, BytesStayWhenTheFileIsCutShortAfterwards) {
  const std::string path = (test::FreshTestFolder("files_") / "data.bin").string();
  std::vector<std::uint8_t> bytes(3 * 65536 + 17);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::string error;
  ASSERT_TRUE(WriteWholeFile(path, bytes.data(), bytes.size(), &error)) << error;

  MappedFile file;
  ASSERT_TRUE(file.Open(path, &error)) << error;
  ASSERT_TRUE(file.Map(&error)) << error;
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ::close(fd);

  ASSERT_EQ(file.size(), bytes.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), file.data()));
}

}  // namespace
}  // namespace vinet::tool
