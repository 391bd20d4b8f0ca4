// Window classes, hidden windows and message queues, forwarded to user32.
//
// Every class registered here gets a procedure of this backend in front of the
// caller's. It gives socket notifications back their registered message number and
// drops those of closed sockets (sockets.cpp), whichever loop dispatches them: the
// library's, or an application's own GetMessage/DispatchMessage loop that never calls
// this layer. GetMessageW and PeekMessageW do the same for their callers, so a message
// looked at before it is dispatched reads as it was registered; the notification a
// thread took last is then remembered with its registration, and DispatchMessageW drops
// it if its socket was closed since (another thread may have closed it, and a new
// socket got its handle: the caller's number and handle alone would reach that one).
#include "platform/win32/native.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace vinet::plat {

static_assert(sizeof(MSG) == sizeof(::MSG) && offsetof(MSG, message) == offsetof(::MSG, message) &&
                  offsetof(MSG, wParam) == offsetof(::MSG, wParam) &&
                  offsetof(MSG, lParam) == offsetof(::MSG, lParam) &&
                  offsetof(MSG, time) == offsetof(::MSG, time) &&
                  offsetof(MSG, pt) == offsetof(::MSG, pt),
              "MSG layout");
static_assert(sizeof(WNDCLASSW) == sizeof(::WNDCLASSW) &&
                  offsetof(WNDCLASSW, lpfnWndProc) == offsetof(::WNDCLASSW, lpfnWndProc) &&
                  offsetof(WNDCLASSW, hInstance) == offsetof(::WNDCLASSW, hInstance) &&
                  offsetof(WNDCLASSW, hbrBackground) == offsetof(::WNDCLASSW, hbrBackground) &&
                  offsetof(WNDCLASSW, lpszClassName) == offsetof(::WNDCLASSW, lpszClassName),
              "WNDCLASSW layout");
static_assert(sizeof(WCHAR) == sizeof(::WCHAR), "UTF-16 units");
static_assert(sizeof(WPARAM) == sizeof(::WPARAM) && sizeof(LPARAM) == sizeof(::LPARAM) &&
                  sizeof(LRESULT) == sizeof(::LRESULT),
              "message parameters");

namespace win32 {
namespace {

struct ClassEntry {
  ::ATOM atom;
  WNDPROC proc;
};

struct Classes {
  std::mutex mutex;
  std::vector<ClassEntry> entries;
};

Classes& C() {
  static Classes* classes = new Classes;  // never destroyed: windows may outlive statics
  return *classes;
}

void ForgetLocked(::ATOM atom) {
  auto& e = C().entries;
  e.erase(std::remove_if(e.begin(), e.end(),
                         [atom](const ClassEntry& entry) { return entry.atom == atom; }),
          e.end());
}

WNDPROC ProcOf(::ATOM atom) {
  std::lock_guard<std::mutex> lock(C().mutex);
  for (const ClassEntry& e : C().entries)
    if (e.atom == atom) return e.proc;
  return nullptr;
}

::LRESULT CALLBACK ClassProc(::HWND hwnd, ::UINT message, ::WPARAM wParam, ::LPARAM lParam) {
  WNDPROC proc = ProcOf(static_cast<::ATOM>(::GetClassWord(hwnd, GCW_ATOM)));
  if (!proc) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  UINT number = message;
  if (!TranslateNotification(hwnd, &number, wParam, lParam, true)) return 0;
  return proc(reinterpret_cast<HWND>(hwnd), number, wParam, lParam);
}

const ::WCHAR* Wide(LPCWSTR text) { return reinterpret_cast<const ::WCHAR*>(text); }

// The atom of a class as UnregisterClassW would find it, 0 if none. A class
// registered without an instance belongs to the program's module, while a lookup
// without one sees only the system's classes.
::ATOM ClassAtom(LPCWSTR className, HINSTANCE instance) {
  if (!className) return 0;
  ::WNDCLASSEXW info{};
  info.cbSize = sizeof info;
  ::HINSTANCE module = static_cast<::HINSTANCE>(instance);
  ::ATOM atom = static_cast<::ATOM>(::GetClassInfoExW(module, Wide(className), &info));
  if (!atom && !module) {
    module = ::GetModuleHandleW(nullptr);
    atom = static_cast<::ATOM>(::GetClassInfoExW(module, Wide(className), &info));
  }
  return atom;
}

// The socket notification this thread took from its queue last, as its caller got it.
struct InHand {
  Registration registration;  // slot -1: none
  MSG msg;
};
thread_local InHand t_inHand;

bool SameMessage(const MSG& a, const MSG& b) {
  return a.hwnd == b.hwnd && a.message == b.message && a.wParam == b.wParam &&
         a.lParam == b.lParam && a.time == b.time;
}

// Fills *out from a retrieved message; false when it must be dropped. A message taken
// from the queue (`consume`) settles the one in hand before it.
bool Deliverable(const ::MSG& m, MSG* out, bool consume) {
  std::memcpy(out, &m, sizeof m);
  Registration from;
  const bool deliver = TranslateNotification(m.hwnd, &out->message, m.wParam, m.lParam, consume,
                                             consume ? &from : nullptr);
  if (consume) {
    t_inHand.registration = deliver ? from : Registration{};
    if (t_inHand.registration.slot >= 0) t_inHand.msg = *out;
  }
  return deliver;
}

}  // namespace
}  // namespace win32

