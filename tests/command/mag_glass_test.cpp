// Magnifier-glass data: the block grid with its cut-off edges, the rectangle and its
// mask, the count-only call, refusals that write nothing, and how the kernel's pixel
// services are called (access opened and closed once per block delivered).
#include <string>
#include <vector>

#include "command/mag_glass.h"
#include "command_support.h"

namespace vinet::test {
namespace {

// Each pixel's colour names its place.
std::uint32_t ColourOf(int x, int y) { return 0x010000u * static_cast<std::uint32_t>(y) + static_cast<std::uint32_t>(x); }

// The colours painted by Make name their pixel, so a swapped axis or a wrong block order shows up
// as wrong values. The bitmap belongs to the fixture: a test that calls Make twice must free the
// first one in between.
class MagGlass : public ::testing::Test {
 protected:
  // The ASSERT macros need a void function and return from Make alone; the test body carries on
  // after a failure here.
  void Make(int width, int height) {
    ASSERT_EQ(V_InetBitmapCreate(&bitmap_, width, height), INET_SUCCESS);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) ASSERT_EQ(V_InetBitmapSetPixel(&bitmap_, x, y, ColourOf(x, y)), INET_SUCCESS);
  }
  // Puts the pixel services back for the next test, since the recording table is installed
  // globally. The refusal test has already freed bitmap_ when this runs, so the free here also
  // meets a bitmap without an image.
  void TearDown() override {
    command::testing::SetPixelServices(nullptr);
    V_InetBitmapFree(&bitmap_);
  }
  // Count, then fill; the fill must agree with the count.
  std::vector<std::uint32_t> Extract(const std::vector<std::uint8_t>& mask, int first, int last) {
    // The two counts start from different values, 0xdead and 0, so a call that leaves its count
    // unwritten fails the comparison below.
    std::uint32_t bytes = 0xdead;
    EXPECT_EQ(V_InetGetMagGlassData(&bitmap_, &bytes, nullptr, mask.data(), first, last), INET_SUCCESS);
    // The extra element also keeps data() non-null when the count is 0, so the second call is
    // still a fill and not another count. For 544 bytes the vector has 137 elements and the last
    // is the guard.
    std::vector<std::uint32_t> values(bytes / 4 + 1, 0xfeedface);  // one past the end stays
    std::uint32_t again = 0;
    EXPECT_EQ(V_InetGetMagGlassData(&bitmap_, &again, values.data(), mask.data(), first, last), INET_SUCCESS);
    EXPECT_EQ(again, bytes);
    EXPECT_EQ(values.back(), 0xfeedfaceu) << "wrote past the count";
    values.pop_back();
    return values;
  }

  LeakCheck leaks_;
  VINET_BITMAP bitmap_{};
};

// The values of the pixels of columns x0..x1 and rows y0..y1, row by row.
std::vector<std::uint32_t> Block(int x0, int x1, int y0, int y1) {
  // Both bounds are inclusive: columns 16..19 and rows 8..9 give 4 * 2 = 8 values.
  std::vector<std::uint32_t> v;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) v.push_back(ColourOf(x, y));
  return v;
}

std::vector<std::uint32_t> Join(std::initializer_list<std::vector<std::uint32_t>> blocks) {
  std::vector<std::uint32_t> all;
  for (const auto& b : blocks) all.insert(all.end(), b.begin(), b.end());
  return all;
}

