// `vinet uu encode|decode IN OUT`: the library's UU file utilities.
#include <cstdio>

#include "cli.h"
#include "files.h"
#include "vinet.h"

namespace vinet::tool {
namespace {

const char kHelp[] =
    "usage: vinet uu encode IN OUT\n"
    "       vinet uu decode IN OUT\n"
    "\n"
    "encode writes the file IN as UU text into OUT: UTF-16 little-endian, a begin line\n"
    "naming IN as given, lines of 45 bytes, an end line. decode reads such text (or classic\n"
    "8-bit UU text) from IN and writes the bytes into OUT; the name in the begin line is\n"
    "never used. OUT is replaced if it exists.\n";

}  // namespace

int RunUu(const Args& args) {
  Verbosity verbosity = Verbosity::kNormal;
  bool help = false;
  Args words;
  for (const std::string& a : args) {
    if (CommonOption(a, &verbosity, &help)) continue;
    if (a.size() > 1 && a[0] == '-') return UsageError("uu", "unknown option '" + a + "'");
    words.push_back(a);
  }
  if (help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (words.size() != 3 || (words[0] != "encode" && words[0] != "decode"))
    return UsageError("uu", "expected 'encode IN OUT' or 'decode IN OUT'");
  const bool encode = words[0] == "encode";
  const std::u16string in = Utf16Path(words[1]), out = Utf16Path(words[2]);
  const std::int32_t r = encode ? V_InetUUencode(ApiText(in), ApiText(out)) : V_InetUUdecode(ApiText(in), ApiText(out));
  switch (r) {
    case INET_SUCCESS:
      if (verbosity != Verbosity::kQuiet)
        std::printf("%s %s -> %s\n", encode ? "encoded" : "decoded", words[1].c_str(), words[2].c_str());
      return kExitOk;
    case INET_ERR_FILE_OPEN:
      return Fail(kExitFailed, "uu %s: cannot read %s", words[0].c_str(), words[1].c_str());
    case INET_ERR_FILE_WRITE:
      return Fail(kExitFailed, "uu %s: cannot write %s", words[0].c_str(), words[2].c_str());
    case INET_ERR_INVALID_DATA:
      return Fail(kExitFailed, "uu decode: %s is not UU-encoded text", words[1].c_str());
    default:
      return Fail(kExitFailed, "uu %s: %s", words[0].c_str(), ResultText(r).c_str());
  }
}

}  // namespace vinet::tool
