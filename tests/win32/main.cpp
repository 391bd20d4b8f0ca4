// main() of the test programs on Windows, in place of gtest_main: output in binary
// mode, so test discovery does not read a carriage return into every test name, and
// unbuffered, so a run killed by its timeout still shows how far it got.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
