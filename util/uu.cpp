// UU encoding and decoding of files, over the platform layer's file calls only.
//
// The encoder's text is UTF-16 little-endian: a begin line ending in a line feed, data
// lines of up to 45 bytes ending in carriage return and line feed, an end line. Input
// is read and output written in chunks of about 256 KiB; since every chunk but the
// last holds whole 45-byte lines, the text is the same as reading 45 bytes per line.
//
// The decoder reads that text or classic 8-bit UU text. UTF-16 input is narrowed to
// bytes as it is read (a unit above 0xff becomes 0xff, which no UU line accepts), so one
// line parser serves both. Decoded bytes are written as they come; any failure empties
// the output again, so a partial result never passes for a whole one.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/platform.h"
#include "vinet/uu.h"

namespace vinet::uu {
namespace {

namespace plat = vinet::plat;

constexpr std::size_t kLineBytes = 45;  // UU_LINE_BYTES: input bytes of a full line
// Input bytes per read: whole lines, about 256 KiB (larger reads gain nothing, and
// every call allocates a few of these).
constexpr std::size_t kChunkBytes = kLineBytes * 5825;
// Output bytes of one full line: length character, 60 data characters, CR LF, in UTF-16.
constexpr std::size_t kFullLineOut = (1 + 60 + 2) * 2;
// Lines are looked at up to this length: far beyond any UU line, and a cap on memory
// for input that has no line ends.
constexpr std::size_t kLongestLine = std::size_t{64} << 10;
// Decoded bytes collected before each write.
constexpr std::size_t kDecodeFlush = std::size_t{256} << 10;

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

// A buffer whose bytes are left uninitialised: the chunk buffers are large, and clearing
// them would touch every page even for a file of a few bytes.
template <typename T>
class Scratch {
 public:
  Scratch() = default;
  explicit Scratch(std::size_t size) : data_(new T[size]), size_(size) {}
  T* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  // Contents are not kept.
  void resize(std::size_t size) {
    data_.reset(new T[size]);
    size_ = size;
  }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t size_ = 0;
};

// Output bytes collected before each write, grown as needed; `used` counts what is
// filled. Unlike a vector's resize, growing never clears bytes about to be overwritten.
struct OutBuffer {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t capacity = 0;
  std::size_t used = 0;
  unsigned char* Reserve(std::size_t more) {
    if (used + more > capacity) {
      std::size_t grown = used + more > capacity * 2 ? used + more : capacity * 2;
      std::unique_ptr<unsigned char[]> bigger(new unsigned char[grown]);
      if (used > 0) std::memcpy(bigger.get(), bytes.get(), used);
      bytes = std::move(bigger);
      capacity = grown;
    }
    return bytes.get() + used;
  }
  void PutText(const std::u16string& text) {
    unsigned char* o = Reserve(text.size() * 2);
    for (char16_t c : text) {
      *o++ = static_cast<unsigned char>(c & 0xff);
      *o++ = static_cast<unsigned char>(c >> 8);
    }
    used += text.size() * 2;
  }
};

// Two characters, in UTF-16 little-endian, for every 12-bit half of a group.
struct PairTable {
  unsigned char units[4096][4]{};
  constexpr PairTable() {
    for (unsigned v = 0; v < 4096; ++v) {
      units[v][0] = Alphabet(v >> 6);
      units[v][1] = 0;
      units[v][2] = Alphabet(v & 63);
      units[v][3] = 0;
    }
  }
};
constexpr PairTable kPairs;

// Appends the lines of `bytes` input bytes: full lines, then a shorter last one.
void EncodeLines(const unsigned char* in, std::size_t bytes, OutBuffer& out) {
  unsigned char* const first = out.Reserve((bytes + kLineBytes - 1) / kLineBytes * kFullLineOut);
  unsigned char* o = first;
  while (bytes > 0) {
    std::size_t n = bytes < kLineBytes ? bytes : kLineBytes;
    o[0] = Alphabet(static_cast<unsigned>(n));
    o[1] = 0;
    o += 2;
    for (std::size_t i = 0; i < n; i += 3, o += 8) {
      // The last group is filled up with zero bytes, encoded like data.
      std::uint32_t b0 = in[i];
      std::uint32_t b1 = i + 1 < n ? in[i + 1] : 0;
      std::uint32_t b2 = i + 2 < n ? in[i + 2] : 0;
      std::uint32_t group = (b0 << 16) | (b1 << 8) | b2;
      std::memcpy(o, kPairs.units[group >> 12], 4);
      std::memcpy(o + 4, kPairs.units[group & 0xfff], 4);
    }
    static const unsigned char kLineEnd[4] = {'\r', 0, '\n', 0};
    std::memcpy(o, kLineEnd, 4);
    o += 4;
    in += n;
    bytes -= n;
  }
  out.used += static_cast<std::size_t>(o - first);
}

int32_t Encode(plat::HANDLE input, plat::HANDLE output, const std::u16string& inputPath) {
  OutBuffer out;
  // Built here rather than with a fixed-size format buffer, so a path of any length
  // goes in whole.
  out.PutText(u"begin 600 " + inputPath + u"\n");
  if (!WriteAll(output, out.bytes.get(), out.used)) return INET_ERR_FILE_WRITE;

  Scratch<unsigned char> in(kChunkBytes);
  std::size_t carried = 0;  // bytes of a short read, kept to fill whole lines
  for (;;) {
    out.used = 0;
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
    if (end) out.PutText(u"end\r\n");
    if (out.used > 0 && !WriteAll(output, out.bytes.get(), out.used)) return INET_ERR_FILE_WRITE;
    if (end) return INET_SUCCESS;
  }
}

// Lines of an input file as bytes, without their line feed and a carriage return
// before it. The first bytes tell UTF-16 little-endian (a byte-order mark, or a zero
// high byte behind the first character) from 8-bit text.
class LineReader {
 public:
  explicit LineReader(plat::HANDLE file) : file_(file), text_(kChunkBytes) {}

