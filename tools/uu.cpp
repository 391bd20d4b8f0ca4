// `vinet uu encode|decode IN OUT`: the library's UU file utilities.
#include <cstdio>
#include <string>

#include "cli.h"
#include "files.h"
#include "vinet.h"

namespace vinet::tool {
namespace {

// Converts files to and from UU text through the library, which reads and writes the files itself.
// Plain encoding and decoding are a single library call on IN and OUT. Classic encoding takes two
// steps: the library encodes into a temporary file, then WriteClassic rewrites that as 8-bit text
// into OUT. The temporary file and its folder are removed on success and on failure, before the
// result is reported.
const char kHelp[] =
    "usage: vinet uu encode [--classic] IN OUT\n"
    "       vinet uu decode IN OUT\n"
    "\n"
    "encode writes the file IN as UU text into OUT: UTF-16 little-endian, a begin line\n"
    "naming IN as given, lines of 45 bytes, an end line. With --classic the text is 8-bit\n"
    "with line feeds, the begin line names IN without its folder, and a zero-length line\n"
    "comes before the end line: what the system's uudecode reads. decode reads either\n"
    "kind from IN and writes the bytes into OUT; the name in the begin line is never\n"
    "used. OUT is replaced if it exists.\n";

// Rewrites the library's text (UTF-16, CR LF) in `from` as classic 8-bit UU text in
// `to`, line by line. False with `error` set on failure.
bool WriteClassic(const std::string& from, const std::string& to, const std::string& name, std::string* error) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  // Opened only once the input is open, so unreadable input does not truncate an existing `to`.
  std::FILE* out = in ? std::fopen(to.c_str(), "wb") : nullptr;
  bool ok = in && out;
  std::string line;
  bool first = true, ended = false;
  int c0;
  while (ok && !ended && (c0 = std::fgetc(in)) != EOF) {
    const int c1 = std::fgetc(in);
    // Low byte first: 0x62 0x00 gives 0x0062, 'b'. A lone last byte gets a zero high byte.
    const int unit = c0 | ((c1 == EOF ? 0 : c1) << 8);
    if (unit == '\r') continue;
    if (unit != '\n') {
      // Keeps the low byte only, which is enough for UU characters; a name in the begin line may
      // hold wider ones, but it is replaced below.
      line.push_back(static_cast<char>(unit));
      continue;
    }
    if (first) {
      // "begin MODE NAME": the name without its folder, so uudecode writes it here.
      const std::size_t space = line.find(' ', 6);
      // With "begin 644 dir/a.txt" the search starts at the mode, finds the space at offset 9,
      // keeps "begin 644 " and appends `name`.
      if (line.compare(0, 6, "begin ") == 0 && space != std::string::npos) line = line.substr(0, space + 1) + name;
      first = false;
    } else if (line == "end") {
      // The backquote line stands for zero bytes. Setting `ended` stops the loop, so nothing
      // behind the end line is copied.
      line = "`\nend";
      ended = true;
    }
    line.push_back('\n');
    ok = std::fwrite(line.data(), 1, line.size(), out) == line.size();
    line.clear();
  }
  // fgetc returns EOF for a read error too, and text that stops before its end line is incomplete:
  // both count as failure.
  if (ok && (!ended || std::ferror(in))) ok = false;
  if (in) std::fclose(in);
  // Buffered bytes may reach the disk only here, so a full disk can show up after every fwrite
  // succeeded.
  if (out && std::fclose(out) != 0) ok = false;
  if (!ok) *error = out ? "cannot write " + to : in ? "cannot create " + to : "cannot read the encoded text";
  return ok;
}

// The last part of a path.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int RunUu(const Args& args) {
  Verbosity verbosity = Verbosity::kNormal;
  bool help = false, classic = false;
  Args words;
  for (const std::string& a : args) {
    if (CommonOption(a, &verbosity, &help)) continue;
    if (a == "--classic") {
      classic = true;
      continue;
    }
    // A lone "-" passes as a word. A file whose name begins with '-' needs a folder in front, as
    // in "./-x".
    if (a.size() > 1 && a[0] == '-') return UsageError("uu", "unknown option '" + a + "'");
    words.push_back(a);
  }
  // Comes before the word count check, so help works without file names.
  if (help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (words.size() != 3 || (words[0] != "encode" && words[0] != "decode"))
    return UsageError("uu", "expected 'encode IN OUT' or 'decode IN OUT'");
  const bool encode = words[0] == "encode";
  if (classic && !encode) return UsageError("uu", "--classic is for encode; decode reads both kinds");
  // Classic text: the library's encoding into a temporary file, then rewritten.
  std::string temporary;
  if (classic) {
    temporary = MakeTempDirectory("vinet-uu");
    if (temporary.empty()) return Fail(kExitFailed, "uu encode: cannot create a temporary folder");
  }
  // In classic mode the library never sees OUT, so a failed encoding leaves an existing OUT as it
  // was.
  const std::string target = classic ? temporary + "/text" : words[2];
  const std::u16string in = Utf16Path(words[1]), out = Utf16Path(target);
  std::int32_t r = encode ? V_InetUUencode(ApiText(in), ApiText(out)) : V_InetUUdecode(ApiText(in), ApiText(out));
  std::string error;
  // Runs only after a successful encoding; a library error skips it and reaches the switch below
  // through `r`.
  if (classic && r == INET_SUCCESS && !WriteClassic(target, words[2], BaseName(words[1]), &error)) {
    std::remove(target.c_str());
    RemoveEmptyDirectory(temporary);
    return Fail(kExitFailed, "uu encode: %s", error.c_str());
  }
  // Also reached when the encoding failed. The file goes first so that the folder is empty when
  // its turn comes.
  if (classic) {
    std::remove(target.c_str());
    RemoveEmptyDirectory(temporary);
  }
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
