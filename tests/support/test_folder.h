// A folder of its own for the running test case, so tests that make files can run in
// parallel: unique per test name and process, emptied when made.
#pragma once

#include <filesystem>
#include <string>

namespace vinet::test {

// Creates (afresh) <temp>/<prefix><test name>_<pid> and returns it.
std::filesystem::path FreshTestFolder(const std::string& prefix);

}  // namespace vinet::test
