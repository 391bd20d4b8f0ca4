// Test support for the program and the examples: runs them as processes, the way a user
// does, with every wait bounded; a process still running at a deadline is killed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vinet::test {

struct Finished {
  int exitCode = -1;      // -1: killed by a signal or at the deadline
  int signal = 0;         // the signal that ended it, if any
  bool timedOut = false;
  std::string out, err;
};

// Runs `args` (args[0] is the program's path) to its end, at most `timeoutMs`.
Finished RunProgram(const std::vector<std::string>& args, int timeoutMs = 30000);

// A process in the background; stdout and stderr are collected as it runs.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args);
  ~Process();  // kills it if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for a line of stdout that starts with `prefix`; returns the rest of it.
  bool WaitForLine(const std::string& prefix, std::string* rest, int timeoutMs = 10000);
  void Signal(int signal);
  // CPU time it has used so far, in clock ticks (user and system).
  long CpuTicks() const;
  // Waits for its end, at most `timeoutMs` (then kills it).
  Finished Wait(int timeoutMs = 30000);

 private:
  bool Pump(int timeoutMs);  // reads what is there; false once both pipes have closed
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  Finished result_;
  std::size_t scanned_ = 0;  // stdout looked at by WaitForLine
};

// A temporary folder, removed with its files when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// A port on 127.0.0.1 where nobody listens (bound, then closed).
int UnusedPort();

}  // namespace vinet::test
