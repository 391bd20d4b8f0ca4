/*
 * Builds a per-test directory path and recreates the directory empty.
 */
#include "support/test_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vinet::test {

std::filesystem::path FreshTestFolder(const std::string& prefix) {
  // Null outside a running test, so call this from a test or its fixture's SetUp.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = prefix + info->name() + "_" + std::to_string(::getpid());
  // Keeps "Reads/0" one folder, Reads_0.
  for (char& c : name)
    if (c == '/') c = '_';  // parameterised test names
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace vinet::test
