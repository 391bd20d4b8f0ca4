// The kernel services: blocks and their failure seam, the locked global block, and
// bitmaps through both the kernel's pixel access and the application calls.
#include "toolkit/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace vinet::kernel {
namespace {

namespace plat = vinet::plat;

// Turns injected failures off whatever a test left behind.
class Kernel : public ::testing::Test {
 protected:
  // A test that stops at a failed ASSERT may leave a failure armed; -1 disarms it, so the
  // allocations of the next test do not fail for no reason.
  void TearDown() override { testing::FailAllocationsAfter(-1); }
};

// Counts are compared with `before`, not with zero, so blocks held elsewhere in the process do not
// matter.
TEST_F(Kernel, BlocksOfEverySizeAreCountedUntilFreed) {
  const long before = testing::OutstandingBlocks();
  void* empty = KernelAllocate(0);
  void* other = KernelAllocate(0);
  ASSERT_NE(empty, nullptr);
  ASSERT_NE(other, nullptr);
  // Both size-0 blocks are alive here, so equal addresses would mean that freeing one also frees
  // the other.
  EXPECT_NE(empty, other);
  auto* bytes = static_cast<unsigned char*>(KernelAllocate(100));
  ASSERT_NE(bytes, nullptr);
  std::memset(bytes, 0xab, 100);
  EXPECT_EQ(testing::OutstandingBlocks(), before + 3);
  // Freeing null must leave the count alone: four calls follow three allocations, and the count
  // has to come back to `before` exactly.
  KernelFree(nullptr);
  KernelFree(empty);
  KernelFree(other);
  KernelFree(bytes);
  EXPECT_EQ(testing::OutstandingBlocks(), before);
}

TEST_F(Kernel, ReallocateKeepsContentsAndNullAllocates) {
  const long before = testing::OutstandingBlocks();
  auto* block = static_cast<unsigned char*>(KernelReallocate(nullptr, 4));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(testing::OutstandingBlocks(), before + 1);
  std::memcpy(block, "abcd", 4);
  // Growing from 4 bytes to 1 MiB makes it unlikely that the block can stay where it is, so the
  // four bytes have to be carried along.
  block = static_cast<unsigned char*>(KernelReallocate(block, 1 << 20));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "abcd", 4), 0);
  block = static_cast<unsigned char*>(KernelReallocate(block, 2));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "ab", 2), 0);
  // Size 0 resizes; it never frees.
  block = static_cast<unsigned char*>(KernelReallocate(block, 0));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(testing::OutstandingBlocks(), before + 1);
  KernelFree(block);
  EXPECT_EQ(testing::OutstandingBlocks(), before);
}

// The number given to the seam is how many calls still succeed before one fails. With 2, `first`
// and `second` succeed, the reallocation of `kept` fails and `after` succeeds. Allocations and
// reallocations use up the same count.
TEST_F(Kernel, SeamFailsExactlyTheChosenCallOnThisThreadOnly) {
  const long before = testing::OutstandingBlocks();
  auto* kept = static_cast<unsigned char*>(KernelAllocate(3));
  ASSERT_NE(kept, nullptr);
  std::memcpy(kept, "xyz", 3);

  // Armed after `kept` exists; otherwise that allocation would use up one of the two successes.
  testing::FailAllocationsAfter(2);
  void* first = KernelAllocate(8);
  void* second = KernelReallocate(nullptr, 8);
  // Another thread is not affected while this one is armed.
  void* elsewhere = nullptr;
  // If this call counted, it would be the third and return null. The join comes before `elsewhere`
  // is read, so the two threads never touch it at once.
  std::thread([&] { elsewhere = KernelAllocate(8); }).join();
  EXPECT_NE(elsewhere, nullptr);
  EXPECT_EQ(KernelReallocate(kept, 1 << 16), nullptr);  // the third call fails
  EXPECT_EQ(std::memcmp(kept, "xyz", 3), 0);            // the old block is unchanged
  void* after = KernelAllocate(8);                      // one failure, then normal again
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(after, nullptr);

  testing::FailAllocationsAfter(0);
  // With 0 the very next call fails, and a request for no bytes is no exception.
  EXPECT_EQ(KernelAllocate(0), nullptr);
  // Arms a failure and withdraws it before any call has met it, so the allocation below must
  // succeed.
  testing::FailAllocationsAfter(0);
  testing::FailAllocationsAfter(-1);
  void* disarmed = KernelAllocate(1);
  EXPECT_NE(disarmed, nullptr);

  // Six blocks are alive: `kept`, `first`, `second`, `elsewhere`, `after` and `disarmed`. The two
  // failed calls add nothing, and `kept` still has to be freed because its failed reallocation
  // left it in place.
  EXPECT_EQ(testing::OutstandingBlocks(), before + 6);
  for (void* block : {static_cast<void*>(kept), first, second, elsewhere, after, disarmed}) {
    KernelFree(block);
  }
  EXPECT_EQ(testing::OutstandingBlocks(), before);
}

