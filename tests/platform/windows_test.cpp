// Emulated window classes, hidden windows and message queues: registration rules,
// posting from other threads, nested dispatch, destruction.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <dirent.h>
#include <elf.h>
#include <poll.h>
#include <time.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>

#include <thread>
#include <vector>

#include "support/loopback.h"
#if !defined(_WIN32)
#include "platform/posix/emulation.h"
#endif

namespace plat = vinet::plat;

namespace {

std::vector<plat::UINT>& Seen() {
  static thread_local std::vector<plat::UINT> seen;
  return seen;
}

int g_nestedDepth = 0;
int g_maxDepth = 0;

plat::LRESULT VINET_WINAPI RecordingProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM w,
                                         plat::LPARAM l) {
  Seen().push_back(msg);
  if (msg == plat::WM_USER + 1) {
    // Pump again from inside the procedure: the second message is dispatched nested.
    ++g_nestedDepth;
    g_maxDepth = std::max(g_maxDepth, g_nestedDepth);
    plat::MSG m;
    while (plat::PeekMessageW(&m, nullptr, 0, 0, plat::PM_REMOVE)) plat::DispatchMessageW(&m);
    --g_nestedDepth;
    return 0;
  }
  return plat::DefWindowProcW(hwnd, msg, w, l);
}

const plat::WCHAR kClass[] = u"vinet_windows_test";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Seen().clear();
    plat::WNDCLASSW wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = kClass;
    ASSERT_NE(plat::RegisterClassW(&wc), 0);
  }
  void TearDown() override { plat::UnregisterClassW(kClass, nullptr); }

  plat::HWND Create() {
    return plat::CreateWindowExW(0, kClass, nullptr, 0, plat::CW_USEDEFAULT, plat::CW_USEDEFAULT,
                                 plat::CW_USEDEFAULT, plat::CW_USEDEFAULT, nullptr, nullptr,
                                 nullptr, nullptr);
  }
};

TEST_F(WindowTest, ClassRegistrationRules) {
  plat::WNDCLASSW wc{};
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = u"VINET_WINDOWS_TEST";  // names ignore case
  EXPECT_EQ(plat::RegisterClassW(&wc), 0);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_CLASS_ALREADY_EXISTS);

  plat::HWND w = Create();
  ASSERT_NE(w, nullptr) << "the existing class still makes windows";
  // Windows sends more on the way (WM_GETMINMAXINFO, WM_NCCALCSIZE); these two, in
  // this order, are what a procedure can count on.
  std::vector<plat::UINT> creation;
  for (plat::UINT m : Seen())
    if (m == plat::WM_NCCREATE || m == plat::WM_CREATE) creation.push_back(m);
  EXPECT_EQ(creation, (std::vector<plat::UINT>{plat::WM_NCCREATE, plat::WM_CREATE}));
  EXPECT_FALSE(plat::UnregisterClassW(kClass, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_CLASS_HAS_WINDOWS);
  ASSERT_TRUE(plat::DestroyWindow(w));
  EXPECT_TRUE(plat::UnregisterClassW(kClass, nullptr));
  EXPECT_FALSE(plat::UnregisterClassW(kClass, nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_CLASS_DOES_NOT_EXIST);
  EXPECT_EQ(Create(), nullptr);
}

std::vector<plat::UINT> g_otherSeen;

plat::LRESULT VINET_WINAPI OtherProc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM w,
                                     plat::LPARAM l) {
  g_otherSeen.push_back(msg);
  return plat::DefWindowProcW(hwnd, msg, w, l);
}

