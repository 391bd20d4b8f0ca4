// Whether the tests run under Wine rather than Windows, for the few that check a
// documented Windows behaviour that Wine does not have: they skip there, and say so.
#pragma once

namespace vinet::test {

#if defined(_WIN32)
bool UnderWine();
#else
inline bool UnderWine() { return false; }
#endif

}  // namespace vinet::test
