// VINET_HOT marks the functions that every message runs through. The compiler places
// them together (.text.hot), so a message touches a few pages of code rather than
// pieces spread over the whole library: after a context switch each page and line is
// a miss again.
#pragma once

#if defined(__GNUC__)
#define VINET_HOT __attribute__((hot))
#else
#define VINET_HOT
#endif
