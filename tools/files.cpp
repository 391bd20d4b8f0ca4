// Files for the program (see files.h).
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#if defined(_WIN32)
#include <direct.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace vinet::tool {

namespace {
#if defined(_WIN32)
// Windows opens in text mode unless told otherwise, and has no links to refuse nor
// descriptors to keep from children.
constexpr int kOpenFlags = O_BINARY;
// Zero adds no bits, so the open calls below can name this flag and the next on every system.
constexpr int O_CLOEXEC = 0;
constexpr int O_NOFOLLOW = 0;
// Whether a folder can be entered is no access right there.
constexpr int kDirectoryAccess = W_OK;

// No mkdtemp: _mktemp_s names a folder that does not exist yet, _mkdir makes it.
char* MakeFolder(char* pattern) {
  // _mktemp_s overwrites the X's in place, so each attempt starts again from this copy.
  const std::string original = pattern;
  for (int attempt = 0; attempt < 26; ++attempt) {
    std::strcpy(pattern, original.c_str());
    if (_mktemp_s(pattern, original.size() + 1) != 0) return nullptr;
    if (_mkdir(pattern) == 0) return pattern;
    // Another process may take the name between the two calls; only that case is worth a new name.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}
#else
constexpr int kOpenFlags = 0;
// On POSIX, creating a file in a folder takes the right to search it as well as to write to it.
constexpr int kDirectoryAccess = W_OK | X_OK;
char* MakeFolder(char* pattern) { return ::mkdtemp(pattern); }
#endif
}  // namespace

// Reads until the end of the file instead of trusting its reported size, so a file that grows
// meanwhile is still read to its end. After a read error *bytes holds the part read so far.
bool ReadWholeFile(const std::string& path, Bytes* bytes, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | kOpenFlags);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat info{};
  // Asks the open descriptor, not the path, so the answer is about the very file that is read
  // next, even if the path is replaced.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = S_ISDIR(info.st_mode) ? "Is a directory" : "not a regular file";
    ::close(fd);
    return false;
  }
  bytes->clear();
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the call before any data came; nothing is lost by repeating it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->insert(bytes->end(), chunk, chunk + n);
  }
  ::close(fd);
  return true;
}

// Releases in reverse order of acquiring. Each test covers an object whose Open or Map failed or
// never ran.
MappedFile::~MappedFile() {
#if defined(_WIN32)
  if (data_) ::UnmapViewOfFile(data_);
  if (mapping_) ::CloseHandle(mapping_);
#else
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
#endif
  if (fd_ >= 0) ::close(fd_);
}

// Opens the file and learns its size, but loads nothing; that is left to Map. On a later failure
// fd_ stays set and the destructor closes it.
bool MappedFile::Open(const std::string& path, std::string* error) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | kOpenFlags);
  if (fd_ < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat info{};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    *error = S_ISDIR(info.st_mode) ? "Is a directory" : "not a regular file";
    return false;
  }
#if defined(_WIN32)
  // st_size has 32 bits there.
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), &size)) {
    *error = "its size cannot be read";
    return false;
  }
  size_ = static_cast<std::uint64_t>(size.QuadPart);
#else
  size_ = static_cast<std::uint64_t>(info.st_size);
#endif
  return true;
}