TEST_F(WindowTest, AClassRegisteredAfterAnUnregisteredOneGetsItsOwnProcedure) {
  // The system may give the new class the old one's atom.
  ASSERT_TRUE(plat::UnregisterClassW(kClass, nullptr));
  const plat::WCHAR kOther[] = u"vinet_windows_test_other";
  plat::WNDCLASSW wc{};
  wc.lpfnWndProc = OtherProc;
  wc.lpszClassName = kOther;
  ASSERT_NE(plat::RegisterClassW(&wc), 0);
  g_otherSeen.clear();
  Seen().clear();
  plat::HWND w = plat::CreateWindowExW(0, kOther, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                       nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(plat::PostMessageW(w, plat::WM_USER + 30, 0, 0));
  auto saw = [](plat::UINT m) {
    return std::find(g_otherSeen.begin(), g_otherSeen.end(), m) != g_otherSeen.end();
  };
  vinet::test::PumpUntil([&] { return saw(plat::WM_USER + 30); }, 2000);
  EXPECT_TRUE(saw(plat::WM_CREATE));
  EXPECT_TRUE(saw(plat::WM_USER + 30));
  EXPECT_EQ(Seen(), std::vector<plat::UINT>{}) << "the unregistered class's procedure was called";
  plat::DestroyWindow(w);
  EXPECT_TRUE(plat::UnregisterClassW(kOther, nullptr));
}

TEST_F(WindowTest, DestroyDiscardsPostedMessagesAndInvalidatesTheHandle) {
  plat::HWND w = Create();
  ASSERT_TRUE(plat::PostMessageW(w, plat::WM_USER + 5, 0, 0));
  Seen().clear();
  ASSERT_TRUE(plat::DestroyWindow(w));
  EXPECT_EQ(Seen(), (std::vector<plat::UINT>{plat::WM_DESTROY, plat::WM_NCDESTROY}));
  plat::MSG m;
  EXPECT_FALSE(plat::PeekMessageW(&m, nullptr, 0, 0, plat::PM_REMOVE));
  EXPECT_FALSE(plat::IsWindow(w));
  EXPECT_FALSE(plat::PostMessageW(w, plat::WM_USER, 0, 0));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(plat::GetMessageW(&m, w, 0, 0), -1);
}

TEST_F(WindowTest, OtherThreadsPostButOnlyTheOwnerDestroys) {
  plat::HWND w = Create();
  plat::BOOL destroyed = plat::TRUE;
  plat::DWORD error = 0;
  std::thread other([&] {
    for (plat::UINT i = 0; i < 3; ++i) plat::PostMessageW(w, plat::WM_USER + 10 + i, i, 0);
    destroyed = plat::DestroyWindow(w);
    error = plat::GetLastError();
  });
  other.join();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(error, plat::ERROR_ACCESS_DENIED);
  Seen().clear();
  vinet::test::PumpUntil([] { return Seen().size() == 3; });
  EXPECT_EQ(Seen(), (std::vector<plat::UINT>{plat::WM_USER + 10, plat::WM_USER + 11,
                                             plat::WM_USER + 12}))
      << "in the order posted";
  plat::DestroyWindow(w);
}

TEST_F(WindowTest, AProcedureMayPumpAgain) {
  plat::HWND w = Create();
  Seen().clear();
  g_maxDepth = 0;
  plat::PostMessageW(w, plat::WM_USER + 1, 0, 0);
  plat::PostMessageW(w, plat::WM_USER + 2, 0, 0);
  plat::MSG m;
  ASSERT_EQ(plat::GetMessageW(&m, nullptr, 0, 0), 1);
  plat::DispatchMessageW(&m);
  EXPECT_EQ(g_maxDepth, 1);
  EXPECT_EQ(Seen(), (std::vector<plat::UINT>{plat::WM_USER + 1, plat::WM_USER + 2}));
  plat::DestroyWindow(w);
}

TEST_F(WindowTest, WaitingAndTheQueueDescriptor) {
  plat::HWND w = Create();
  const int fd = plat::MessageQueueDescriptor();
#if !defined(_WIN32)
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "nothing pending";
#else
  EXPECT_EQ(fd, -1) << "the application's own message loop is the way in";
#endif
  EXPECT_EQ(plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, 10, plat::QS_ALLINPUT),
            plat::WAIT_TIMEOUT);

  std::thread other([&] { plat::PostMessageW(w, plat::WM_USER + 3, 0, 0); });
  EXPECT_EQ(plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, 5000, plat::QS_ALLINPUT),
            plat::WAIT_OBJECT_0);
  other.join();
#if !defined(_WIN32)
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "readable while a message waits";
#endif
  plat::MSG m;
  ASSERT_TRUE(plat::PeekMessageW(&m, nullptr, 0, 0, plat::PM_REMOVE));
  EXPECT_EQ(m.message, plat::WM_USER + 3u);
#if !defined(_WIN32)
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "drained";
#endif

  plat::PostQuitMessage(7);
  ASSERT_EQ(plat::GetMessageW(&m, nullptr, 0, 0), 0);
  EXPECT_EQ(m.wParam, 7u);
  plat::DestroyWindow(w);
}

TEST_F(WindowTest, AFilteredGetMessageWaitsWithoutSpinning) {
  plat::HWND w = Create();
  ASSERT_TRUE(plat::PostMessageW(w, plat::WM_USER + 20, 0, 0));  // passed over by the filter
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    plat::PostMessageW(w, plat::WM_USER + 21, 0, 0);
  });
