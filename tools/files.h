// Files for the program: whole-file reads and writes, files with names of our own in an
// output folder, and paths as the library takes them (UTF-16).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vinet.h"

namespace vinet::tool {

using Bytes = std::vector<std::uint8_t>;

// Reads the file at `path`. On failure returns false and sets `error` ("No such file or
// directory").
bool ReadWholeFile(const std::string& path, Bytes* bytes, std::string* error);
bool WriteWholeFile(const std::string& path, const void* data, std::size_t size, std::string* error);

// A regular file's bytes, mapped read-only rather than copied into memory.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Opens `path` and learns its size; false with `error` set if it cannot be read.
  bool Open(const std::string& path, std::string* error);
  // Loads what Open found (a read copy; on Windows a view, which keeps the file from
  // being cut short); false with `error` set. An empty file loads as no bytes.
  bool Map(std::string* error);
  std::uint64_t size() const { return size_; }
  const std::uint8_t* data() const { return data_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  const std::uint8_t* data_ = nullptr;
#if defined(_WIN32)
  void* mapping_ = nullptr;
#endif
};

// A command-line path (UTF-8) as the library's UTF-16 path. Invalid UTF-8 bytes become
// U+FFFD, which names no file, so the call then fails cleanly.
std::u16string Utf16Path(const std::string& utf8);
std::string Utf8(const std::u16string& utf16);
// The same units as the library's type (wchar_t on Windows, char16_t elsewhere).
inline const VINET_WCHAR* ApiText(const std::u16string& text) {
  return reinterpret_cast<const VINET_WCHAR*>(text.c_str());
}

// Creates a new file in `dir` named "<stem>-<n><extension>" with the lowest n that names
// no existing file, counting from 1 up, or from the number this process last took for
// that name (never replacing anything, never following a link), and returns its path;
// empty on failure with `error` set.
std::string CreateNumberedFile(const std::string& dir, const std::string& stem,
                               const std::string& extension, int* fd, std::string* error);
// Writes all of `data` to `fd` and closes it.
bool WriteAndClose(int fd, const void* data, std::size_t size, std::string* error);

// Whether `path` is a folder we can write into; otherwise sets `error`.
bool IsWritableDirectory(const std::string& path, std::string* error);
// Makes the folder `path` and those above it that are missing; true if it exists after.
bool MakeDirectories(const std::string& path, std::string* error);
// `path` without trailing slashes ("received/" -> "received"; "/" stays).
std::string WithoutTrailingSlash(std::string path);
// A new empty folder under the system's temporary folder, or empty.
std::string MakeTempDirectory(const char* prefix);
void RemoveEmptyDirectory(const std::string& path);

}  // namespace vinet::tool
