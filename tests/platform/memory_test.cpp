// Global memory handles: lock counts, handle lookups by address, and bad handles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/wine.h"

namespace plat = vinet::plat;

namespace {

// Checks the global memory calls on moveable blocks, whose handle differs from their address and
// which count locks, and on fixed blocks, whose handle is the address and which keep no count. The
// tests allocate, lock, unlock and free, and follow the count through the low byte of GlobalFlags.
// Return values are ambiguous by themselves, so most checks pair them with the last error, set
// beforehand to a marker such as 12345 or 0. Freed, invented, null and empty blocks must fail in a
// defined way.
TEST(GlobalMemory, MoveableBlockCountsLocks) {
  plat::HGLOBAL h = plat::GlobalAlloc(plat::GHND, 100);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::GlobalSize(h), 100u);
  EXPECT_EQ(plat::GlobalFlags(h) & 0xff, 0u);

  void* p = plat::GlobalLock(h);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, h) << "a moveable block's handle is not its address";
  const unsigned char zeros[100] = {};
  EXPECT_EQ(std::memcmp(p, zeros, sizeof zeros), 0) << "GMEM_ZEROINIT";
  // A second lock gives the same address and only raises the count, from 1 to 2.
  EXPECT_EQ(plat::GlobalLock(h), p);
  EXPECT_EQ(plat::GlobalFlags(h) & 0xff, 2u);
  EXPECT_EQ(plat::GlobalHandle(p), h);

  plat::SetLastError(12345);
  EXPECT_NE(plat::GlobalUnlock(h), plat::FALSE) << "still locked once";
  EXPECT_EQ(plat::GetLastError(), 12345u) << "success leaves the last error alone";
  plat::SetLastError(12345);
  // This unlock takes the count from 1 to 0 and returns FALSE although it succeeded. Only the last
  // error separates that from the next call, which finds nothing locked and reports
  // ERROR_NOT_LOCKED.
  EXPECT_EQ(plat::GlobalUnlock(h), plat::FALSE);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_SUCCESS) << "count reached 0";
  EXPECT_EQ(plat::GlobalUnlock(h), plat::FALSE);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_LOCKED);
  EXPECT_EQ(plat::GlobalFlags(h) & 0xff, 0u);

  // GlobalFree returns null on success and the handle itself on failure.
  EXPECT_EQ(plat::GlobalFree(h), nullptr);
}

// GlobalRead does what GlobalLock, a copy and GlobalUnlock do, the last error included.
TEST(GlobalMemory, ReadIsALockedCopy) {
  plat::HGLOBAL h = plat::GlobalAlloc(plat::GHND, 8);
  ASSERT_NE(h, nullptr);
  // This lock is deliberately left held, so the first GlobalRead takes the count from 1 to 2 and
  // back to 1.
  std::memcpy(plat::GlobalLock(h), "abcdefgh", 8);
  char out[8] = {};
  plat::SetLastError(12345);
  ASSERT_NE(plat::GlobalRead(h, out, 6), plat::FALSE) << "locked once by the caller";
  // Six of eight bytes were asked for, so the last two keep their zeros. The explicit length is
  // needed for the comparison to include them.
  EXPECT_EQ(std::string(out, 8), std::string("abcdef\0\0", 8));
  EXPECT_EQ(plat::GetLastError(), 12345u) << "its unlock leaves the count at 1";
  EXPECT_EQ(plat::GlobalFlags(h) & 0xff, 1u);
  EXPECT_EQ(plat::GlobalUnlock(h), plat::FALSE);
  // The marker is set again because the unlock above reached 0 and changed the last error. This
  // read goes from 0 to 1 and back to 0, so it must leave ERROR_SUCCESS.
  plat::SetLastError(12345);
  ASSERT_NE(plat::GlobalRead(h, out, 8), plat::FALSE);
  EXPECT_EQ(std::string(out, 8), "abcdefgh");
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_SUCCESS) << "its unlock reaches 0";
  EXPECT_EQ(plat::GlobalFlags(h) & 0xff, 0u);

  plat::HGLOBAL fixed = plat::GlobalAlloc(plat::GPTR, 4);
  ASSERT_NE(fixed, nullptr);
  std::memcpy(fixed, "wxyz", 4);
  ASSERT_NE(plat::GlobalRead(fixed, out, 4), plat::FALSE);
  EXPECT_EQ(std::string(out, 4), "wxyz");

  // A moveable block of 0 bytes has a valid handle but no memory behind it, so even a read of 0
  // bytes fails.
  plat::HGLOBAL discarded = plat::GlobalAlloc(plat::GMEM_MOVEABLE, 0);
  ASSERT_NE(discarded, nullptr);
  // Known content for the two failing reads that follow; the last check of the test shows that
  // neither wrote to the buffer.
  std::memcpy(out, "unchangd", 8);
  EXPECT_EQ(plat::GlobalRead(discarded, out, 0), plat::FALSE);
  EXPECT_EQ(plat::GetLastError(), 157u) << "ERROR_DISCARDED";
  EXPECT_EQ(plat::GlobalFree(discarded), nullptr);
  EXPECT_EQ(plat::GlobalFree(fixed), nullptr);
  EXPECT_EQ(plat::GlobalFree(h), nullptr);
  EXPECT_EQ(plat::GlobalRead(h, out, 8), plat::FALSE) << "a freed block";
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
  EXPECT_EQ(std::string(out, 8), "unchangd");
}