using namespace win32;

WORD RegisterClassW(const WNDCLASSW* windowClass) {
  if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ::WNDCLASSW wc;
  std::memcpy(&wc, windowClass, sizeof wc);
  wc.lpfnWndProc = &ClassProc;
  const ::ATOM atom = ::RegisterClassW(&wc);
  if (atom) {
    // The system reuses the atoms of unregistered classes: an entry still under this
    // one is left from such a class, and would hand this class its procedure.
    std::lock_guard<std::mutex> lock(C().mutex);
    ForgetLocked(atom);
    C().entries.push_back({atom, windowClass->lpfnWndProc});
  }
  return atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
  const ::ATOM atom = ClassAtom(className, instance);
  if (!::UnregisterClassW(Wide(className), static_cast<::HINSTANCE>(instance))) return FALSE;
  const ::DWORD saved = ::GetLastError();
  const bool gone = atom && !ClassAtom(className, instance);  // the class found is the one gone
  ::SetLastError(saved);
  if (gone) {
    std::lock_guard<std::mutex> lock(C().mutex);
    ForgetLocked(atom);
  }
  return TRUE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     void* param) {
  // Without a parent: a message-only window. No broadcast reaches it, so a thread
  // that stops pumping never holds up another program's SendMessage to all windows.
  ::HWND owner = reinterpret_cast<::HWND>(parent ? parent : HWND_MESSAGE);
  return reinterpret_cast<HWND>(::CreateWindowExW(exStyle, Wide(className), Wide(windowName), style,
                                                  x, y, width, height, owner,
                                                  static_cast<::HMENU>(menu),
                                                  static_cast<::HINSTANCE>(instance), param));
}

BOOL DestroyWindow(HWND window) { return ::DestroyWindow(reinterpret_cast<::HWND>(window)); }

BOOL IsWindow(HWND window) { return ::IsWindow(reinterpret_cast<::HWND>(window)); }

LRESULT VINET_WINAPI DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProcW(reinterpret_cast<::HWND>(window), message, wParam, lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostMessageW(reinterpret_cast<::HWND>(window), message, wParam, lParam);
}

void PostQuitMessage(int exitCode) { ::PostQuitMessage(exitCode); }

BOOL GetMessageW(MSG* message, HWND window, UINT first, UINT last) {
  if (!message) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  for (;;) {
    ::MSG m;
    const ::BOOL r = ::GetMessageW(&m, reinterpret_cast<::HWND>(window), first, last);
    if (r == -1) return -1;
    if (Deliverable(m, message, true) || r == 0) return r;
  }
}

BOOL PeekMessageW(MSG* message, HWND window, UINT first, UINT last, UINT removeFlags) {
  if (!message) return FALSE;
  ::HWND hwnd = reinterpret_cast<::HWND>(window);
  for (;;) {
    ::MSG m;
    if (!::PeekMessageW(&m, hwnd, first, last, removeFlags)) return FALSE;
    if (Deliverable(m, message, (removeFlags & PM_REMOVE) != 0)) return TRUE;
    // Dropped: take it out of the queue if it was only looked at. It is the first
    // message of its number in the queue, as it was the first within the filter.
    if (!(removeFlags & PM_REMOVE)) ::PeekMessageW(&m, hwnd, m.message, m.message, PM_REMOVE);
  }
}

LRESULT DispatchMessageW(const MSG* message) {
  if (!message) return 0;
  if (t_inHand.registration.slot >= 0 && SameMessage(t_inHand.msg, *message)) {
    const Registration taken = t_inHand.registration;
    t_inHand.registration = Registration{};
    if (!RegistrationOpen(taken)) return 0;  // its socket was closed since it was taken
  }
  return ::DispatchMessageW(reinterpret_cast<const ::MSG*>(message));
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                DWORD milliseconds, DWORD wakeMask) {
  // MWMO_INPUTAVAILABLE: messages already in the queue count too, not only those
  // that arrived since the queue was last looked at.
  const ::DWORD flags = MWMO_INPUTAVAILABLE | (waitAll ? MWMO_WAITALL : 0);
  return ::MsgWaitForMultipleObjectsEx(count, handles, milliseconds, wakeMask, flags);
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
  return ::LoadCursorW(static_cast<::HINSTANCE>(instance), Wide(name));
}

void* GetStockObject(int object) { return ::GetStockObject(object); }

// The application's own message loop is the way in on Windows.
int MessageQueueDescriptor() { return -1; }

bool HasQueuedMessages() { return true; }

}  // namespace vinet::plat