  // False at the end of the input or on a failed read (then failed() holds). A line
  // longer than kLongestLine comes as its first kLongestLine bytes; the rest is
  // skipped, so memory stays bounded whatever the input holds.
  bool Next(const char** line, std::size_t* length) {
    for (;;) {
      const char* start = text_.data() + begin_;
      std::size_t have = end_ - begin_;
      const auto* lf = static_cast<const char*>(std::memchr(start, '\n', have));
      if (skipping_) {
        if (lf != nullptr) {
          begin_ += static_cast<std::size_t>(lf - start) + 1;
          skipping_ = false;
          continue;
        }
        begin_ = end_;
      } else if (lf != nullptr || (have > 0 && (eof_ || have >= kLongestLine))) {
        std::size_t n = 0;
        if (lf != nullptr) {
          n = static_cast<std::size_t>(lf - start);
          begin_ += n + 1;
        } else {
          n = have < kLongestLine ? have : kLongestLine;
          begin_ = end_;
          skipping_ = !eof_;
        }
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
    // Keep the unfinished line, shorter than kLongestLine, at the front.
    std::memmove(text_.data(), text_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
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
    std::size_t units = (rawBytes - i) / 2;
    const unsigned char* in = raw_.data() + i;
    auto* out = reinterpret_cast<unsigned char*>(text_.data()) + end_;
    // Kept free of branches so that the compiler vectorises it.
    for (std::size_t k = 0; k < units; ++k) {
      unsigned char low = in[2 * k];
      unsigned char high = in[2 * k + 1];
      out[k] = static_cast<unsigned char>(high == 0 ? low : 0xff);
    }
    end_ += units;
    i += units * 2;
    oddPending_ = i < rawBytes;
    if (oddPending_) oddByte_ = raw_[i];
    // A lone byte at the very end is no character: it stands as an invalid one.
    if (eof_ && oddPending_) {
      text_[end_++] = static_cast<char>(0xff);
      oddPending_ = false;
    }
  }

  plat::HANDLE file_;
  Scratch<char> text_;
  Scratch<unsigned char> raw_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t skip_ = 0;
  bool decided_ = false, wide_ = false, eof_ = false, failed_ = false;
  bool oddPending_ = false, skipping_ = false;
  unsigned char oddByte_ = 0;
};

// 0 to 63 for a UU character (space and grave accent both 0); -1 for anything else.
struct ValueTable {
  signed char value[256]{};
  constexpr ValueTable() {
    for (unsigned c = 0; c < 256; ++c)
      value[c] = static_cast<signed char>(c >= 0x20 && c <= 0x60 ? (c - 0x20) & 63 : -1);
  }
};
constexpr ValueTable kValues;

int Value(unsigned char c) { return kValues.value[c]; }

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

// The most bytes one line can carry: the length character's largest value.
constexpr std::size_t kMaxLineBytes = 63;

// Decodes one data line into `o`, which has room for kMaxLineBytes + 2. The number of
// bytes, or -1 if it is no data line.
int DecodeLine(const char* line, std::size_t length, unsigned char* o) {
  if (length == 0) return 0;  // a zero-length line whose space was stripped
  int n = Value(static_cast<unsigned char>(line[0]));
  if (n < 0) return -1;
  std::size_t groups = (static_cast<std::size_t>(n) + 2) / 3;
  // Characters behind the groups are ignored, as classic decoders do.
  if (length - 1 < groups * 4) return -1;
  const auto* p = reinterpret_cast<const unsigned char*>(line) + 1;
  for (std::size_t g = 0; g < groups; ++g, p += 4, o += 3) {
    int v0 = Value(p[0]), v1 = Value(p[1]), v2 = Value(p[2]), v3 = Value(p[3]);
    if ((v0 | v1 | v2 | v3) < 0) return -1;
    o[0] = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
    o[1] = static_cast<unsigned char>((v1 << 4) | (v2 >> 2));
    o[2] = static_cast<unsigned char>((v2 << 6) | v3);
  }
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
  Scratch<unsigned char> out(kDecodeFlush + kMaxLineBytes + 2);
  std::size_t used = 0;
  bool dataEnded = false;  // a zero-length line was seen; only "end" may follow
  for (;;) {
    if (!reader.Next(&line, &length)) return readFailure();
    if (IsEndLine(line, length)) break;
    if (dataEnded) {
      if (length == 0 || Value(static_cast<unsigned char>(line[0])) == 0) continue;
      return INET_ERR_INVALID_DATA;
    }
    int n = DecodeLine(line, length, out.data() + used);
    if (n < 0) return INET_ERR_INVALID_DATA;
    if (n == 0) dataEnded = true;
    used += static_cast<std::size_t>(n);
    if (used >= kDecodeFlush) {
      if (!WriteAll(output, out.data(), used)) return INET_ERR_FILE_WRITE;
      used = 0;
    }
  }
  if (used > 0 && !WriteAll(output, out.data(), used)) return INET_ERR_FILE_WRITE;
  return INET_SUCCESS;
}

// Opens both files as the encoder and decoder share it, runs `work`, closes the input
// and then the output.
template <typename Work>
int32_t WithFiles(const VINET_WCHAR* inputPath, const VINET_WCHAR* outputPath, Work work,
                  std::u16string* outputCopy = nullptr) {
  if (inputPath == nullptr || outputPath == nullptr) return INET_ERR_INVALID_PARAMETER;
  std::u16string in, outPath;
  try {
    in = CopyPath(inputPath);
    outPath = CopyPath(outputPath);
  } catch (const std::bad_alloc&) {
    return INET_ERR_NO_MEMORY;
  }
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
  int32_t result = INET_ERR_NO_MEMORY;
  try {
    result = work(input, output, in);
  } catch (const std::bad_alloc&) {
  }
  plat::CloseHandle(input);
  plat::CloseHandle(output);
  if (outputCopy != nullptr) *outputCopy = std::move(outPath);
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
