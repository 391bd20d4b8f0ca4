// VINET_HOT marks the functions that every message runs through. The compiler places
// them together (.text.hot), so a message touches a few pages of code rather than
// pieces spread over the whole library: after a context switch each page and line is
// a miss again.
#pragma once

//
// Each starts on a cache line, so the lines a message runs through do not depend on
// where its neighbours happen to end. VINET_COLD marks what a message only runs into
// when something is unusual (an adopted socket, a hang-up, a failure): kept out of
// line and apart, so the usual path through its callers is one dense stretch.
#if defined(__GNUC__)
#define VINET_HOT __attribute__((hot, aligned(64)))
#define VINET_COLD __attribute__((cold, noinline))
#else
#define VINET_HOT
#define VINET_COLD
#endif
