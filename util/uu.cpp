// UU encoding and decoding of files, over the platform layer's file calls only.
//
// The encoder's text is UTF-16 little-endian: a begin line ending in a line feed, data
// lines of up to 45 bytes ending in carriage return and line feed, an end line. Input
// is read and output written in chunks of about a megabyte; since every chunk but the
// last holds whole 45-byte lines, the text is the same as reading 45 bytes per line.
//
// The decoder reads that text or classic 8-bit UU text. UTF-16 input is narrowed to
// bytes as it is read (a unit above 0xff becomes 0xff, which no UU line accepts), so one
// line parser serves both. Decoded bytes are written as they come; any failure empties
// the output again, so a partial result never passes for a whole one.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "vinet/uu.h"

namespace vinet::uu {
namespace {

namespace plat = vinet::plat;

constexpr std::size_t kLineBytes = 45;  // UU_LINE_BYTES: input bytes of a full line
// Input bytes per read: whole lines, about a megabyte.
constexpr std::size_t kChunkBytes = kLineBytes * 23301;
// Output bytes of one full line: length character, 60 data characters, CR LF, in UTF-16.
constexpr std::size_t kFullLineOut = (1 + 60 + 2) * 2;
// Decoded bytes collected before each write.
constexpr std::size_t kDecodeFlush = std::size_t{1} << 20;

// Value 0 is the grave accent; 1 to 63 are U+0021 to U+005F.
constexpr unsigned char Alphabet(unsigned value) {
  return static_cast<unsigned char>(value == 0 ? 0x60 : 0x20 + value);
}

// The path as UTF-16 units for the platform calls, whatever the API's unit type is.
std::u16string CopyPath(const VINET_WCHAR* path) {
  std::u16string copy;
  for (; *path != 0; ++path) copy.push_back(static_cast<char16_t>(*path));
  return copy;
}

bool WriteAll(plat::HANDLE file, const void* data, std::size_t bytes) {
  plat::DWORD done = 0;
  return plat::WriteFile(file, data, static_cast<plat::DWORD>(bytes), &done, nullptr) &&
         done == bytes;
}

void PutUnit(std::vector<unsigned char>& out, char16_t unit) {
  out.push_back(static_cast<unsigned char>(unit & 0xff));
  out.push_back(static_cast<unsigned char>(unit >> 8));
}

// Appends the lines of `bytes` input bytes: full lines, then a shorter last one.
void EncodeLines(const unsigned char* in, std::size_t bytes, std::vector<unsigned char>& out) {
  std::size_t at = out.size();
  out.resize(at + (bytes + kLineBytes - 1) / kLineBytes * kFullLineOut);
  unsigned char* o = out.data() + at;
  auto put = [&o](unsigned value) {
    o[0] = Alphabet(value);
    o[1] = 0;
    o += 2;
  };
  while (bytes > 0) {
    std::size_t n = bytes < kLineBytes ? bytes : kLineBytes;
    put(static_cast<unsigned>(n));
    for (std::size_t i = 0; i < n; i += 3) {
      // The last group is filled up with zero bytes, encoded like data.
      unsigned b0 = in[i];
      unsigned b1 = i + 1 < n ? in[i + 1] : 0;
      unsigned b2 = i + 2 < n ? in[i + 2] : 0;
      put(b0 >> 2);
      put(((b0 << 4) | (b1 >> 4)) & 63);
      put(((b1 << 2) | (b2 >> 6)) & 63);
      put(b2 & 63);
    }
    o[0] = '\r';
    o[1] = 0;
    o[2] = '\n';
    o[3] = 0;
    o += 4;
    in += n;
    bytes -= n;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

int32_t Encode(plat::HANDLE input, plat::HANDLE output, const std::u16string& inputPath) {
  std::vector<unsigned char> out;
  // Built here rather than with a fixed-size format buffer, so a path of any length
  // goes in whole.
  for (char16_t c : std::u16string(u"begin 600 ") + inputPath + u"\n") PutUnit(out, c);
  if (!WriteAll(output, out.data(), out.size())) return INET_ERR_FILE_WRITE;

  std::vector<unsigned char> in(kChunkBytes);
  out.reserve(kChunkBytes / kLineBytes * kFullLineOut + 16);
  std::size_t carried = 0;  // bytes of a short read, kept to fill whole lines
  for (;;) {
    out.clear();
    plat::DWORD got = 0;
    if (!plat::ReadFile(input, in.data() + carried, static_cast<plat::DWORD>(kChunkBytes - carried),
                        &got, nullptr))
      return INET_ERR_FILE_OPEN;  // no end line: the output must not look complete
    std::size_t have = carried + got;
    bool end = got == 0;
    std::size_t take = end ? have : have / kLineBytes * kLineBytes;
    EncodeLines(in.data(), take, out);
    carried = have - take;
    std::memmove(in.data(), in.data() + take, carried);
    if (end) {
      for (char16_t c : std::u16string(u"end\r\n")) PutUnit(out, c);
    }
    if (!out.empty() && !WriteAll(output, out.data(), out.size())) return INET_ERR_FILE_WRITE;
    if (end) return INET_SUCCESS;
  }
}

// Lines of an input file as bytes, without their line feed and a carriage return
// before it. The first bytes tell UTF-16 little-endian (a byte-order mark, or a zero
// high byte behind the first character) from 8-bit text.
class LineReader {
 public:
  explicit LineReader(plat::HANDLE file) : file_(file), text_(kChunkBytes) {}

  // False at the end of the input or on a failed read (then failed() holds).
  bool Next(const char** line, std::size_t* length) {
    for (;;) {
      const char* start = text_.data() + begin_;
      const void* lf = std::memchr(start, '\n', end_ - begin_);
      if (lf != nullptr || (eof_ && begin_ < end_)) {
        std::size_t n = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - start)
                                      : end_ - begin_;
        begin_ += lf != nullptr ? n + 1 : n;
        if (n > 0 && start[n - 1] == '\r') --n;
        *line = start;
        *length = n;
        return true;
      }
      if (eof_ || failed_) return false;
      Fill();
    }
  }

  bool failed() const { return failed_; }

 private:
  void Fill() {
    // Keep the unfinished line at the front; a line longer than the buffer grows it.
    std::memmove(text_.data(), text_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (text_.size() - end_ < kChunkBytes / 2) text_.resize(text_.size() * 2);
    std::size_t room = text_.size() - end_;
    // UTF-16 arrives in raw_ first: two bytes for every text byte.
    std::size_t want = wide_ ? room * 2 : room;
    if (raw_.size() < want + 2) raw_.resize(want + 2);
    std::size_t rawAt = wide_ && oddPending_ ? 1 : 0;
    if (rawAt == 1) raw_[0] = oddByte_;
    plat::DWORD got = 0;
    if (!plat::ReadFile(file_, (wide_ ? raw_.data() : reinterpret_cast<unsigned char*>(text_.data()) + end_) + rawAt,
                        static_cast<plat::DWORD>(want - rawAt), &got, nullptr)) {
      failed_ = true;
      return;
    }
    if (got == 0) eof_ = true;
    if (!wide_) {
      if (!decided_) Decide(reinterpret_cast<unsigned char*>(text_.data()) + end_, got);
      if (!wide_) {
        end_ += got;
        return;
      }
      // The first read turned out to be UTF-16: move it to raw_ and narrow it below.
      std::memcpy(raw_.data(), text_.data() + end_, got);
    }
    Narrow(rawAt + got);
  }

  void Decide(const unsigned char* bytes, std::size_t count) {
    decided_ = true;
    if (count >= 2 && bytes[0] == 0xff && bytes[1] == 0xfe) {
      wide_ = true;
      skip_ = 2;
    } else if (count >= 2 && bytes[0] != 0 && bytes[1] == 0) {
      wide_ = true;
    } else if (count >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf) {
      begin_ = end_ + 3;  // a UTF-8 byte-order mark
    }
  }

  void Narrow(std::size_t rawBytes) {
    std::size_t i = skip_;
    skip_ = 0;
    auto* out = reinterpret_cast<unsigned char*>(text_.data()) + end_;
    for (; i + 1 < rawBytes; i += 2) {
      out[0] = raw_[i + 1] == 0 ? raw_[i] : 0xff;
      ++out;
    }
    end_ = static_cast<std::size_t>(out - reinterpret_cast<unsigned char*>(text_.data()));
    oddPending_ = i < rawBytes;
    if (oddPending_) oddByte_ = raw_[i];
    // A lone byte at the very end is no character: it stands as an invalid one.
    if (eof_ && oddPending_) {
      text_[end_++] = static_cast<char>(0xff);
      oddPending_ = false;
    }
  }

  plat::HANDLE file_;
  std::vector<char> text_;
  std::vector<unsigned char> raw_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t skip_ = 0;
  bool decided_ = false, wide_ = false, eof_ = false, failed_ = false;
  bool oddPending_ = false;
  unsigned char oddByte_ = 0;
};

// 0 to 63 for a UU character (space and grave accent both 0); -1 for anything else.
int Value(unsigned char c) { return c >= 0x20 && c <= 0x60 ? (c - 0x20) & 63 : -1; }

bool IsBeginLine(const char* line, std::size_t length) {
  if (length < 7 || std::memcmp(line, "begin ", 6) != 0) return false;
  std::size_t i = 6;
  while (i < length && line[i] >= '0' && line[i] <= '7') ++i;
  return i > 6 && (i == length || line[i] == ' ');
}

bool IsEndLine(const char* line, std::size_t length) {
  if (length < 3 || std::memcmp(line, "end", 3) != 0) return false;
  for (std::size_t i = 3; i < length; ++i)
    if (line[i] != ' ' && line[i] != '\t') return false;
  return true;
}

// Decodes one data line into `out`. The number of bytes, or -1 if it is no data line.
long DecodeLine(const char* line, std::size_t length, std::vector<unsigned char>& out) {
  if (length == 0) return 0;  // a zero-length line whose space was stripped
  int n = Value(static_cast<unsigned char>(line[0]));
  if (n < 0) return -1;
  std::size_t groups = (static_cast<std::size_t>(n) + 2) / 3;
  // Characters behind the groups are ignored, as classic decoders do.
  if (length - 1 < groups * 4) return -1;
  std::size_t at = out.size();
  out.resize(at + groups * 3);
  unsigned char* o = out.data() + at;
  const auto* p = reinterpret_cast<const unsigned char*>(line) + 1;
  for (std::size_t g = 0; g < groups; ++g, p += 4, o += 3) {
    int v0 = Value(p[0]), v1 = Value(p[1]), v2 = Value(p[2]), v3 = Value(p[3]);
    if ((v0 | v1 | v2 | v3) < 0) return -1;
    o[0] = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
    o[1] = static_cast<unsigned char>((v1 << 4) | (v2 >> 2));
    o[2] = static_cast<unsigned char>((v2 << 6) | v3);
  }
  out.resize(at + static_cast<std::size_t>(n));
  return n;
}

int32_t Decode(plat::HANDLE input, plat::HANDLE output) {
  LineReader reader(input);
  const char* line = nullptr;
  std::size_t length = 0;
  auto readFailure = [&reader] { return reader.failed() ? INET_ERR_FILE_OPEN : INET_ERR_INVALID_DATA; };

  for (;;) {  // text before the begin line is skipped, as in mail
    if (!reader.Next(&line, &length)) return readFailure();
    if (IsBeginLine(line, length)) break;
  }
  std::vector<unsigned char> out;
  out.reserve(kDecodeFlush + 64);
  bool dataEnded = false;  // a zero-length line was seen; only "end" may follow
  for (;;) {
    if (!reader.Next(&line, &length)) return readFailure();
    if (IsEndLine(line, length)) break;
    if (dataEnded) {
      if (length == 0 || Value(static_cast<unsigned char>(line[0])) == 0) continue;
      return INET_ERR_INVALID_DATA;
    }
    long n = DecodeLine(line, length, out);
    if (n < 0) return INET_ERR_INVALID_DATA;
    if (n == 0) dataEnded = true;
    if (out.size() >= kDecodeFlush) {
      if (!WriteAll(output, out.data(), out.size())) return INET_ERR_FILE_WRITE;
      out.clear();
    }
  }
  if (!out.empty() && !WriteAll(output, out.data(), out.size())) return INET_ERR_FILE_WRITE;
  return INET_SUCCESS;
}

// Opens both files as the encoder and decoder share it, runs `work`, closes the input
// and then the output.
template <typename Work>
int32_t WithFiles(const VINET_WCHAR* inputPath, const VINET_WCHAR* outputPath, Work work,
                  std::u16string* outputCopy = nullptr) {
  if (inputPath == nullptr || outputPath == nullptr) return INET_ERR_INVALID_PARAMETER;
  std::u16string in = CopyPath(inputPath);
  std::u16string outPath = CopyPath(outputPath);
  plat::HANDLE input = plat::CreateFileW(in.c_str(), plat::GENERIC_READ, plat::FILE_SHARE_READ,
                                         nullptr, plat::OPEN_EXISTING, 0, nullptr);
  if (input == plat::INVALID_HANDLE_VALUE()) return INET_ERR_FILE_OPEN;
  plat::HANDLE output = plat::CreateFileW(outPath.c_str(), plat::GENERIC_WRITE,
                                          plat::FILE_SHARE_WRITE, nullptr, plat::CREATE_ALWAYS, 0,
                                          nullptr);
  if (output == plat::INVALID_HANDLE_VALUE()) {
    plat::CloseHandle(input);
    return INET_ERR_FILE_WRITE;
  }
  int32_t result = work(input, output, in);
  plat::CloseHandle(input);
  plat::CloseHandle(output);
  if (outputCopy != nullptr) *outputCopy = outPath;
  return result;
}

}  // namespace
}  // namespace vinet::uu

extern "C" {

VINET_API int32_t VINET_CALL V_InetUUencode(const VINET_WCHAR* inputPath,
                                            const VINET_WCHAR* outputPath) {
  using namespace vinet::uu;
  return WithFiles(inputPath, outputPath,
                   [](vinet::plat::HANDLE in, vinet::plat::HANDLE out, const std::u16string& path) {
                     return Encode(in, out, path);
                   });
}

VINET_API int32_t VINET_CALL V_InetUUdecode(const VINET_WCHAR* inputPath,
                                            const VINET_WCHAR* outputPath) {
  using namespace vinet::uu;
  namespace plat = vinet::plat;
  std::u16string output;
  int32_t result = WithFiles(
      inputPath, outputPath,
      [](plat::HANDLE in, plat::HANDLE out, const std::u16string&) { return Decode(in, out); },
      &output);
  if (result != INET_SUCCESS && !output.empty()) {
    // Empty what was written, so part of the data never passes for all of it.
    plat::HANDLE again = plat::CreateFileW(output.c_str(), plat::GENERIC_WRITE,
                                           plat::FILE_SHARE_WRITE, nullptr,
                                           plat::TRUNCATE_EXISTING, 0, nullptr);
    if (again != plat::INVALID_HANDLE_VALUE()) plat::CloseHandle(again);
  }
  return result;
}

}  // extern "C"