TEST_F(Kernel, GlobalBlockIsLockedOnceZeroedAndFoundByItsAddress) {
  auto* address = static_cast<unsigned char*>(KernelAllocateGlobal(16, 1));
  ASSERT_NE(address, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(address[i], 0) << i;
  // The allocation returns the address alone, so the handle that unlocking and freeing need is
  // looked up from it.
  plat::HGLOBAL handle = plat::GlobalHandle(address);
  ASSERT_NE(handle, nullptr);
  // The low byte of the flags is the lock count: the block arrives already locked once.
  EXPECT_EQ(plat::GlobalFlags(handle) & 0xff, 1u);
  EXPECT_GE(plat::GlobalSize(handle), 16u);
  // A second lock gives the same address and raises the count to 2. The first unlock therefore
  // reports that a lock remains, and the second returns 0.
  EXPECT_EQ(plat::GlobalLock(handle), address);
  EXPECT_NE(plat::GlobalUnlock(handle), 0);  // back to one lock
  EXPECT_EQ(plat::GlobalUnlock(handle), 0);  // and to none
  EXPECT_EQ(plat::GlobalFlags(handle) & 0xff, 0u);
  // Null means success here; a failed free returns the handle.
  EXPECT_EQ(plat::GlobalFree(handle), nullptr);
}

// A 20 × 10 bitmap whose pixel at image point (x, y) is Colour(x, y).
std::uint32_t Colour(int x, int y) { return 0x010000u * (x + 1) + 0x0100u * (y + 1) + 0x5au; }

// Fills the image through the application calls, so that tests can read the same pixels through
// the kernel. The pixel (3, 0), for example, is 0x04015a. The low byte is 0x5a in each colour, so
// a read of 0 cannot be mistaken for a pixel of this image.
class KernelBitmap : public Kernel {
 protected:
  void SetUp() override {
    before_ = testing::OutstandingBlocks();
    ASSERT_EQ(V_InetBitmapCreate(&bitmap_, 20, 10), INET_SUCCESS);
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 20; ++x) ASSERT_EQ(V_InetBitmapSetPixel(&bitmap_, x, y, Colour(x, y)), INET_SUCCESS);
    }
  }
  // The count was taken before the create, so it shows whether the free gave back what the bitmap
  // held. The base class disarms the seam last.
  void TearDown() override {
    EXPECT_EQ(V_InetBitmapFree(&bitmap_), INET_SUCCESS);
    EXPECT_EQ(testing::OutstandingBlocks(), before_);
    Kernel::TearDown();
  }
  VINET_BITMAP bitmap_;
  long before_ = 0;
};