#if !defined(_WIN32)
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
#endif
  plat::MSG m;
  ASSERT_EQ(plat::GetMessageW(&m, nullptr, plat::WM_USER + 21, plat::WM_USER + 21), 1);
  other.join();
  EXPECT_EQ(m.message, plat::WM_USER + 21u);
#if !defined(_WIN32)
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  const double cpuMs = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
  EXPECT_LT(cpuMs, 100) << "a 200 ms wait kept the processor busy";
#endif
  ASSERT_TRUE(plat::PeekMessageW(&m, nullptr, 0, 0, plat::PM_REMOVE));
  EXPECT_EQ(m.message, plat::WM_USER + 20u) << "the other message is still queued";
  plat::DestroyWindow(w);
}

#if !defined(_WIN32)
int OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int n = 0;
  while (::readdir(d)) ++n;
  ::closedir(d);
  return n;
}

struct PumpsAtThreadExit {
  ~PumpsAtThreadExit() {
    plat::MSG m;
    plat::PeekMessageW(&m, nullptr, 0, 0, plat::PM_REMOVE);
  }
};

// What the emulation keeps for a thread (its queue holds two descriptors) is freed when
// the thread ends, also when a thread-local object of the application's calls in from
// its destructor: one made before the thread first called in is destroyed after the
// emulation's own per-thread clean-up has run.
TEST(ThreadExitTest, ACallFromALateThreadLocalDestructorLeavesNothingBehind) {
  const int before = OpenDescriptors();
  ASSERT_GT(before, 0);
  std::thread([] {
    thread_local PumpsAtThreadExit late;
    (void)&late;
    plat::MSG m;
    plat::PeekMessageW(&m, nullptr, 0, 0, plat::PM_REMOVE);
  }).join();
  EXPECT_EQ(OpenDescriptors(), before);
}

// The size of the thread-local block of an ELF shared library file (0: none).
std::size_t ThreadLocalBytes(const char* path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return ~std::size_t(0);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    file.seekg(static_cast<std::streamoff>(header.e_phoff + i * header.e_phentsize));
    if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment)) return ~std::size_t(0);
    if (segment.p_type == PT_TLS) return segment.p_memsz;
  }
  return 0;
}

// The per-thread record's pointer uses the initial-exec model, so the library's whole
// thread-local block is taken from the small reserve the C library keeps for every
// library loaded later (about 1.5 KiB, shared: Python's ctypes loads us beside other
// native modules that draw on it too). Once the others have taken theirs, a large
// block makes loading fail with "cannot allocate memory in static TLS block".
TEST(SharedLibraryTest, TakesLittleOfTheLoadersStaticTlsReserve) {
  const std::size_t bytes = ThreadLocalBytes(VINET_SHARED_LIBRARY);
  ASSERT_NE(bytes, ~std::size_t(0)) << VINET_SHARED_LIBRARY;
  EXPECT_LE(bytes, 128u);
}

namespace posix = vinet::plat::posix;

posix::QueuedMessage Numbered(std::size_t n) {
  posix::QueuedMessage m;
  m.msg.message = static_cast<plat::UINT>(n);
  return m;
}

// A backlog as long as the queue's room, taken one and posted one (a thousand busy
// connections with a notification each): a post must not move the whole backlog each
// time, only once in about as many posts as it holds. A move shows as the first
// message changing place other than by one step.
TEST(MessageQueueTest, ASteadyBacklogIsNotMovedOnEveryPost) {
  constexpr std::size_t kRounds = 10000;
  for (std::size_t backlog : {1000u, 1024u, 4095u}) {
    posix::MessageQueue q;
    for (std::size_t i = 0; i < backlog; ++i) q.push_back(Numbered(i));
    std::size_t moves = 0;
    auto front = reinterpret_cast<std::uintptr_t>(&*q.begin());
    for (std::size_t i = 0; i < kRounds; ++i) {
      q.pop_front();
      q.push_back(Numbered(backlog + i));
      const auto now = reinterpret_cast<std::uintptr_t>(&*q.begin());
      if (now != front + sizeof(posix::QueuedMessage)) ++moves;
      front = now;
    }
    ASSERT_EQ(q.size(), backlog);
    std::size_t expected = kRounds;
    for (const auto& m : q) EXPECT_EQ(m.msg.message, expected++) << "in order";
    EXPECT_LE(moves * backlog, 4 * kRounds) << backlog << " waiting: moved " << moves << " times";
  }
}
#endif

}  // namespace