TEST(GlobalMemory, FixedBlockIsItsOwnAddress) {
  plat::HGLOBAL h = plat::GlobalAlloc(plat::GPTR, 16);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(plat::GlobalLock(h), h);
  EXPECT_EQ(plat::GlobalHandle(h), h);
  EXPECT_EQ(plat::GlobalFlags(h) & 0xff, 0u) << "fixed blocks keep no lock count";
  plat::SetLastError(12345);
  // With no count to reach 0, unlocking a fixed block returns non-zero and leaves the last error
  // alone, unlike the last unlock of a moveable one.
  EXPECT_NE(plat::GlobalUnlock(h), plat::FALSE) << "fixed memory: TRUE, as Windows documents";
  EXPECT_EQ(plat::GetLastError(), 12345u);
  EXPECT_EQ(plat::GlobalLock(h), h);
  EXPECT_EQ(plat::GlobalFree(h), nullptr);
}

TEST(GlobalMemory, EmptyBlocksAreDistinctAndMoveableOnesDiscarded) {
  // GMEM_FIXED has the value 0, so the branches below compare the flags for equality; a bit test
  // could not detect it.
  for (plat::UINT flags : {plat::GMEM_FIXED, plat::GMEM_MOVEABLE}) {
    plat::HGLOBAL a = plat::GlobalAlloc(flags, 0);
    plat::HGLOBAL b = plat::GlobalAlloc(flags, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // Wine rounds a fixed block of 0 bytes up to 1.
    if (flags == plat::GMEM_MOVEABLE || !vinet::test::UnderWine()) {
      EXPECT_EQ(plat::GlobalSize(a), 0u);
    }
    void* p = plat::GlobalLock(a);
    if (flags == plat::GMEM_FIXED) {
      EXPECT_EQ(p, a);
      EXPECT_EQ(plat::GlobalHandle(p), a);
    } else {
      EXPECT_EQ(p, nullptr) << "no memory to lock";
      EXPECT_EQ(plat::GetLastError(), 157u);  // ERROR_DISCARDED
      // Compared without the 0xff mask, so it also shows that the failed lock left the count at 0.
      EXPECT_EQ(plat::GlobalFlags(a), 0x4000u);  // GMEM_DISCARDED
    }
    EXPECT_EQ(plat::GlobalFree(a), nullptr);
    EXPECT_EQ(plat::GlobalFree(b), nullptr);
  }
}

TEST(GlobalMemory, BadHandlesFailWithoutCrashing) {
  plat::HGLOBAL freed = plat::GlobalAlloc(plat::GMEM_MOVEABLE, 8);
  // The address is kept for the lookup at the end of the test. The block is still locked once when
  // it is freed, and the free must succeed all the same.
  void* freedAddress = plat::GlobalLock(freed);
  ASSERT_EQ(plat::GlobalFree(freed), nullptr);
  int local = 0;
  plat::HGLOBAL invented = &local;

  std::vector<plat::HGLOBAL> bads = {freed};
#if !defined(_WIN32)
  // Windows takes an address it does not know for a fixed block's.
  bads.push_back(invented);
#else
  (void)invented;
#endif
  for (plat::HGLOBAL bad : bads) {
    SCOPED_TRACE(bad);
    plat::SetLastError(0);
    EXPECT_EQ(plat::GlobalLock(bad), nullptr);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
    plat::SetLastError(0);
    // FALSE is also what a successful last unlock returns, so the error code carries the result
    // here.
    EXPECT_EQ(plat::GlobalUnlock(bad), plat::FALSE);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
    plat::SetLastError(0);
    EXPECT_EQ(plat::GlobalSize(bad), 0u);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
    EXPECT_EQ(plat::GlobalFlags(bad), 0x8000u);  // GMEM_INVALID_HANDLE
    plat::SetLastError(0);
    // Getting the handle back signals failure; for the freed block this is a second free, which
    // must be refused.
    EXPECT_EQ(plat::GlobalFree(bad), bad);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_HANDLE);
  }
  // Null is no block either (Windows sets no error for it).
  EXPECT_EQ(plat::GlobalLock(nullptr), nullptr);
  EXPECT_EQ(plat::GlobalUnlock(nullptr), plat::FALSE);
  EXPECT_EQ(plat::GlobalSize(nullptr), 0u);
  // Null in, null out: the result looks the same as a successful free.
  EXPECT_EQ(plat::GlobalFree(nullptr), nullptr);
#if !defined(_WIN32)
  // Windows answers from the header in front of the address, which a freed block no
  // longer owns: only the emulation can say for sure.
  EXPECT_EQ(plat::GlobalHandle(freedAddress), nullptr);
#else
  (void)freedAddress;
#endif
  EXPECT_EQ(plat::GlobalHandle(&local), nullptr);
  EXPECT_EQ(plat::GlobalHandle(nullptr), nullptr);
}

TEST(GlobalMemory, ImpossibleSizeFailsWithNotEnoughMemory) {
  plat::SetLastError(0);
  // The largest possible size: adding a header or rounding it up would wrap round to a small
  // number, and the request must fail rather than yield a tiny block.
  EXPECT_EQ(plat::GlobalAlloc(plat::GMEM_MOVEABLE, ~std::size_t{0}), nullptr);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
