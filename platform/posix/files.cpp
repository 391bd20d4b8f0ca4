// Files with UTF-16 paths over POSIX descriptors.
//
// Handles are opaque numbers looked up in a registry, never descriptors cast back, so
// a stale or invented handle fails cleanly. Each record owns its descriptor through a
// shared pointer: a ReadFile running on one thread keeps the descriptor alive while
// another thread closes the handle, and a reused descriptor number is never touched.
//
// Share modes are emulated within the process: every open of a file (device and inode)
// is checked against the handles already open on it, both ways, under the registry
// mutex, and before anything is created or truncated.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace vinet::plat {

namespace {

// Windows codes the contract has no name for.
constexpr DWORD kErrorTooManyOpenFiles = 4;
constexpr DWORD kErrorDiskFull = 112;
constexpr DWORD kErrorFileExists = 80;
constexpr DWORD kErrorInvalidName = 123;
constexpr DWORD kErrorFilenameTooLong = 206;
constexpr DWORD kErrorWriteFault = 29;
constexpr DWORD kErrorReadFault = 30;

// Linux moves at most this much per read or write call.
constexpr std::size_t kMaxTransfer = 0x7ffff000;

struct Descriptor {
  int fd;
  explicit Descriptor(int f) : fd(f) {}
  ~Descriptor() { ::close(fd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

struct OpenFile {
  std::shared_ptr<Descriptor> descriptor;
  DWORD access;
  DWORD share;
  dev_t device;
  ino_t inode;
};

struct Registry {
  std::mutex mutex;
  std::map<std::uintptr_t, OpenFile> files;
  // Multiples of 4 as Windows hands out; never reused, so a stale handle stays invalid.
  std::uintptr_t next = 0x1000;
};

Registry& registry() {
  static auto* instance = new Registry;  // never destroyed: handles may outlive statics
  return *instance;
}

// UTF-16 to UTF-8. False for a lone surrogate, which has no UTF-8 form.
bool ToUtf8(LPCWSTR path, std::string* out) {
  for (std::size_t i = 0; path[i] != 0; ++i) {
    std::uint32_t c = path[i];
    if (c >= 0xd800 && c <= 0xdbff) {
      std::uint32_t low = path[i + 1];
      if (low < 0xdc00 || low > 0xdfff) return false;
      c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
      ++i;
    } else if (c >= 0xdc00 && c <= 0xdfff) {
      return false;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xc0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return true;
}

// ENOENT means a missing file unless the folder it should be in is missing too.
DWORD NotFoundError(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

DWORD OpenError(int error, const std::string& path) {
  switch (error) {
    case ENOENT: return NotFoundError(path);
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return kErrorFileExists;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_ACCESS_DENIED;  // EACCES, EPERM, EROFS, EISDIR, ETXTBSY...
  }
}

DWORD TransferError(int error, DWORD fallback) {
  switch (error) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return kErrorDiskFull;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return fallback;
  }
}

// True when a handle open with (access, share) lets a new open with (newAccess,
// newShare) proceed: each must share what the other has open.
bool Compatible(const OpenFile& open, DWORD newAccess, DWORD newShare) {
  if ((newAccess & GENERIC_READ) && !(open.share & FILE_SHARE_READ)) return false;
  if ((newAccess & GENERIC_WRITE) && !(open.share & FILE_SHARE_WRITE)) return false;
  if ((open.access & GENERIC_READ) && !(newShare & FILE_SHARE_READ)) return false;
  if ((open.access & GENERIC_WRITE) && !(newShare & FILE_SHARE_WRITE)) return false;
  return true;
}

// The descriptor of a live handle, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<Descriptor> Lookup(HANDLE file, DWORD* access) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.files.find(reinterpret_cast<std::uintptr_t>(file));
  if (it == r.files.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  *access = it->second.access;
  return it->second.descriptor;
}

// The checks ReadFile and WriteFile share: a live handle opened with `needed`, valid
// arguments. Sets *done to 0 and returns the descriptor, or null with the last error.
std::shared_ptr<Descriptor> BeginTransfer(HANDLE file, const void* buffer, DWORD bytes,
                                          DWORD* done, void* overlapped, DWORD needed) {
  DWORD access = 0;
  auto descriptor = Lookup(file, &access);
  if (descriptor == nullptr) return nullptr;
  if (done == nullptr || overlapped != nullptr || (buffer == nullptr && bytes > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  *done = 0;
  if (!(access & needed)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return descriptor;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, void* /*security*/,
                   DWORD creation, DWORD /*flags*/, HANDLE /*templateFile*/) {
  if (path == nullptr || creation < CREATE_NEW || creation > TRUNCATE_EXISTING ||
      (creation == TRUNCATE_EXISTING && !(access & GENERIC_WRITE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE();
  }
  std::string name;
  if (!ToUtf8(path, &name)) {
    SetLastError(kErrorInvalidName);
    return INVALID_HANDLE_VALUE();
  }
  if (name.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE();
  }
  bool truncate = creation == CREATE_ALWAYS || creation == TRUNCATE_EXISTING;
  // Truncating needs a writable descriptor even when the handle only reads; WriteFile
  // checks the handle's own access, not the descriptor's.
  bool reads = (access & GENERIC_READ) != 0;
  bool writes = (access & GENERIC_WRITE) != 0 || truncate;
  int mode = (reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY) | O_CLOEXEC;

  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Open without creating first, so that nothing is created or emptied before the
  // share check, and so that an existing file can be told apart from a new one.
  int fd = -1;
  bool existed = false;
  for (;;) {
    if (creation != CREATE_NEW) {
      do fd = ::open(name.c_str(), mode); while (fd < 0 && errno == EINTR);
      if (fd >= 0) {
        existed = true;
        break;
      }
      if (errno != ENOENT || creation == OPEN_EXISTING || creation == TRUNCATE_EXISTING) {
        SetLastError(OpenError(errno, name));
        return INVALID_HANDLE_VALUE();
      }
    }
    do fd = ::open(name.c_str(), mode | O_CREAT | O_EXCL, 0666); while (fd < 0 && errno == EINTR);
    if (fd >= 0) break;
    // Someone else created it in between: open what is there.
    if (errno != EEXIST || creation == CREATE_NEW) {
      SetLastError(OpenError(errno, name));
      return INVALID_HANDLE_VALUE();
    }
  }
  auto descriptor = std::make_shared<Descriptor>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE();
  }
  if (S_ISDIR(st.st_mode)) {  // Windows opens folders only with backup semantics
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE();
  }
  for (const auto& entry : r.files) {
    const OpenFile& open = entry.second;
    if (open.device == st.st_dev && open.inode == st.st_ino &&
        !Compatible(open, access, shareMode)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE();
    }
  }
  if (truncate && existed && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE();
  }
  std::uintptr_t handle = r.next;
  r.next += 4;
  r.files.emplace(handle, OpenFile{descriptor, access, shareMode, st.st_dev, st.st_ino});
  // Windows clears the last error on success, except to say that these two modes found
  // the file already there.
  SetLastError(existed && (creation == CREATE_ALWAYS || creation == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return reinterpret_cast<HANDLE>(handle);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes, DWORD* done, void* overlapped) {
  auto descriptor = BeginTransfer(file, buffer, bytes, done, overlapped, GENERIC_READ);
  if (descriptor == nullptr) return FALSE;
  // A disk file read stops short only at its end, so keep reading until it does.
  auto* out = static_cast<char*>(buffer);
  DWORD total = 0;
  while (total < bytes) {
    std::size_t want = bytes - total;
    if (want > kMaxTransfer) want = kMaxTransfer;
    ssize_t got = ::read(descriptor->fd, out + total, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      *done = total;
      SetLastError(TransferError(errno, kErrorReadFault));
      return FALSE;
    }
    if (got == 0) break;
    total += static_cast<DWORD>(got);
  }
  *done = total;
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes, DWORD* done, void* overlapped) {
  auto descriptor = BeginTransfer(file, buffer, bytes, done, overlapped, GENERIC_WRITE);
  if (descriptor == nullptr) return FALSE;
  const auto* in = static_cast<const char*>(buffer);
  DWORD total = 0;
  while (total < bytes) {
    std::size_t want = bytes - total;
    if (want > kMaxTransfer) want = kMaxTransfer;
    ssize_t put = ::write(descriptor->fd, in + total, want);
    if (put < 0) {
      if (errno == EINTR) continue;
      *done = total;
      SetLastError(TransferError(errno, kErrorWriteFault));
      return FALSE;
    }
    if (put == 0) {  // no progress and no error: the device is full
      *done = total;
      SetLastError(kErrorDiskFull);
      return FALSE;
    }
    total += static_cast<DWORD>(put);
  }
  *done = total;
  return TRUE;
}

BOOL CloseHandle(HANDLE object) {
  std::shared_ptr<Descriptor> descriptor;  // closed outside the lock, after the last user
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.files.find(reinterpret_cast<std::uintptr_t>(object));
  if (it == r.files.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  descriptor = std::move(it->second.descriptor);
  r.files.erase(it);
  return TRUE;
}

}  // namespace vinet::plat