TEST_F(MagGlass, BlocksOfATwentyByTenBitmap) {
  Make(20, 10);
  // 3 x 2 blocks of 64, 64, 32 / 16, 16, 8 pixels.
  const auto b0 = Block(0, 7, 0, 7), b1 = Block(8, 15, 0, 7), b2 = Block(16, 19, 0, 7);
  const auto b3 = Block(0, 7, 8, 9), b4 = Block(8, 15, 8, 9), b5 = Block(16, 19, 8, 9);
  // first and last are opposite corners in a grid numbered row by row, three blocks to a row.
  // Corners 1 and 5 span columns 1..2 and rows 0..1, hence blocks 1, 2, 4, 5. Mask bit k belongs
  // to the k-th block of that rectangle, not of the grid, so 0x02 drops block 2. Corners 2 and 3
  // span columns 2..0, which is an empty rectangle and still a success.
  const struct {
    const char* name;
    std::vector<std::uint8_t> mask;
    int first, last;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"all blocks", {0}, 0, 5, Join({b0, b1, b2, b3, b4, b5})},
      {"block 0 left out", {0x01}, 0, 5, Join({b1, b2, b3, b4, b5})},
      {"every block left out", {0x3f}, 0, 5, {}},
      {"right columns", {0}, 1, 5, Join({b1, b2, b4, b5})},
      {"mask counts the rectangle's blocks", {0x02}, 1, 5, Join({b1, b4, b5})},
      {"one cut-off corner block", {0}, 5, 5, b5},
      {"last column above first: no block", {0xff}, 2, 3, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Extract(tc.mask, tc.first, tc.last), tc.expected);
  }
  // 200 pixels of 4 bytes make 800; without the 64 pixels of block 0, 136 remain and make 544.
  EXPECT_EQ(Join({b0, b1, b2, b3, b4, b5}).size() * 4, 800u);
  EXPECT_EQ(Join({b1, b2, b3, b4, b5}).size() * 4, 544u);
  EXPECT_EQ(Extract({0x01}, 0, 5).front(), ColourOf(8, 0));
}

TEST_F(MagGlass, AFullBlockAndAMaskOfSeveralBytes) {
  Make(8, 8);
  const auto one = Extract({0}, 0, 0);
  ASSERT_EQ(one.size(), 64u);
  EXPECT_EQ(one, Block(0, 7, 0, 7)) << "the first row of the block first";
  // The next Make creates into the same structure, so the 8 x 8 image has to go first.
  V_InetBitmapFree(&bitmap_);

  Make(80, 16);  // 10 blocks across, 2 down: the mask of 20 blocks spans three bytes
  // Bits count from the lowest of each byte: block 9 is bit 1 of byte 1, block 19 is bit 3 of byte
  // 2.
  const std::vector<std::uint8_t> mask = {0x00, 0x02, 0x08};  // blocks 9 and 19
  std::vector<std::vector<std::uint32_t>> blocks;
  for (int k = 0; k < 20; ++k) {
    if (k == 9 || k == 19) continue;
    // Block 19 is column 9, row 1, so it covers pixels 72..79 across and 8..15 down.
    const int c = k % 10, r = k / 10;
    blocks.push_back(Block(8 * c, 8 * c + 7, 8 * r, 8 * r + 7));
  }
  std::vector<std::uint32_t> expected;
  for (const auto& b : blocks) expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(Extract(mask, 0, 19), expected);
}

