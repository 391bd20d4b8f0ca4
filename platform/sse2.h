// SSE2 wherever the processor has it: always on x86-64, and on 32-bit x86 (the Windows
// DLL, built for any x86) when the processor says so at run time. Code that uses it is
// compiled under VINET_SSE2, marked VINET_SSE2_TARGET, and run only when HasSse2().
#pragma once

#if defined(__SSE2__)
#define VINET_SSE2 1
#define VINET_SSE2_TARGET
#elif defined(__i386__) && defined(__GNUC__)
#define VINET_SSE2 1
#define VINET_SSE2_TARGET __attribute__((target("sse2")))
#endif

#if defined(VINET_SSE2)
#include <emmintrin.h>

namespace vinet::plat {

inline bool HasSse2() {
#if defined(__SSE2__)
  return true;
#else
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") != 0;
  }();
  return has;
#endif
}

}  // namespace vinet::plat
#endif
