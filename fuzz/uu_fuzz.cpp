// libFuzzer target for the UU decoder, through the public calls and real files. Any
// bytes as UU text: the decoder answers 1 or INET_ERR_INVALID_DATA, and leaves the
// output empty on failure; what it decodes encodes and decodes back to the same bytes.
// Any bytes as a file to encode: encoding and decoding again gives them back.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "vinet/uu.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

const char* const kNames[] = {"in", "out", "plain", "text", "back"};

std::string g_folder;

void RemoveFolder() {
  for (const char* name : kNames) std::remove((g_folder + "/" + name).c_str());
  rmdir(g_folder.c_str());
}

// A folder of this process's own, in memory-backed storage where there is some,
// removed at exit.
const std::string& Folder() {
  if (g_folder.empty()) {
    std::string name = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                       "/vinet-uu-fuzz-XXXXXX";
    Require(mkdtemp(name.data()) != nullptr);
    g_folder = name;
    std::atexit(RemoveFolder);
  }
  return g_folder;
}

struct File {
  explicit File(const char* name) : path(Folder() + "/" + name), wide(path.begin(), path.end()) {}
  const VINET_WCHAR* api() const { return reinterpret_cast<const VINET_WCHAR*>(wide.c_str()); }
  void Put(const std::string& bytes) const {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(),
                                                                 std::streamsize(bytes.size()));
  }
  std::string Get() const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string path;
  std::u16string wide;
};

// Encodes `bytes` and decodes the text again: the same bytes must come back.
void RoundTrip(const std::string& bytes) {
  static const File plain("plain"), text("text"), back("back");
  plain.Put(bytes);
  Require(V_InetUUencode(plain.api(), text.api()) == INET_SUCCESS);
  Require(V_InetUUdecode(text.api(), back.api()) == INET_SUCCESS);
  Require(back.Get() == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const File in("in"), out("out");
  const std::string input(reinterpret_cast<const char*>(data), size);
  in.Put(input);
  const std::int32_t r = V_InetUUdecode(in.api(), out.api());
  Require(r == INET_SUCCESS || r == INET_ERR_INVALID_DATA);
  const std::string decoded = out.Get();
  if (r != INET_SUCCESS) {
    Require(decoded.empty());
  } else {
    RoundTrip(decoded);
  }
  RoundTrip(input);
  return 0;
}