TEST_F(MagGlass, RefusalsWriteNothing) {
  Make(20, 10);
  const std::uint8_t mask[1] = {0};
  // The 20 x 10 grid has indices 0..5, so 6 is the first one outside. Corners 4 and 1 are refused
  // because the index itself falls, unlike 2 and 3 above, where the index rises and just the
  // column falls.
  const struct {
    const char* name;
    int first, last;
    std::int32_t result;
  } cases[] = {
      {"first past the grid", 6, 6, INET_ERR_INVALID_PARAMETER},
      {"first after last", 4, 1, INET_ERR_INVALID_PARAMETER},
      {"negative first", -1, 2, INET_ERR_INVALID_PARAMETER},
      {"last past the grid", 0, 6, INET_ERR_INVALID_PARAMETER},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both out-parameters hold marks, and one pixel is room enough because a refusal must not
    // reach the buffer.
    std::uint32_t bytes = 0xdead, pixel = 0xbeef;
    EXPECT_EQ(V_InetGetMagGlassData(&bitmap_, &bytes, &pixel, mask, tc.first, tc.last), tc.result);
    EXPECT_EQ(bytes, 0xdeadu);
    EXPECT_EQ(pixel, 0xbeefu);
  }
  std::uint32_t bytes = 0xdead;
  EXPECT_EQ(V_InetGetMagGlassData(nullptr, &bytes, nullptr, mask, 0, 0), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetGetMagGlassData(&bitmap_, nullptr, nullptr, mask, 0, 0), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetGetMagGlassData(&bitmap_, &bytes, nullptr, nullptr, 0, 0), INET_ERR_INVALID_PARAMETER);

  // Without an image: -2 for valid indices, but the index test comes first.
  V_InetBitmapFree(&bitmap_);
  // With the image gone, the size is set again by hand. The index test needs a grid to work on,
  // and index 5 must be valid for the missing image to be the reason.
  ASSERT_EQ(bitmap_.flags & VINET_BITMAP_HAS_IMAGE, 0u);
  bitmap_.width = 20;
  bitmap_.height = 10;
  EXPECT_EQ(V_InetGetMagGlassData(&bitmap_, &bytes, nullptr, mask, 0, 5), INET_ERR_NO_BITMAP);
  EXPECT_EQ(V_InetGetMagGlassData(&bitmap_, &bytes, nullptr, mask, 0, 6), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(bytes, 0xdeadu);

  // A side of 0 or less has no block, so every index fails.
  VINET_BITMAP odd{};
  // The flag claims an image, so the refusals below come from the size and not from a missing
  // image. The pair -20 x -10 has a positive product, which a test of the area alone would let
  // through.
  odd.flags = VINET_BITMAP_HAS_IMAGE;
  for (const auto& size : {std::pair<int, int>{0, 10}, {20, 0}, {-20, -10}, {-9, 16}}) {
    odd.width = size.first;
    odd.height = size.second;
    EXPECT_EQ(V_InetGetMagGlassData(&odd, &bytes, nullptr, mask, 0, 0), INET_ERR_INVALID_PARAMETER)
        << size.first << " x " << size.second;
  }
}

// Records every call of the pixel services, forwarding to the kernel's.
std::string g_calls;
// The lambdas capture nothing, so the log is a namespace-scope string that a test clears before
// the calls it looks at. A opens access, R releases it, c converts a point and p reads a pixel.
const command::PixelServices kRecording = {
    [](VINET_BITMAP* b) { g_calls += 'A'; kernel::KernelAccessBitmap(b); },
    [](VINET_BITMAP* b) { g_calls += 'R'; kernel::KernelReleaseBitmap(b); },
    [](VINET_BITMAP* b, std::int32_t mode, std::int32_t* x, std::int32_t* y) {
      // Any mode but 1 leaves a '?' in the log, which makes the comparison with the expected
      // string fail.
      g_calls += mode == 1 ? 'c' : '?';
      kernel::KernelConvertPoint(b, mode, x, y);
    },
    [](VINET_BITMAP* b, std::int32_t y, std::int32_t x) {
      // This service takes y before x; the pair is passed on in the same order.
      g_calls += 'p';
      return kernel::KernelGetPixelColor(b, y, x);
    },
};

std::string Repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(MagGlass, PixelAccessIsOpenedOncePerDeliveredBlock) {
  Make(20, 10);
  // Installed after Make, so painting the bitmap cannot add to the log.
  command::testing::SetPixelServices(&kRecording);
  const std::uint8_t mask[1] = {0x01};
  std::uint32_t bytes = 0;
  g_calls.clear();
  ASSERT_EQ(V_InetGetMagGlassData(&bitmap_, &bytes, nullptr, mask, 0, 5), INET_SUCCESS);
  EXPECT_EQ(bytes, 544u);
  EXPECT_EQ(g_calls, "") << "the count reads no pixel";

  // 544 bytes / 4 = 136 values, exactly the five blocks that the mask leaves.
  std::vector<std::uint32_t> values(136);
  ASSERT_EQ(V_InetGetMagGlassData(&bitmap_, &bytes, values.data(), mask, 0, 5), INET_SUCCESS);
  const std::string pixel = "cp";
  // Blocks 1 to 5 have 64, 32, 16, 16 and 8 pixels. The string fixes the order too: one conversion
  // before each read, and a release before the next block is opened.
  EXPECT_EQ(g_calls, "A" + Repeat(pixel, 64) + "R" + "A" + Repeat(pixel, 32) + "R" + "A" + Repeat(pixel, 16) +
                         "R" + "A" + Repeat(pixel, 16) + "R" + "A" + Repeat(pixel, 8) + "R");

  g_calls.clear();
  std::uint32_t untouched = 0xbeef;
  // Columns 2..0 hold no block. The call succeeds and must replace the 544 left in bytes by 0.
  ASSERT_EQ(V_InetGetMagGlassData(&bitmap_, &bytes, &untouched, mask, 2, 3), INET_SUCCESS);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(untouched, 0xbeefu);
  EXPECT_EQ(g_calls, "") << "no block, no access";
}

}  // namespace
}  // namespace vinet::test