TEST_F(KernelBitmap, ConvertedPointsReadTheImagePixel) {
  EXPECT_EQ(bitmap_.width, 20);
  EXPECT_EQ(bitmap_.height, 10);
  EXPECT_EQ(bitmap_.flags & VINET_BITMAP_HAS_IMAGE, VINET_BITMAP_HAS_IMAGE);
  KernelAccessBitmap(&bitmap_);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 20; ++x) {
      // The conversion overwrites its arguments; the copies keep x and y for the expected colour
      // and the message.
      std::int32_t cx = x, cy = y;
      KernelConvertPoint(&bitmap_, 1, &cx, &cy);
      // The kernel read takes the row before the column, the reverse of the application calls.
      ASSERT_EQ(KernelGetPixelColor(&bitmap_, cy, cx), Colour(x, y)) << x << "," << y;
    }
  }
  KernelReleaseBitmap(&bitmap_);
  // Storage is bottom-up: the conversion flips the row and keeps the column.
  std::int32_t x = 3, y = 0;
  // In a 10-row image, row 0 becomes 10 - 1 - 0 = 9.
  KernelConvertPoint(&bitmap_, 1, &x, &y);
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 9);
}

TEST_F(KernelBitmap, PointsOutsideReadAsZeroAndAreRefused) {
  // One step past each edge, then the extremes of the type, where careless arithmetic would
  // overflow.
  const std::int32_t outside[][2] = {{-1, 0}, {0, -1}, {20, 0}, {0, 10}, {INT32_MIN, INT32_MAX}};
  for (const auto& p : outside) {
    EXPECT_EQ(KernelGetPixelColor(&bitmap_, p[1], p[0]), 0u);
    // The 7 is a marker: a refused read must not write to the output.
    std::uint32_t colour = 7;
    EXPECT_EQ(V_InetBitmapGetPixel(&bitmap_, p[0], p[1], &colour), INET_ERR_INVALID_PARAMETER);
    EXPECT_EQ(colour, 7u);
    EXPECT_EQ(V_InetBitmapSetPixel(&bitmap_, p[0], p[1], 0), INET_ERR_INVALID_PARAMETER);
  }
  std::int32_t x = 0, y = INT32_MIN;  // the flipped row does not fit 32 bits
  // Flipping gives 9 + 2147483648 = 2147483657, above the 32-bit maximum of 2147483647. Whatever
  // the conversion stores instead must still read as outside.
  KernelConvertPoint(&bitmap_, 1, &x, &y);
  EXPECT_EQ(KernelGetPixelColor(&bitmap_, y, x), 0u);
}

TEST_F(KernelBitmap, ColoursKeepTheirLowThreeBytes) {
  ASSERT_EQ(V_InetBitmapSetPixel(&bitmap_, 19, 9, 0xff123456u), INET_SUCCESS);
  std::uint32_t colour = 0;
  ASSERT_EQ(V_InetBitmapGetPixel(&bitmap_, 19, 9, &colour), INET_SUCCESS);
  EXPECT_EQ(colour, 0x00123456u);
  // Image row 9 is storage row 0, so this reads the same pixel without a conversion.
  EXPECT_EQ(KernelGetPixelColor(&bitmap_, 0, 19), 0x00123456u);
}

