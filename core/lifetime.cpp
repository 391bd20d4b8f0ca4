// Library lifetime: DllMain sets up and tears down the library's own state (the table
// of Connections and the hidden event window); V_InetStartUp and V_InetShutDown start
// and stop Windows Sockets for the application. On POSIX the library runs DllMain
// itself when it is loaded and unloaded, on the loading thread.
#include "core/lifetime.h"

#include <atomic>
#include <cstdlib>

#include "core/dispatch.h"
#include "core/registry.h"
#include "vinet/core.h"

namespace vinet {

namespace {

const plat::WCHAR kClassName[] = u"VORN_INET_WIN";

std::atomic<plat::HINSTANCE> g_module{nullptr};
std::atomic<plat::HWND> g_eventWindow{nullptr};

plat::HWND CreateEventWindow(plat::HINSTANCE module) {
  plat::WNDCLASSW wc{};
  wc.style = plat::CS_GLOBALCLASS | plat::CS_DBLCLKS | plat::CS_HREDRAW | plat::CS_VREDRAW;
  wc.lpfnWndProc = &EventWindowProc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 4;
  wc.hInstance = module;
  wc.hCursor = plat::LoadCursorW(nullptr, plat::IDC_ARROW());
  wc.hbrBackground = static_cast<plat::HBRUSH>(plat::GetStockObject(plat::LTGRAY_BRUSH));
  wc.lpszClassName = kClassName;
  // Not tested: an existing registration of the class serves as well.
  plat::RegisterClassW(&wc);
  plat::HWND window =
      plat::CreateWindowExW(0, kClassName, nullptr, 0, plat::CW_USEDEFAULT, plat::CW_USEDEFAULT,
                            plat::CW_USEDEFAULT, plat::CW_USEDEFAULT, nullptr, nullptr, module,
                            nullptr);
  g_eventWindow.store(window);
  return window;
}

void DestroyEventWindow() {
  plat::HWND window = g_eventWindow.exchange(nullptr);
  if (window) plat::DestroyWindow(window);
  plat::UnregisterClassW(kClassName, g_module.load());
}

}  // namespace

plat::HWND EventWindowHandle() { return g_eventWindow.load(); }

}  // namespace vinet

extern "C" vinet::plat::BOOL VINET_WINAPI DllMain(vinet::plat::HINSTANCE module,
                                                  vinet::plat::DWORD reason, void* reserved) {
  using namespace vinet;
  switch (reason) {
    case kProcessAttach:
      // A second attach without a detach (a test starting over) must not leak.
      if (EventWindowHandle()) DestroyEventWindow();
      g_module.store(module);
      ReleaseAllConnections();
      return CreateEventWindow(module) ? plat::TRUE : plat::FALSE;
    case kProcessDetach:
      g_module.store(module);
      // The process is ending (not an unload): its other threads are gone already, and
      // may have died holding the table's lock or a Connection's, and the window
      // system may be half torn down. Touching either can hang or crash the exit;
      // everything goes with the process anyway.
      if (reserved) return plat::TRUE;
      DestroyEventWindow();
      ReleaseAllConnections();
      return plat::TRUE;
    default:
      g_module.store(module);
      return plat::TRUE;
  }
}

#if !defined(_WIN32)
namespace {
// The library's module handle on POSIX: any address unique to it.
char g_moduleTag;

void UnloadLibrary() { DllMain(&g_moduleTag, vinet::kProcessDetach, nullptr); }

// Registered with atexit after attach, so it runs before the destructors of any state
// the platform layer set up during attach (and at dlclose for a shared library).
__attribute__((constructor)) void LoadLibrary() {
  DllMain(&g_moduleTag, vinet::kProcessAttach, nullptr);
  std::atexit(&UnloadLibrary);
}
}  // namespace
#endif

extern "C" {

VINET_API int32_t VINET_CALL V_InetStartUp(void) {
  namespace plat = vinet::plat;
  plat::WSADATA data{};
  const plat::WORD version = plat::MAKEWORD(2, 0);
  if (plat::WSAStartup(version, &data) != 0) return INET_FAILURE;
  if (data.wVersion == version) return INET_SUCCESS;
  plat::WSACleanup();
  return INET_FAILURE;
}

VINET_API int32_t VINET_CALL V_InetShutDown(void) {
  return vinet::CleanUpSocketLayer() == vinet::plat::SOCKET_ERROR ? INET_ERR_SOCKET : INET_SUCCESS;
}

}  // extern "C"
