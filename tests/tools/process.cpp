// Processes, folders and ports for the tests of the program (see process.h).
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program; it is handed to posix_spawn so that the child
// inherits our environment.
extern char** environ;

namespace vinet::test {
namespace {

// A steady clock, so a change of the system time cannot stretch or cut a deadline.
std::int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Process::Process(const std::vector<std::string>& args) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of children; the copies that dup2 makes as 1 and 2 do
  // not carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  // A child that reads stdin gets end of file at once instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The pointers refer to the strings in `args`, which outlive the spawn call; the list must end
  // with null.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The read ends alone are kept. A write end still open in this process would keep the pipes from
  // ever reaching their end.
  out_ = out[0];
  err_ = err[0];
}

Process::~Process() {
  // A wait of 0 ms kills a child that still runs and reaps it, so no zombie stays behind.
  if (pid_ > 0) Wait(0);
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

// Does one poll and at most one read of 4096 bytes per pipe. A timeout or an interrupted poll also
// returns true, so callers must watch their own deadline. Poll skips the entry of a closed pipe,
// whose descriptor is -1.
bool Process::Pump(int timeoutMs) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (out_ < 0 && err_ < 0) return false;
  if (::poll(fds, 2, timeoutMs) <= 0) return true;
  std::string* sinks[2] = {&result_.out, &result_.err};
  int* fdsOwned[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // A hang-up leads to a read as well: bytes may still wait in the pipe, and its end is known
    // when a read brings none.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    } else {
      ::close(fds[i].fd);
      *fdsOwned[i] = -1;
    }
  }
  return out_ >= 0 || err_ >= 0;
}

// `scanned_` lives on between calls, so each line is looked at once and a later call goes on after
// the last match. An unfinished line waits for its newline.
bool Process::WaitForLine(const std::string& prefix, std::string* rest, int timeoutMs) {
  const std::int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    std::size_t end;
    while ((end = result_.out.find('\n', scanned_)) != std::string::npos) {
      const std::string line = result_.out.substr(scanned_, end - scanned_);
      scanned_ = end + 1;
      if (line.compare(0, prefix.size(), prefix) == 0) {
        *rest = line.substr(prefix.size());
        return true;
      }
    }
    const std::int64_t left = deadline - NowMs();
    if (left <= 0 || !Pump(static_cast<int>(left))) return false;
  }
}

void Process::Signal(int signal) {
  // After Wait, `pid_` is -1, and kill(-1) would signal every process we may reach.
  if (pid_ > 0) ::kill(pid_, signal);
}

long Process::CpuTicks() const {
  // Fields 14 and 15 of /proc/PID/stat, after the parenthesised name.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
  // The name may itself hold spaces and parentheses, so the last one marks its end.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips ") ", which makes the first word read field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

Finished Process::Wait(int timeoutMs) {
  if (pid_ <= 0) return result_;
  const std::int64_t deadline = NowMs() + timeoutMs;
  int status = 0;
  for (;;) {
    // Does not block: a child facing a full pipe could not exit unless Pump kept emptying it.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    const std::int64_t left = deadline - NowMs();
    if (left <= 0) {
      result_.timedOut = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    // The pipes wake us when it writes; once they have closed, its exit is near.
    if (!Pump(left < 50 ? static_cast<int>(left) : 50)) ::poll(nullptr, 0, left < 10 ? static_cast<int>(left) : 10);
  }
  // Later calls now return the stored result, and Signal does nothing.
  pid_ = -1;
  // Collects the output still in the pipes until both have ended.
  while (Pump(0)) {
  }
  // A process that ends by itself just after the deadline still counts as timed out and keeps -1.
  if (WIFEXITED(status) && !result_.timedOut) result_.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

Finished RunProgram(const std::vector<std::string>& args, int timeoutMs) {
  Process p(args);
  return p.Wait(timeoutMs);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vinet-tools-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a buffer it may change. If it fails,
  // `path_` stays empty and the destructor removes nothing.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data())) path_ = buffer.data();
}

namespace {

// Removes `path` and, for a folder, all it holds; links are removed, never followed.
void RemoveTree(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) RemoveTree(path + "/" + e->d_name);
    ::closedir(d);
  }
  ::rmdir(path.c_str());
}

}  // namespace

TempDir::~TempDir() {
  if (!path_.empty()) RemoveTree(path_);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

int UnusedPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, so the system picks a free one and getsockname tells which.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace vinet::test
