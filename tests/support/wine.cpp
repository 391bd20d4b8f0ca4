// Wine's ntdll exports wine_get_version; Windows' does not.
#include "support/wine.h"

#include <windows.h>

namespace vinet::test {

bool UnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace vinet::test