bool MappedFile::Map(std::string* error) {
  // An empty file succeeds with data_ left null, because neither system maps a length of 0.
  if (size_ == 0) return true;
  // Matters where size_t has 32 bits: a 5 GiB file would otherwise be cut to 1 GiB by the cast
  // below.
  if (size_ > SIZE_MAX) {
    *error = "too large for this system's address space";
    return false;
  }
#if defined(_WIN32)
  const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  mapping_ = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping_) data_ = static_cast<const std::uint8_t*>(::MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
  if (!data_) {
    *error = "cannot map it into memory (error " + std::to_string(::GetLastError()) + ")";
    return false;
  }
#else
  // Read into memory of its own, not mapped: another process cutting the file short
  // would turn every later read of the lost pages into SIGBUS. (Windows refuses to cut
  // a file while a view of it is mapped.)
  const auto size = static_cast<std::size_t>(size_);
  // Private anonymous pages, writable because the loop below fills them.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    *error = std::strerror(errno);
    return false;
  }
  for (std::size_t done = 0; done < size;) {
    // pread may return less than asked, so `done` tracks the offset. The 1 GiB cap stays below the
    // limits some systems set on one read; 2.5 GiB takes at least three calls.
    const ssize_t n = ::pread(fd_, static_cast<char*>(p) + done, std::min<std::size_t>(size - done, 1 << 30),
                              static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // 0 means the end came before the size seen in Open. Bytes appended since then are not read.
    if (n <= 0) {
      *error = n < 0 ? std::strerror(errno) : "it became shorter while it was read";
      ::munmap(p, size);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Set only once every byte is in, so after a failure, which unmaps the pages itself, the
  // destructor finds null and does not unmap them twice.
  data_ = static_cast<const std::uint8_t*>(p);
#endif
  return true;
}

// Takes over fd and closes it on every path, so the caller must not close it again.
bool WriteAndClose(int fd, const void* data, std::size_t size, std::string* error) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  bool ok = true;
  while (size > 0) {
    // A write may take only part of the data; the pointer and the size move on by what was taken.
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::strerror(errno);
      ok = false;
      break;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  // close stands first in the condition so that it runs even after a failed write. Its own error
  // counts, since some file systems report a failed write only here, but it does not replace an
  // earlier one.
  if (::close(fd) != 0 && ok) {
    *error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

bool WriteWholeFile(const std::string& path, const void* data, std::size_t size, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | kOpenFlags, 0644);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  return WriteAndClose(fd, data, size, error);
}

// Decodes UTF-8 strictly. A bad sequence yields one U+FFFD and skips a single byte, so decoding
// picks up again at the next valid character.
std::u16string Utf16Path(const std::string& utf8) {
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    // The lead byte's high bits give the number of bytes that follow; -1 marks a stray
    // continuation byte or one that cannot start a character. 0xC3 >> 5 is 6, so C3 A9 has one
    // more byte and gives U+00E9.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool valid = extra >= 0 && i + extra < n;
    for (int k = 1; valid && k <= extra; ++k) {
      valid = (s[i + k] & 0xC0) == 0x80;
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not characters.
    static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // `valid` is tested first, which keeps an `extra` of -1 from indexing kMin. C0 80 decodes to
    // 0, below the 0x80 that two bytes require, and is refused.
    if (valid && (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
    if (!valid) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
      // DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::string Utf8(const std::u16string& utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // Joins a pair and steps over its second half: D83D DE00 gives U+1F600. A half on its own
      // becomes U+FFFD in the next branch.
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Creates the first free "stem-N" file and returns its path, with *fd open for writing and the
// caller's to close. On failure the path is empty and *error is set.
std::string CreateNumberedFile(const std::string& dir, const std::string& stem,
                               const std::string& extension, int* fd, std::string* error) {
  // Bounded: a folder crowded with our names is reported, not searched for ever.
  constexpr int kMaxNumber = 1000000;
  // Each name's search resumes after the number it last took, so a long-running server
  // does not try every earlier file again for each new one.
  static std::mutex mutex;
  static std::map<std::string, int> taken;
  const std::string prefix = dir + "/" + stem + "-";
  std::lock_guard<std::mutex> lock(mutex);
  // A new key starts at 0, so its first try is number 1. The key holds folder, stem and extension,
  // so each combination counts separately.
  int& last = taken[prefix + extension];
  // O_EXCL makes testing and creating one step, so a file that already exists, even one made by
  // another process a moment ago, is never opened here.
  for (int n = last + 1; n <= kMaxNumber; ++n) {
    std::string path = prefix + std::to_string(n) + extension;
    *fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | kOpenFlags,
                 0644);
    if (*fd >= 0) {
      last = n;
      return path;
    }
    // Only a taken name is worth trying the next number; an error such as a missing folder would
    // repeat for each.
    if (errno != EEXIST) {
      *error = std::strerror(errno);
      return {};
    }
  }
  *error = "too many files of that name";
  return {};
}

bool IsWritableDirectory(const std::string& path, std::string* error) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = "Not a directory";
    return false;
  }
  if (::access(path.c_str(), kDirectoryAccess) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

bool MakeDirectories(const std::string& path, std::string* error) {
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    *error = "Not a directory";
    return false;
  }
  // Makes the parents first: "a/b/c" recurses to "a/b", then "a". A slash at position 0 is the
  // root and ends the recursion.
  const std::size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash), error)) return false;
#if defined(_WIN32)
  const int made = ::_mkdir(path.c_str());
#else
  const int made = ::mkdir(path.c_str(), 0755);
#endif
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (made != 0 && errno != EEXIST) {
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  return path;
}

std::string MakeTempDirectory(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
#if defined(_WIN32)
  if (!base || !*base) base = std::getenv("TEMP");
#endif
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // A mutable copy with its own terminator, since MakeFolder writes the chosen name over the X's.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!MakeFolder(buffer.data())) return {};
  return buffer.data();
}

void RemoveEmptyDirectory(const std::string& path) {
#if defined(_WIN32)
  ::_rmdir(path.c_str());
#else
  ::rmdir(path.c_str());
#endif
}

}  // namespace vinet::tool
