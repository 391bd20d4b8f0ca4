/*
 * Runs the C smoke function under the library fixture and expects 0.
 */
#include "core/library_fixture.h"

extern "C" int vinet_c_api_smoke(void);

namespace vinet::test {
namespace {

using CApiTest = LibraryTest;

TEST_F(CApiTest, CallsFromC) { EXPECT_EQ(vinet_c_api_smoke(), 0); }

}  // namespace
}  // namespace vinet::test