TEST_F(Kernel, FreedAndHandBuiltRecordsHoldNoImage) {
  const long before = testing::OutstandingBlocks();
  VINET_BITMAP bitmap;
  ASSERT_EQ(V_InetBitmapCreate(&bitmap, 2, 2), INET_SUCCESS);
  // The release clears the image flag, which is how the second release below knows that there is
  // nothing left to free.
  KernelFreeBitmap(&bitmap);
  EXPECT_EQ(bitmap.flags & VINET_BITMAP_HAS_IMAGE, 0u);
  EXPECT_EQ(testing::OutstandingBlocks(), before);
  KernelFreeBitmap(&bitmap);  // a second release finds nothing
  std::uint32_t colour = 0;
  EXPECT_EQ(V_InetBitmapGetPixel(&bitmap, 0, 0, &colour), INET_ERR_NO_BITMAP);

  // A record the application filled itself claims an image it does not have: every
  // service treats it as empty instead of following its words.
  VINET_BITMAP forged;
  // Fills the other words with garbage, so a service that trusted the flag would follow a wild
  // address.
  std::memset(&forged, 0xff, sizeof(forged));
  forged.width = 8;
  forged.height = 8;
  forged.flags = VINET_BITMAP_HAS_IMAGE;
  KernelAccessBitmap(&forged);
  EXPECT_EQ(KernelGetPixelColor(&forged, 0, 0), 0u);
  KernelReleaseBitmap(&forged);
  KernelFreeBitmap(&forged);
  // The flag stays set, unlike that of a real record after its release: the kernel leaves a record
  // it does not recognise as it was.
  EXPECT_EQ(forged.flags, VINET_BITMAP_HAS_IMAGE);
  EXPECT_EQ(V_InetBitmapSetPixel(&forged, 0, 0, 1), INET_ERR_NO_BITMAP);

  // Given null, the application calls report a bad parameter, while the kernel calls do nothing or
  // read 0.
  EXPECT_EQ(V_InetBitmapFree(nullptr), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetBitmapSetPixel(nullptr, 0, 0, 1), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetBitmapGetPixel(nullptr, 0, 0, &colour), INET_ERR_INVALID_PARAMETER);
  KernelFreeBitmap(nullptr);
  EXPECT_EQ(KernelGetPixelColor(nullptr, 0, 0), 0u);
}

TEST_F(Kernel, CreateRefusesSizesOutsideTheLimits) {
  struct Case {
    std::int32_t width, height, result;
  };
  // A size can fail by one side or by its pixel count: 8192 x 8193 is 67117056 pixels, 8192 more
  // than 8192 x 8192. The product of the two INT32_MAX sides does not even fit 32 bits.
  const Case cases[] = {
      {0, 1, INET_ERR_INVALID_PARAMETER},
      {1, 0, INET_ERR_INVALID_PARAMETER},
      {-1, 5, INET_ERR_INVALID_PARAMETER},
      {5, INT32_MIN, INET_ERR_INVALID_PARAMETER},
      {VINET_BITMAP_MAX_SIDE + 1, 1, INET_ERR_INVALID_PARAMETER},
      {8192, 8193, INET_ERR_INVALID_PARAMETER},  // one row past the pixel cap
      {INT32_MAX, INT32_MAX, INET_ERR_INVALID_PARAMETER},
      {VINET_BITMAP_MAX_SIDE, 1, INET_SUCCESS},
      {1, VINET_BITMAP_MAX_SIDE, INET_SUCCESS},
  };
  const long before = testing::OutstandingBlocks();
  for (const Case& c : cases) {
    VINET_BITMAP bitmap;
    // A known pattern makes any write by a refused create visible in the width.
    std::memset(&bitmap, 0x11, sizeof(bitmap));
    EXPECT_EQ(V_InetBitmapCreate(&bitmap, c.width, c.height), c.result) << c.width << "x" << c.height;
    if (c.result == INET_SUCCESS) {
      std::uint32_t colour = 1;
      // The far corner shows that the image reaches its full width and height.
      EXPECT_EQ(V_InetBitmapGetPixel(&bitmap, c.width - 1, c.height - 1, &colour), INET_SUCCESS);
      EXPECT_EQ(colour, 0u);  // new images are black
      V_InetBitmapFree(&bitmap);
    } else {
      EXPECT_EQ(bitmap.width, 0x11111111);  // untouched
    }
  }
  EXPECT_EQ(V_InetBitmapCreate(nullptr, 1, 1), INET_ERR_INVALID_PARAMETER);

  VINET_BITMAP bitmap;
  std::memset(&bitmap, 0, sizeof(bitmap));
  // Fails the first allocation the create makes. The record must stay without an image, and the
  // count must show that nothing leaked.
  testing::FailAllocationsAfter(0);
  EXPECT_EQ(V_InetBitmapCreate(&bitmap, 4, 4), INET_ERR_NO_MEMORY);
  EXPECT_EQ(bitmap.flags, 0u);
  EXPECT_EQ(testing::OutstandingBlocks(), before);
}

}  // namespace
}  // namespace vinet::kernel
