// main() of the test programs on Windows, in place of gtest_main: output in binary
// mode, so test discovery does not read a carriage return into every test name, and
// unbuffered, so a run killed by its timeout still shows how far it got.
//
// The process ends with no thread but the one calling exit(). GoogleTest starts a
// watcher thread for each thread that uses its per-thread state (SCOPED_TRACE, a
// failed assertion); the watcher waits for that thread to end. The main thread's
// watcher would still be waiting at exit, and Wine, killing it there, now and then
// crashes the process after every test passed. So main ends its own thread instead of
// returning, which lets its watcher finish, and a finisher thread calls exit() once
// the other threads are gone. The tests stay on the main thread: the DLL's event
// window belongs to the thread that loaded the DLL.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace {

struct Finish {
  HANDLE mainThread;
  int result;
};

// Long enough for any watcher, short against the tests' timeout: a thread a test
// left running only delays the exit.
constexpr DWORD kWaitMs = 10000;

// Waits until this process has no thread but the caller, or the deadline passes.
// Returns false on the deadline.
bool WaitForOtherThreads(DWORD deadline) {
  for (;;) {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    HANDLE other = nullptr;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more && !other;
         more = ::Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == ::GetCurrentProcessId() &&
          entry.th32ThreadID != ::GetCurrentThreadId())
        other = ::OpenThread(SYNCHRONIZE, FALSE, entry.th32ThreadID);
    }
    ::CloseHandle(snapshot);
    if (!other) return true;
    const DWORD now = ::GetTickCount();
    const DWORD left = static_cast<LONG>(deadline - now) > 0 ? deadline - now : 0;
    const DWORD waited = ::WaitForSingleObject(other, left);
    ::CloseHandle(other);
    if (waited != WAIT_OBJECT_0) return false;
  }
}

DWORD WINAPI Finisher(void* parameter) {
  const Finish finish = *static_cast<Finish*>(parameter);
  delete static_cast<Finish*>(parameter);
  const DWORD deadline = ::GetTickCount() + kWaitMs;
  ::WaitForSingleObject(finish.mainThread, kWaitMs);
  ::CloseHandle(finish.mainThread);
  if (!WaitForOtherThreads(deadline))
    std::fprintf(stderr, "warning: threads still running at exit\n");
  std::exit(finish.result);
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();

  HANDLE self = ::OpenThread(SYNCHRONIZE, FALSE, ::GetCurrentThreadId());
  if (!self) return result;
  auto* finish = new Finish{self, result};
  HANDLE finisher = ::CreateThread(nullptr, 0, &Finisher, finish, 0, nullptr);
  if (!finisher) {
    delete finish;
    ::CloseHandle(self);
    return result;
  }
  ::CloseHandle(finisher);
  // Were the finisher never to call exit(), the last thread to end would give the
  // process its exit code: this thread's is the result too.
  ::ExitThread(static_cast<DWORD>(result));
}
