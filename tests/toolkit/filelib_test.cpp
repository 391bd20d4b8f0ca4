// The image file library: the bytes it writes, files other writers make, hostile and
// truncated input, save options, and the application's BMP file calls.
#include "toolkit/filelib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/wine.h"
#include "toolkit/kernel.h"

namespace vinet::filelib {
namespace {

namespace plat = vinet::plat;
namespace kt = vinet::kernel::testing;
using Bytes = std::vector<std::uint8_t>;

// Little-endian read. The top byte is widened before its shift because an int shifted by 24 could
// reach the sign bit; the lower three fit in an int. There is no bounds check, so at + 3 must lie
// inside the buffer.
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
// Keeps only the low 16 bits of v, so Put32 can pass its whole value and then the value shifted
// down by 16.
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}

// Distinct for neighbours, and within 24 bits for any point.
std::uint32_t Colour(int x, int y) {
  // Red depends on x alone, green on y alone and blue on their sum, so a swapped axis, a flipped
  // row order or exchanged channels all show up. Colour(1, 0) is 0x250034 and Colour(0, 1) is
  // 0x003b34. The factors are odd, so red and green each repeat only after 256 steps.
  return ((x * 37u & 0xffu) << 16) | ((y * 59u & 0xffu) << 8) | ((x + y + 0x33u) & 0xffu);
}

// Every test starts from the default save options and leaves them so, and checks that
// it leaves no kernel block behind.
class FileLib : public ::testing::Test {
 protected:
  // The block count is taken before the test body paints or decodes, so it is the baseline that
  // TearDown must find again.
  void SetUp() override {
    FileLibGetSaveOptions(&saved_, sizeof(saved_));
    blocks_ = kt::OutstandingBlocks();
  }
  // The order matters: simulated allocation failures end first, then the options go back, and the
  // bitmaps are freed before the count, since an image still held would look like a leak.
  void TearDown() override {
    kt::FailAllocationsAfter(-1);
    FileLibSetSaveOptions(&saved_);
    for (auto& b : bitmaps_) V_InetBitmapFree(b.get());
    EXPECT_EQ(kt::OutstandingBlocks(), blocks_);
  }

  // A bitmap whose pixel (x, y) is Colour(x, y), freed at the end of the test.
  VINET_BITMAP* Painted(int width, int height) {
    // Each bitmap sits in its own heap object, so the pointer handed out stays valid when later
    // calls make the vector grow. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    auto& b = bitmaps_.emplace_back(std::make_unique<VINET_BITMAP>());
    EXPECT_EQ(V_InetBitmapCreate(b.get(), width, height), INET_SUCCESS);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) V_InetBitmapSetPixel(b.get(), x, y, Colour(x, y));
    }
    return b.get();
  }

  // The file FileLibSaveToMemory makes, with the checks that the block is a movable,
  // unlocked global block of the announced size.
  static Bytes Save(const VINET_BITMAP* bitmap, std::int32_t format,
                    const SaveOptionsRecord* options = nullptr) {
    plat::HGLOBAL handle = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(FileLibSaveToMemory(&handle, bitmap, format, 0, 0, &size, options), 1);
    // After a failed save the caller gets an empty file and carries on; the failure itself is
    // already recorded by the EXPECT above.
    if (handle == nullptr) return {};
    // The low byte of GlobalFlags is the lock count, so zero means the library unlocked the block
    // before handing it over.
    EXPECT_EQ(plat::GlobalFlags(handle) & 0xff, 0u);
    // A global block may be rounded up beyond the size asked for, so only a lower bound holds; the
    // announced size decides how many bytes are copied.
    EXPECT_GE(plat::GlobalSize(handle), size);
    const auto* p = static_cast<const std::uint8_t*>(plat::GlobalLock(handle));
    // The bytes must be copied while the block is locked, as the pointer is good only until
    // GlobalUnlock. GlobalFree then returns null on success.
    Bytes file(p, p + size);
    plat::GlobalUnlock(handle);
    EXPECT_EQ(plat::GlobalFree(handle), nullptr);
    return file;
  }

  // Both results are kept, 1 meaning success, so that tests can demand the same verdict from
  // describing a file and from decoding it.
  struct Loaded {
    std::int32_t info;  // result of FileLibGetInfoFromMemory
    std::int32_t load;  // result of FileLibLoadFromMemory
    FileInfoRecord record;
  };
  // Describes and decodes `file` from a heap copy of exactly its length, so that the
  // sanitizer catches any read past the end. `bitmap` gets the image on success.
  Loaded Load(const Bytes& file, VINET_BITMAP* bitmap) {
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[file.size()]);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes. The zero-length array above still yields a pointer that is not null, so an empty file
    // reaches the library as a valid address with length 0.
    if (!file.empty()) std::memcpy(exact.get(), file.data(), file.size());
    const auto length = static_cast<std::uint32_t>(file.size());
    Loaded out{};
    out.record.size = sizeof(FileInfoRecord);
    out.info = FileLibGetInfoFromMemory(exact.get(), &out.record, sizeof(FileInfoRecord), length, 0, 0);
    // The record filled by the info call is passed on to the load, so what a test reads in it
    // afterwards is its state after both calls.
    out.load = FileLibLoadFromMemory(exact.get(), bitmap, sizeof(VINET_BITMAP), 0, 1, length, nullptr,
                                     &out.record);
    // This copies the structure, not the pixels: TearDown frees the image through the copy. A test
    // must therefore not free a bitmap it got from here, or it would be freed twice. On failure
    // nothing is registered and the caller's bitmap must not be used.
    if (out.load == 1) bitmaps_.emplace_back(std::make_unique<VINET_BITMAP>(*bitmap));
    return out;
  }

  // The pixels of `bitmap` as Expected(x, y) says.
  static void ExpectPixels(const VINET_BITMAP& bitmap, int width, int height,
                           const std::function<std::uint32_t(int, int)>& expected) {
    // A failed ASSERT leaves only this helper, not the test that called it. The sizes come first
    // so that the pixel loop stays inside the image.
    ASSERT_EQ(bitmap.width, width);
    ASSERT_EQ(bitmap.height, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The starting value has bits above the 24 of a colour, so a call that reports success
        // without writing the pixel cannot match by chance.
        std::uint32_t colour = 0xdeadbeef;
        ASSERT_EQ(V_InetBitmapGetPixel(&bitmap, x, y, &colour), INET_SUCCESS);
        ASSERT_EQ(colour, expected(x, y)) << "pixel " << x << "," << y;
      }
    }
  }

  SaveOptionsRecord saved_{};
  // The number of kernel blocks in use before the test body ran.
  long blocks_ = 0;
  std::vector<std::unique_ptr<VINET_BITMAP>> bitmaps_;  // freed by TearDown
};

TEST_F(FileLib, TwoByTwoIsTheStandardBmpFile) {
  VINET_BITMAP* bitmap = Painted(2, 2);
  V_InetBitmapSetPixel(bitmap, 0, 0, 0xff0000);  // top row: red, green
  V_InetBitmapSetPixel(bitmap, 1, 0, 0x00ff00);
  V_InetBitmapSetPixel(bitmap, 0, 1, 0x0000ff);  // bottom row: blue, white
  V_InetBitmapSetPixel(bitmap, 1, 1, 0xffffff);
  // The size field says 70: 54 bytes of headers and two rows of 8. A row holds two 3-byte pixels
  // and two bytes of padding. Pixels are stored blue, green, red, so the blue pixel 0x0000ff is
  // written as ff 00 00. The resolution 2835 is 0x0b13, low byte first.
  const Bytes expected = {
      'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,   // file header
      40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0,  // size, width, height, planes, bits
      0, 0, 0, 0, 16, 0, 0, 0,                           // BI_RGB, image bytes
      0x13, 0x0b, 0, 0, 0x13, 0x0b, 0, 0,                // 2835 pixels per metre
      0, 0, 0, 0, 0, 0, 0, 0,                            // no palette
      0xff, 0, 0, 0xff, 0xff, 0xff, 0, 0,                // bottom row first, padded
      0, 0, 0xff, 0, 0xff, 0, 0, 0,                      // then the top row
  };
  EXPECT_EQ(Save(bitmap, VINET_FILE_BMP), expected);
}

TEST_F(FileLib, EveryFormatRoundTrips) {
  struct Case {
    std::int32_t format;
    std::uint32_t bits;
    bool topDown;
  };
  const Case cases[] = {{VINET_FILE_BMP, 24, false},    {VINET_FILE_BMP32, 32, false},
                        {VINET_FILE_BMP_V3, 24, false}, {VINET_FILE_BMP32_V3, 32, false},
                        {VINET_FILE_BMP_TOPDOWN, 24, true}};
  const int width = 5, height = 3;  // 15 bytes a row at 24 bits: one byte of padding
  VINET_BITMAP* bitmap = Painted(width, height);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const Bytes file = Save(bitmap, c.format);
    // Rows are padded to a multiple of 4 bytes: 15 bytes become 16 at 24 bits, while 5 pixels of 4
    // bytes are exactly 20. With three rows the files are 102 and 114 bytes long.
    const std::uint32_t row = c.bits == 24 ? 16 : 20;
    ASSERT_EQ(file.size(), 54u + row * height);
    EXPECT_EQ(Get32(file, 2), file.size());
    EXPECT_EQ(file[28], c.bits);
    // The height is read as a signed number because top-down files store it negated: -3 is in the
    // file as 0xfffffffd.
    EXPECT_EQ(static_cast<std::int32_t>(Get32(file, 22)), c.topDown ? -height : height);
    EXPECT_EQ(Get32(file, 34), row * height);
    // The first row in the file: the bottom image row, or the top one for top-down.
    const std::uint32_t first = Colour(0, c.topDown ? 0 : height - 1);
    // The mask drops the fourth byte, which at 24 bits already belongs to the next pixel and at 32
    // bits is the unused byte checked below.
    EXPECT_EQ(Get32(file, 54) & 0xffffff, first);
    if (c.bits == 32) {
      EXPECT_EQ(file[57], 0);
    } else {
      // Byte 15 of the first row is its padding, which has to be zero rather than whatever was in
      // memory.
      EXPECT_EQ(file[54 + 15], 0);
    }

    VINET_BITMAP decoded;
    const Loaded loaded = Load(file, &decoded);
    ASSERT_EQ(loaded.info, 1);
    ASSERT_EQ(loaded.load, 1);
    EXPECT_EQ(loaded.record.size, sizeof(FileInfoRecord));
    EXPECT_EQ(loaded.record.width, width);
    EXPECT_EQ(loaded.record.height, height);
    EXPECT_EQ(loaded.record.bitsPerPixel, c.bits);
    EXPECT_EQ(loaded.record.topDown, c.topDown ? 1u : 0u);
    // The pixels are the last thing in these files, so the end of the image is the end of the
    // file.
    EXPECT_EQ(loaded.record.imageEnd, file.size());
    ExpectPixels(decoded, width, height, Colour);
  }
}

// A BMP file as other writers make them. `value(x, y)` is a palette index for paletted
// files, else the pixel's bits; rows go out bottom-up unless the height is negative.
// Header sizes 12 (OS/2 1.x: 16-bit sides, 3-byte palette entries, no colour count) and
// 16 (OS/2 2.x, cut after the bit count) are laid out as those headers are.
struct FileShape {
  std::int32_t width;
  std::int32_t height;
  std::uint16_t bits;
  std::uint32_t headerSize = 40;
  std::uint32_t compression = 0;
  std::vector<std::uint32_t> palette = {};  // colours; clrUsed is its length
  std::uint32_t gap = 0;                   // bytes between the tables and the pixels
  std::vector<std::uint32_t> masks = {};   // after a 40-byte header, or inside a longer one
  bool countColors = true;                 // false: clrUsed 0 (the count is implied)
  Bytes stream = {};                       // the pixel data as given (RLE), not built
};
// The offset of the pixels is added up first, then a zeroed buffer of the final size is filled in
// place. For 3 x 4 pixels at 24 bits with a 108-byte header and a gap of 10, the offset is 14 +
// 108 + 10 = 132, a row is 12 bytes and the file 180. `value` may be empty when a stream is given,
// because the row loop that calls it then never runs.
Bytes Build(const FileShape& s, const std::function<std::uint32_t(int, int)>& value) {
  const int height = s.height < 0 ? -s.height : s.height;
  const bool core = s.headerSize == 12;
  // Masks take extra room only after a 40-byte header. A longer header has them inside, at the
  // same file offset 54, so the loop below writes both kinds alike.
  const std::uint32_t maskBytes = s.headerSize == 40 ? 4 * static_cast<std::uint32_t>(s.masks.size()) : 0;
  const std::uint32_t entry = core ? 3 : 4;
  const std::uint32_t offset =
      14 + s.headerSize + maskBytes + entry * static_cast<std::uint32_t>(s.palette.size()) + s.gap;
  // Rounds the bits of a row up to whole 32-bit units: 5 pixels of 4 bits are 20 bits, (20 + 31) /
  // 32 = 1 unit, so 4 bytes.
  const std::uint32_t stride = (s.width * s.bits + 31) / 32 * 4;
  // The zero fill is relied on: it supplies the padding, the gap and the header fields not written
  // below, and the small pixels are ORed into it.
  Bytes b(offset + (s.stream.empty() ? stride * height : s.stream.size()), 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<std::uint32_t>(b.size()));
  Put32(b, 10, offset);
  Put32(b, 14, s.headerSize);
  // The 12-byte header has 16-bit sides, so its planes and bit count come four bytes earlier than
  // in the other headers.
  if (core) {
    Put16(b, 18, static_cast<std::uint32_t>(s.width));
    Put16(b, 20, static_cast<std::uint32_t>(s.height));
    Put16(b, 22, 1);
    Put16(b, 24, s.bits);
  } else {
    Put32(b, 18, static_cast<std::uint32_t>(s.width));
    Put32(b, 22, static_cast<std::uint32_t>(s.height));
    Put16(b, 26, 1);
    Put16(b, 28, s.bits);
  }
  // A 16-byte header ends at file offset 30, just where the compression field would start, so the
  // shorter headers get neither of these fields.
  if (s.headerSize >= 40) {
    Put32(b, 30, s.compression);
    Put32(b, 46, s.countColors ? static_cast<std::uint32_t>(s.palette.size()) : 0);
  }
  for (std::size_t i = 0; i < s.masks.size(); ++i) Put32(b, 54 + 4 * i, s.masks[i]);
  for (std::size_t i = 0; i < s.palette.size(); ++i) {
    const std::size_t at = 14 + s.headerSize + maskBytes + entry * i;
    // Stores an entry as blue, green, red: 0x123456 becomes 56 34 12, followed by a zero byte when
    // entries have four bytes.
    for (std::uint32_t k = 0; k < entry; ++k) b[at + k] = static_cast<std::uint8_t>(s.palette[i] >> (8 * k));
  }
  std::copy(s.stream.begin(), s.stream.end(), b.begin() + offset);
  for (int r = 0; s.stream.empty() && r < height; ++r) {
    // Maps a file row to an image row. With three rows stored bottom-up, file row 0 is image row
    // 2; with a negative height the two are the same.
    const int y = s.height < 0 ? r : height - 1 - r;
    std::uint8_t* row = b.data() + offset + r * stride;
    for (int x = 0; x < s.width; ++x) {
      const std::uint32_t v = value(x, y);
      if (s.bits >= 16) {
        for (int k = 0; k < s.bits / 8; ++k) row[x * (s.bits / 8) + k] = static_cast<std::uint8_t>(v >> (8 * k));
      } else {
        const int bit = x * s.bits;
        // The leftmost pixel takes the highest bits of a byte. At 4 bits, x = 1 gives bit 4 and
        // shift 0, the low nibble; at 1 bit, x = 8 goes to the top bit of the second byte. The
        // value must fit in the pixel's bits, or it would run into its left neighbour.
        row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - s.bits - bit % 8));
      }
    }
  }
  return b;
}

// Masks in the order red, green, blue. They match the layout of Colour, so with them the stored
// pixel value and the expected colour are the same number.
const std::vector<std::uint32_t> kRgbMasks = {0x00ff0000, 0x0000ff00, 0x000000ff};

// A channel of `bits` bits scaled to 8 the way readers agree on: rounded down.
std::uint32_t Scale(std::uint32_t v, int bits) { return v * 255 / ((1u << bits) - 1); }

TEST_F(FileLib, ReadsTheKindsOtherWritersMake) {
  const std::vector<std::uint32_t> four = {0x000000, 0xff0000, 0x00ff00, 0x123456};
  const std::vector<std::uint32_t> two = {0xffffff, 0x0000ff};
  const std::vector<std::uint32_t> sixteen = [] {
    std::vector<std::uint32_t> p;
    // The largest entry is 15 * 0x0f0f0f = 0xe1e1e1, so no channel carries into the next and the
    // sixteen greys stay distinct.
    for (std::uint32_t i = 0; i < 16; ++i) p.push_back(i * 0x0f0f0f);
    return p;
  }();
  // `value` gives what is stored in the file and `colour` what decoding must yield, so a wrong
  // mask, shift or palette lookup makes the two disagree. Several of these functions refer to the
  // local palettes and must not outlive them.
  struct Case {
    const char* name;
    FileShape shape;
    std::function<std::uint32_t(int, int)> value;
    std::function<std::uint32_t(int, int)> colour;
  };
  // In the first case pixel (2, 1) has index (2 + 2 * 1) % 6 = 4, one past the four entries, so
  // black is expected. The narrow depths use widths that end inside a byte or spill into another
  // one, such as nine columns at 1 bit. The 12-byte header has no colour count, so its 8-bit case
  // brings all 256 entries.
  const Case cases[] = {
      {"8-bit, index past the table is black", {3, 2, 8, 40, 0, four},
       [](int x, int y) { return (x + 2 * y) % 6; },
       [&](int x, int y) { const int i = (x + 2 * y) % 6; return i < 4 ? four[i] : 0u; }},
      {"4-bit, odd width", {5, 3, 4, 40, 0, sixteen},
       [](int x, int y) { return (x * 3 + y) % 16; },
       [&](int x, int y) { return sixteen[(x * 3 + y) % 16]; }},
      {"1-bit, top-down, nine columns", {9, -2, 1, 40, 0, two},
       [](int x, int y) { return (x + y) % 2; },
       [&](int x, int y) { return two[(x + y) % 2]; }},
      {"32-bit bitfields, V5 header, top-down", {4, -3, 32, 124, 3, {}, 0, kRgbMasks},
       [](int x, int y) { return 0xff000000u | Colour(x, y); }, Colour},
      {"32-bit bitfields after a 40-byte header", {2, 2, 32, 40, 3, {}, 0, kRgbMasks},
       [](int x, int y) { return Colour(x, y); }, Colour},
      {"24-bit, V4 header, gap before the pixels", {3, 4, 24, 108, 0, {}, 10},
       [](int x, int y) { return Colour(x, y); }, Colour},
      {"2-bit, six columns", {6, 2, 2, 40, 0, four},
       [](int x, int y) { return (x + y) % 4; },
       [&](int x, int y) { return four[(x + y) % 4]; }},
      {"16-bit 5-5-5 without masks", {3, 2, 16},
       [](int x, int y) { return std::uint32_t(x * 11 + y * 1000 + 0x7c00 * (x & 1)) & 0x7fff; },
       [](int x, int y) {
         // Pixel (1, 0) is 11 + 0x7c00 = 0x7c0b: red 31 becomes 255, green is 0, and blue 11
         // becomes 11 * 255 / 31 = 90, giving 0xff005a. The final mask keeps the unused top bit
         // clear, so red needs no mask of its own.
         const std::uint32_t v = std::uint32_t(x * 11 + y * 1000 + 0x7c00 * (x & 1)) & 0x7fff;
         return Scale(v >> 10, 5) << 16 | Scale((v >> 5) & 31, 5) << 8 | Scale(v & 31, 5);
       }},
      {"16-bit 5-6-5 masks after a 40-byte header", {4, 2, 16, 40, 3, {}, 0, {0xf800, 0x07e0, 0x001f}},
       [](int x, int y) { return std::uint32_t(x * 0x1234 + y * 0x0821) & 0xffff; },
       [](int x, int y) {
         // Green has six bits here and is scaled by 63 instead of 31. Pixel (1, 0) is 0x1234: the
         // fields 2, 17 and 20 become 16, 68 and 164, which is 0x1044a4.
         const std::uint32_t v = std::uint32_t(x * 0x1234 + y * 0x0821) & 0xffff;
         return Scale(v >> 11, 5) << 16 | Scale((v >> 5) & 63, 6) << 8 | Scale(v & 31, 5);
       }},
      {"16-bit 4-4-4 with alpha, V5 header", {2, -2, 16, 124, 3, {}, 0, {0x0f00, 0x00f0, 0x000f}},
       [](int x, int y) { return 0xf000u | std::uint32_t(x * 0x123 + y * 0x456); },
       [](int x, int y) {
         // The stored pixels also have the top four bits set, which must not affect the colour.
         // Pixel (1, 1) is 0x579 without them, and each 4-bit field is multiplied by 17 in effect,
         // giving 0x557799.
         const std::uint32_t v = std::uint32_t(x * 0x123 + y * 0x456) & 0xfff;
         return Scale(v >> 8, 4) << 16 | Scale((v >> 4) & 15, 4) << 8 | Scale(v & 15, 4);
       }},
      {"32-bit masks in blue-green-red order", {3, 2, 32, 40, 3, {}, 0, {0xff, 0xff00, 0xff0000}},
       [](int x, int y) {
         // Swaps red and blue to suit the masks: the colour 0x250034 is stored as 0x340025, and
         // the red mask 0xff picks 0x25 back out of it.
         const std::uint32_t c = Colour(x, y);
         return (c & 0xff) << 16 | (c & 0xff00) | (c >> 16);
       },
       Colour},
      {"32-bit 10-10-10 masks, V4 header", {2, 2, 32, 108, 3, {}, 0, {0x3ff00000, 0x000ffc00, 0x000003ff}},
       [](int x, int y) { return std::uint32_t(x * 1023) << 20 | std::uint32_t(y * 511) << 10 | 77u; },
       [](int x, int y) { return Scale(x * 1023, 10) << 16 | Scale(y * 511, 10) << 8 | Scale(77, 10); }},
      {"32-bit alpha bit fields after a 40-byte header", {2, 1, 32, 40, 6, {}, 0,
       {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000}},
       [](int x, int y) { return 0x80000000u | Colour(x, y); }, Colour},
      {"OS/2 1.x, 8-bit, 3-byte entries", {3, 2, 8, 12, 0, std::vector<std::uint32_t>(256, 0x102030)},
       [](int x, int) { return x; }, [](int, int) { return 0x102030u; }},
      {"OS/2 1.x, 24-bit", {3, 3, 24, 12}, [](int x, int y) { return Colour(x, y); }, Colour},
      {"OS/2 2.x 16-byte header, 4-bit", {5, 2, 4, 16, 0, sixteen},
       [](int x, int y) { return (x + 5 * y) % 16; },
       [&](int x, int y) { return sixteen[(x + 5 * y) % 16]; }},
      {"OS/2 2.x 64-byte header, 1-bit", {3, 2, 1, 64, 0, two},
       [](int x, int y) { return (x + y) % 2; },
       [&](int x, int y) { return two[(x + y) % 2]; }},
      {"implied 8-bit palette read up to the pixel offset", {4, 1, 8, 40, 0, four, 0, {}, false},
       [](int x, int) { return x * 2; },
       [&](int x, int) { return x < 2 ? four[x * 2] : 0u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VINET_BITMAP decoded;
    const Loaded loaded = Load(Build(c.shape, c.value), &decoded);
    ASSERT_EQ(loaded.info, 1);
    ASSERT_EQ(loaded.load, 1);
    EXPECT_EQ(loaded.record.bitsPerPixel, c.shape.bits);
    // This holds for the implied palette too: 8 bits would allow 256 entries, but the pixels start
    // right after the fourth, so four is the count to report.
    EXPECT_EQ(loaded.record.paletteColors, c.shape.palette.size());
    // The shape's height is negative for top-down files, while the decoded bitmap has a positive
    // height and its top row first in either case.
    ExpectPixels(decoded, c.shape.width, c.shape.height < 0 ? -c.shape.height : c.shape.height, c.colour);
  }
}

// RLE streams: each case's indices are the expected image, top row first; a palette of
// 16 colours, so index 0xff is past it (black).
TEST_F(FileLib, DecodesRunLengthStreams) {
  std::vector<std::uint32_t> palette;
  // No channel overflows up to entry 15, so all colours differ. Entry 0 is not black, which keeps
  // a skipped pixel, shown as entry 0, apart from an index past the palette, shown as black.
  for (std::uint32_t i = 0; i < 16; ++i) palette.push_back(0x102030 + i * 0x0a0b0c);
  const auto colourOf = [&](int index) { return index < 16 ? palette[index] : 0u; };
  constexpr std::int32_t kOk = 1;
  struct Case {
    const char* name;
    std::uint16_t bits;  // 8: RLE8, 4: RLE4
    int width, height;
    Bytes stream;  // the first row coded is the bottom one
    std::int32_t code;
    std::vector<int> indices;  // top row first
  };
  // A nonzero first byte is a run length. After a zero, 0 ends the line, 1 ends the bitmap, 2
  // moves by the next two bytes, and 3 or more starts that many literal pixels, padded to an even
  // byte count. In the delta case, one pixel of 1 leaves the position at x = 1 in the bottom row;
  // moving 2 right and 1 up reaches the last column of the middle row, where the 2 lands. In RLE4
  // a run of 5 with 0x12 gives 1 2 1 2 1.
  const Case cases[] = {
      {"runs, end of line, end of bitmap", 8, 4, 2, {4, 1, 0, 0, 2, 2, 2, 3, 0, 1}, kOk,
       {2, 2, 3, 3, 1, 1, 1, 1}},
      {"literal run of odd length is padded", 8, 3, 2, {0, 3, 5, 6, 7, 0, 0, 0, 3, 4, 0, 1}, kOk,
       {4, 4, 4, 5, 6, 7}},
      {"delta skips pixels, which take entry 0", 8, 4, 3, {1, 1, 0, 2, 2, 1, 1, 2, 0, 1}, kOk,
       {0, 0, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0}},
      {"run past the row's end is cut there", 8, 2, 2, {5, 1, 0, 0, 2, 2, 0, 1}, kOk, {2, 2, 1, 1}},
      {"literal run past the row's end is cut there", 8, 2, 1, {0, 4, 1, 2, 3, 4, 0, 1}, kOk, {1, 2}},
      {"delta beyond the image ends it", 8, 2, 2, {2, 1, 0, 2, 0, 9, 2, 3, 0, 1}, kOk, {0, 0, 1, 1}},
      {"end of bitmap early leaves entry 0", 8, 3, 2, {2, 5, 0, 1}, kOk, {0, 0, 0, 5, 5, 0}},
      {"index past the palette is black", 8, 2, 1, {2, 0xff, 0, 1}, kOk, {0xff, 0xff}},
      {"full image without an end code", 8, 2, 2, {2, 1, 0, 0, 2, 3}, kOk, {3, 3, 1, 1}},
      {"RLE4 runs alternate two indexes", 4, 5, 2, {5, 0x12, 0, 0, 0, 3, 0x34, 0x50, 2, 0x66, 0, 1}, kOk,
       {3, 4, 5, 6, 6, 1, 2, 1, 2, 1}},
      {"RLE4 literal of five nibbles is padded", 4, 6, 2, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0, 6, 0x77, 0, 1}, kOk,
       {7, 7, 7, 7, 7, 7, 1, 2, 3, 4, 5, 0}},
      {"stream stops mid-image", 8, 4, 2, {4, 1, 0, 0}, VINET_FILE_ERR_TRUNCATED, {}},
      {"code cut in half", 8, 4, 1, {2, 1, 2}, VINET_FILE_ERR_TRUNCATED, {}},
      {"literal run cut short", 8, 4, 1, {0, 4, 1, 2}, VINET_FILE_ERR_TRUNCATED, {}},
      {"delta cut short", 8, 4, 1, {0, 2, 1}, VINET_FILE_ERR_TRUNCATED, {}},
      {"one byte", 8, 1, 1, {1}, VINET_FILE_ERR_TRUNCATED, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compression 1 goes with 8 bits and 2 with 4 bits; other pairings are refused, as the broken
    // files below show.
    FileShape shape{c.width, c.height, c.bits, 40, c.bits == 8 ? 1u : 2u, palette};
    shape.stream = c.stream;
    const Bytes file = Build(shape, nullptr);
    VINET_BITMAP decoded;
    const Loaded loaded = Load(file, &decoded);
    // The info call has to find a broken stream as well, so a file described as good is one that
    // the load accepts.
    ASSERT_EQ(loaded.info, c.code);
    ASSERT_EQ(loaded.load, c.code);
    // The failing cases list no indices and leave no image, so there is nothing to compare.
    if (c.code != kOk) continue;
    EXPECT_EQ(loaded.record.compression, shape.compression);
    ExpectPixels(decoded, c.width, c.height, [&](int x, int y) { return colourOf(c.indices[y * c.width + x]); });
  }
  // Runs go bottom-up by definition: a top-down RLE file is refused.
  FileShape topDown{2, -1, 8, 40, 1, palette};
  // The stream is complete for two pixels in one row, which leaves the negative height as the only
  // ground for refusal.
  topDown.stream = {2, 1, 0, 1};
  VINET_BITMAP bitmap;
  EXPECT_EQ(Load(Build(topDown, nullptr), &bitmap).load, VINET_FILE_ERR_UNSUPPORTED);
}

TEST_F(FileLib, HostileAndBrokenFilesGetTheirCode) {
  const Bytes rgb = Build({4, 4, 24}, [](int x, int y) { return Colour(x, y); });  // 102 bytes
  std::vector<std::uint32_t> grey(256);
  for (std::uint32_t i = 0; i < 256; ++i) grey[i] = i * 0x010101;
  // The full table puts the pixels at 54 + 4 * 256 = 1078. With four rows of 4 bytes the file is
  // 1094 bytes long.
  const Bytes paletted = Build({4, 4, 8, 40, 0, grey}, [](int x, int y) { return x + y; });
  const Bytes masked = Build({2, 2, 16, 40, 3, {}, 0, {0xf800, 0x07e0, 0x001f}}, [](int, int) { return 0u; });
  // These makers return a change to be applied later. The inner function captures by value because
  // the offset and the number are gone once the maker has returned.
  const auto set32 = [](std::size_t at, std::uint32_t v) { return [=](Bytes& b) { Put32(b, at, v); }; };
  const auto set16 = [](std::size_t at, std::uint32_t v) { return [=](Bytes& b) { Put16(b, at, v); }; };
  const auto cut = [](std::size_t length) { return [=](Bytes& b) { b.resize(length); }; };
  struct Case {
    const char* name;
    const Bytes* base;
    std::function<void(Bytes&)> change;
    std::int32_t code;
  };
  // Offsets used: 10 pixel offset, 14 header size, 18 width, 22 height, 26 planes, 28 bits, 30
  // compression, 46 colour count. Oversized images must be reported as too large although their
  // pixels are not in the file either, so the limits take precedence over the length. A fifth row
  // needs 60 bytes where 48 are present. An offset of 55 puts the end at 103 of 102 bytes. The
  // palette running into the pixels ends at 1078 while they are set to start at 1074.
  const Case cases[] = {
      {"empty", &rgb, cut(0), VINET_FILE_ERR_NOT_IMAGE},
      {"signature only", &rgb, cut(2), VINET_FILE_ERR_TRUNCATED},
      {"not BM", &rgb, [](Bytes& b) { b[1] = 'A'; }, VINET_FILE_ERR_NOT_IMAGE},
      {"info header size 0", &rgb, set32(14, 0), VINET_FILE_ERR_NOT_IMAGE},
      {"info header size 20", &rgb, set32(14, 20), VINET_FILE_ERR_UNSUPPORTED},
      {"info header size 2^32-1", &rgb, set32(14, 0xffffffff), VINET_FILE_ERR_UNSUPPORTED},
      {"V5 header longer than the file", &rgb, set32(14, 124), VINET_FILE_ERR_TRUNCATED},
      {"width 0", &rgb, set32(18, 0), VINET_FILE_ERR_NOT_IMAGE},
      {"negative width", &rgb, set32(18, static_cast<std::uint32_t>(-4)), VINET_FILE_ERR_NOT_IMAGE},
      {"height 0", &rgb, set32(22, 0), VINET_FILE_ERR_NOT_IMAGE},
      {"height INT32_MIN", &rgb, set32(22, 0x80000000), VINET_FILE_ERR_NOT_IMAGE},
      {"two planes", &rgb, set16(26, 2), VINET_FILE_ERR_NOT_IMAGE},
      {"side past the cap", &rgb, set32(18, VINET_BITMAP_MAX_SIDE + 1), VINET_FILE_ERR_TOO_LARGE},
      {"pixels past the cap", &rgb, [](Bytes& b) { Put32(b, 18, 8192); Put32(b, 22, 8193); },
       VINET_FILE_ERR_TOO_LARGE},
      {"2^31-1 squared", &rgb, [](Bytes& b) { Put32(b, 18, 0x7fffffff); Put32(b, 22, 0x7fffffff); },
       VINET_FILE_ERR_TOO_LARGE},
      {"huge top-down height", &rgb, set32(22, 0x80000001), VINET_FILE_ERR_TOO_LARGE},
      {"more rows than bytes", &rgb, set32(22, 5), VINET_FILE_ERR_TRUNCATED},
      {"wider than the bytes", &rgb, set32(18, 1000), VINET_FILE_ERR_TRUNCATED},
      {"12 bits", &rgb, set16(28, 12), VINET_FILE_ERR_UNSUPPORTED},
      {"0 bits", &rgb, set16(28, 0), VINET_FILE_ERR_UNSUPPORTED},
      {"64 bits", &rgb, set16(28, 64), VINET_FILE_ERR_UNSUPPORTED},
      {"RLE8 at 24 bits", &rgb, set32(30, 1), VINET_FILE_ERR_UNSUPPORTED},
      {"RLE4 at 8 bits", &paletted, set32(30, 2), VINET_FILE_ERR_UNSUPPORTED},
      {"bitfields at 24 bits", &rgb, set32(30, 3), VINET_FILE_ERR_UNSUPPORTED},
      {"bitfields at 8 bits", &paletted, set32(30, 3), VINET_FILE_ERR_UNSUPPORTED},
      {"embedded JPEG", &rgb, set32(30, 4), VINET_FILE_ERR_UNSUPPORTED},
      {"bitfields masks cut off", &masked, cut(54 + 8), VINET_FILE_ERR_TRUNCATED},
      {"mask with a hole", &masked, set32(54, 0xf00f), VINET_FILE_ERR_UNSUPPORTED},
      {"mask wider than the pixel", &masked, set32(54, 0x1f0000), VINET_FILE_ERR_UNSUPPORTED},
      {"Huffman in an OS/2 2.x header", &rgb, [](Bytes& b) { Put32(b, 14, 64); Put32(b, 30, 3); },
       VINET_FILE_ERR_UNSUPPORTED},
      {"pixels inside the masks", &masked, set32(10, 60), VINET_FILE_ERR_NOT_IMAGE},
      {"counted palette runs into the pixels", &paletted, set32(10, 54 + 4 * 255),
       VINET_FILE_ERR_NOT_IMAGE},
      {"implied palette with no room", &paletted, [](Bytes& b) { Put32(b, 46, 0); Put32(b, 10, 54); },
       VINET_FILE_ERR_NOT_IMAGE},
      {"pixels inside the header", &rgb, set32(10, 20), VINET_FILE_ERR_NOT_IMAGE},
      {"pixels past the end", &rgb, set32(10, 0xffffffff), VINET_FILE_ERR_TRUNCATED},
      {"pixels one byte late", &rgb, set32(10, 55), VINET_FILE_ERR_TRUNCATED},
      {"last byte missing", &rgb, cut(rgb.size() - 1), VINET_FILE_ERR_TRUNCATED},
      {"257 colours at 8 bits", &paletted, set32(46, 257), VINET_FILE_ERR_NOT_IMAGE},
      {"2^32-1 colours", &paletted, set32(46, 0xffffffff), VINET_FILE_ERR_NOT_IMAGE},
      {"palette cut short", &paletted, cut(54 + 1000), VINET_FILE_ERR_TRUNCATED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = *c.base;
    c.change(file);
    VINET_BITMAP untouched;
    // A recognisable pattern in every byte lets the comparison below show that a refused file
    // changes nothing in the caller's bitmap, not even a part of it.
    std::memset(&untouched, 0x5a, sizeof(untouched));
    VINET_BITMAP bitmap = untouched;
    const Loaded loaded = Load(file, &bitmap);
    EXPECT_EQ(loaded.info, c.code);
    EXPECT_EQ(loaded.load, c.code);
    EXPECT_EQ(std::memcmp(&bitmap, &untouched, sizeof(bitmap)), 0);
  }
  // Sanity of the bases: both decode.
  for (const Bytes* base : {&rgb, &paletted, &masked}) {
    VINET_BITMAP bitmap;
    EXPECT_EQ(Load(*base, &bitmap).load, 1);
  }
}

// Peak signal-to-noise ratio of `decoded` against expected(x, y), in dB.
double Psnr(const VINET_BITMAP& decoded, const std::function<std::uint32_t(int, int)>& expected) {
  // Averages the squared error over the three channels of all pixels. If each channel were off by
  // one, the mean would be 1 and the result about 48 dB. The loops use the decoded size, so
  // callers comparing with a fixed image must check that size, and the image must not be empty.
  double squares = 0;
  for (int y = 0; y < decoded.height; ++y) {
    for (int x = 0; x < decoded.width; ++x) {
      std::uint32_t got = 0;
      V_InetBitmapGetPixel(&decoded, x, y, &got);
      const std::uint32_t want = expected(x, y);
      for (int shift = 0; shift < 24; shift += 8) {
        const double d = double((got >> shift) & 0xff) - double((want >> shift) & 0xff);
        squares += d * d;
      }
    }
  }
  const double mean = squares / (3.0 * decoded.width * decoded.height);
  // A perfect match would divide by zero, so it gets a fixed high value instead.
  return mean == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

TEST_F(FileLib, PngAndJpegRoundTripAndAreKnownByContent) {
  const int width = 37, height = 23;  // odd sizes: row padding and partial JPEG blocks
  VINET_BITMAP* bitmap = Painted(width, height);
  for (int y = 0; y < height; ++y) {
    // Replaces the painted colours by a slanted grey ramp, which JPEG keeps well. Beyond 255 the
    // ramp wraps: at (36, 22) the sum is 318 and the masked colour 0x3f3f3e.
    for (int x = 0; x < width; ++x) V_InetBitmapSetPixel(bitmap, x, y, (x * 7 + y * 3) * 0x010101u & 0xffffff);
  }
  // Must stay the same formula as in the loop above, since it is what the decoded pixels are
  // compared with.
  const auto smooth = [](int x, int y) { return (x * 7 + y * 3) * 0x010101u & 0xffffff; };
  struct Case {
    std::int32_t format, param;
    std::uint32_t bits;
    double psnr;  // 0: exact
  };
  const Case cases[] = {{VINET_FILE_PNG, 0, 24, 0},  {VINET_FILE_PNG, 1, 24, 0},  {VINET_FILE_PNG, 9, 24, 0},
                        {VINET_FILE_JPEG, 0, 24, 30}, {VINET_FILE_JPEG, 100, 24, 30}, {VINET_FILE_JPEG, 5, 24, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.param));
    plat::HGLOBAL handle = nullptr;
    std::uint32_t size = 0;
    // The fifth argument is 0 in the other saves; a value without meaning here must not stop the
    // save.
    ASSERT_EQ(FileLibSaveToMemory(&handle, bitmap, c.format, c.param, 12345, &size, nullptr), 1);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(plat::GlobalFlags(handle) & 0xff, 0u);
    const auto* p = static_cast<const std::uint8_t*>(plat::GlobalLock(handle));
    const Bytes file(p, p + size);
    plat::GlobalUnlock(handle);
    plat::GlobalFree(handle);
    // The first byte tells the two signatures apart. Load is given no format, so the one in the
    // record below has to come from the content.
    EXPECT_EQ(file[0], c.format == VINET_FILE_PNG ? 0x89 : 0xff);
    VINET_BITMAP decoded;
    const Loaded loaded = Load(file, &decoded);
    ASSERT_EQ(loaded.info, 1);
    ASSERT_EQ(loaded.load, 1);
    EXPECT_EQ(loaded.record.format, c.format);
    EXPECT_EQ(loaded.record.bitsPerPixel, c.bits);
    // The bitmap itself remembers the format it was decoded from; a bitmap that was drawn rather
    // than loaded reports 0, as checked after the loop.
    std::int32_t source = 0;
    EXPECT_EQ(V_InetBitmapGetFormat(&decoded, &source), INET_SUCCESS);
    EXPECT_EQ(source, c.format);
    if (c.psnr == 0) {
      ExpectPixels(decoded, width, height, smooth);
    } else {
      // Psnr walks the decoded image by its own size, so a wrong width has to stop the test before
      // the measurement.
      ASSERT_EQ(decoded.width, width);
      const double psnr = Psnr(decoded, smooth);
      EXPECT_GT(psnr, c.psnr);
    }
  }
  std::int32_t source = -1;
  EXPECT_EQ(V_InetBitmapGetFormat(bitmap, &source), INET_SUCCESS);
  EXPECT_EQ(source, 0);
  VINET_BITMAP empty{};
  EXPECT_EQ(V_InetBitmapGetFormat(&empty, &source), INET_ERR_NO_BITMAP);
  EXPECT_EQ(V_InetBitmapGetFormat(bitmap, nullptr), INET_ERR_INVALID_PARAMETER);

  // Save parameters out of range; a higher JPEG quality is a bigger file.
  const std::int32_t refused[][2] = {{VINET_FILE_JPEG, 101}, {VINET_FILE_JPEG, -1}, {VINET_FILE_PNG, 10},
                                     {VINET_FILE_PNG, -1}};
  for (const auto& r : refused) {
    plat::HGLOBAL handle = nullptr;
    // Starts nonzero so that the check for 0 proves that a refused save clears the size.
    std::uint32_t size = 7;
    EXPECT_EQ(FileLibSaveToMemory(&handle, bitmap, r[0], r[1], 0, &size, nullptr), VINET_FILE_ERR_INVALID_PARAMETER);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(size, 0u);
  }
}

// A JPEG frame holds at most 65500 pixels a side, fewer than a bitmap may have: such a
// bitmap is too large for a JPEG, not a failed allocation; PNG and BMP still take it.
TEST_F(FileLib, JpegRefusesSidesBeyondItsFrameAsTooLarge) {
  // One pixel past the limit in width, then a height beyond it, so that both sides are covered.
  const int sizes[][2] = {{65501, 1}, {1, 65536}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]));
    const VINET_BITMAP* wide = Painted(size[0], size[1]);
    plat::HGLOBAL handle = nullptr;
    std::uint32_t bytes = 7;
    EXPECT_EQ(FileLibSaveToMemory(&handle, wide, VINET_FILE_JPEG, 0, 0, &bytes, nullptr), VINET_FILE_ERR_TOO_LARGE);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(bytes, 0u);
    VINET_BITMAP decoded;
    EXPECT_EQ(Load(Save(wide, VINET_FILE_PNG), &decoded).load, 1);
  }
  VINET_BITMAP decoded;
  // The limit itself is still accepted; together with 65501 above this pins the exact boundary.
  ASSERT_EQ(Load(Save(Painted(65500, 1), VINET_FILE_JPEG), &decoded).load, 1);
  EXPECT_EQ(decoded.width, 65500);
}

TEST_F(FileLib, JpegQualityTradesSizeForFidelity) {
  if (vinet::test::UnderWine()) {
    GTEST_SKIP() << "Wine's JPEG encoder ignores the quality option (it always uses 75)";
  }
  const VINET_BITMAP* photo = Painted(64, 48);
  // In effect the qualities rise: 5, 50, 90, 100. Size and fidelity must therefore both grow
  // strictly from one round to the next, with 0 as the start for the first.
  const std::int32_t qualities[] = {5, 50, 0, 100};  // 0: the default, 90
  std::uint32_t lastSize = 0;
  double lastPsnr = 0;
  for (std::int32_t quality : qualities) {
    SCOPED_TRACE(quality);
    plat::HGLOBAL handle = nullptr;
    std::uint32_t size = 0;
    ASSERT_EQ(FileLibSaveToMemory(&handle, photo, VINET_FILE_JPEG, quality, 0, &size, nullptr), 1);
    const auto* p = static_cast<const std::uint8_t*>(plat::GlobalLock(handle));
    const Bytes file(p, p + size);
    plat::GlobalUnlock(handle);
    plat::GlobalFree(handle);
    VINET_BITMAP decoded;
    ASSERT_EQ(Load(file, &decoded).load, 1);
    const double psnr = Psnr(decoded, Colour);
    EXPECT_GT(size, lastSize);
    EXPECT_GT(psnr, lastPsnr);
    lastSize = size;
    lastPsnr = psnr;
  }
}

// Compressed files that lie about their size or break off: a code, never a crash, and
// a huge declared image refused before it is allocated.
TEST_F(FileLib, BrokenPngAndJpegGetACode) {
  const VINET_BITMAP* bitmap = Painted(40, 30);
  for (std::int32_t format : {VINET_FILE_PNG, VINET_FILE_JPEG}) {
    SCOPED_TRACE(format);
    const Bytes file = Save(bitmap, format);
    // Limits the work to at most 97 positions per file. The added 1 keeps the step above zero for
    // a file shorter than 97 bytes, where the loops would otherwise never advance.
    const std::size_t step = file.size() / 97 + 1;
    // A PNG whose pixels are all there reads without the last data chunk's CRC and
    // the closing IEND chunk.
    const std::size_t whole = format == VINET_FILE_PNG ? file.size() - 16 : file.size();
    for (std::size_t length = 0; length < whole; length += step) {
      VINET_BITMAP decoded;
      const Loaded loaded = Load(Bytes(file.begin(), file.begin() + length), &decoded);
      ASSERT_NE(loaded.load, 1) << length << " of " << file.size();
      // The two bounds only require one of the library's own codes; which one depends on where the
      // cut falls.
      ASSERT_LE(loaded.load, VINET_FILE_ERR_NOT_IMAGE) << length;
      ASSERT_GE(loaded.load, VINET_FILE_ERR_NO_IMAGE) << length;
    }
    // Every byte of the data flipped in turn: decoded or refused, never read astray.
    for (std::size_t at = 8; at < file.size(); at += step) {
      Bytes broken = file;
      broken[at] ^= 0x5a;
      VINET_BITMAP decoded;
      const Loaded loaded = Load(broken, &decoded);
      ASSERT_TRUE(loaded.load == 1 || (loaded.load <= VINET_FILE_ERR_NOT_IMAGE && loaded.load >= VINET_FILE_ERR_NO_IMAGE))
          << at;
    }
  }
  // A PNG header of 60000 x 60000 pixels (IHDR with its CRC), nothing after it.
  Bytes png = Save(Painted(1, 1), VINET_FILE_PNG);
  // Keeps the 8-byte signature and the 25 bytes of the IHDR chunk: length, type, 13 bytes of data
  // and CRC.
  png.resize(33);
  // Width and height are big-endian at offsets 16 and 20; 0x0000ea60 is 60000.
  for (int at : {16, 20}) {
    png[at] = 0;
    png[at + 1] = 0;
    png[at + 2] = 0xea;
    png[at + 3] = 0x60;
  }
  std::uint32_t crc = 0xffffffff;
  // The CRC covers the chunk type and data, bytes 12 to 28. It has to be recomputed, or the header
  // could be refused for a bad checksum before its size is looked at. The inner loop takes one bit
  // at a time: subtracting the low bit from zero gives a mask of all ones when it is set.
  for (int i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  crc ^= 0xffffffff;
  // The checksum is stored with its highest byte first, in bytes 29 to 32.
  for (int k = 0; k < 4; ++k) png[29 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
  // A JPEG whose frame header says 65000 x 65000.
  Bytes jpeg = Save(Painted(8, 8), VINET_FILE_JPEG);
  // Looks for the baseline frame marker ff c0. After it come two bytes of length and one of
  // precision, then height and width, so those are at i + 5 and i + 7. The value 0xfde8 is 65000,
  // and the loop bound keeps i + 8 inside the file.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      jpeg[i + 5] = jpeg[i + 7] = 0xfd;
      jpeg[i + 6] = jpeg[i + 8] = 0xe8;
      break;
    }
  }
  for (const Bytes* huge : {&png, &jpeg}) {
    VINET_BITMAP decoded;
    // Counted after the small images were painted, so only what the refused load leaves behind
    // could change it.
    const long before = kt::OutstandingBlocks();
    kt::FailAllocationsAfter(0);  // an allocation would fail the test with NO_MEMORY
    const Loaded loaded = Load(*huge, &decoded);
    kt::FailAllocationsAfter(-1);
    EXPECT_EQ(loaded.info, VINET_FILE_ERR_TOO_LARGE);
    EXPECT_EQ(loaded.load, VINET_FILE_ERR_TOO_LARGE);
    EXPECT_EQ(kt::OutstandingBlocks(), before);
  }
}

TEST_F(FileLib, EveryPrefixOfAFileIsRefused) {
  std::vector<std::uint32_t> palette(7, 0x808080);
  FileShape rle{4, 2, 8, 40, 1, palette};
  // The bottom row is three literals with a padding byte and a run of one. The top row has only
  // two of its four pixels, so until the end code arrives the image is incomplete and every
  // shorter prefix counts as truncated.
  rle.stream = {0, 3, 1, 2, 3, 0, 1, 1, 0, 0, 2, 2, 0, 1};  // the top row needs the end code
  const Bytes files[] = {Save(Painted(3, 2), VINET_FILE_BMP32),
                         Build({5, 3, 4, 40, 0, palette}, [](int x, int) { return x; }),
                         Build({3, 2, 8, 12, 0, std::vector<std::uint32_t>(256, 7)}, [](int x, int) { return x; }),
                         Build(rle, nullptr)};
  for (const Bytes& file : files) {
    for (std::size_t length = 0; length < file.size(); ++length) {
      VINET_BITMAP bitmap;
      const Loaded loaded = Load(Bytes(file.begin(), file.begin() + length), &bitmap);
      // With fewer than two bytes the signature cannot be recognised; from two bytes on the file
      // is known as a BMP that breaks off.
      const std::int32_t code = length < 2 ? VINET_FILE_ERR_NOT_IMAGE : VINET_FILE_ERR_TRUNCATED;
      ASSERT_EQ(loaded.info, code) << length;
      ASSERT_EQ(loaded.load, code) << length;
    }
  }
}

TEST_F(FileLib, CallsRefuseBadArguments) {
  const Bytes file = Save(Painted(2, 2), VINET_FILE_BMP);
  const auto length = static_cast<std::uint32_t>(file.size());
  FileInfoRecord info{};
  info.size = sizeof(info);
  EXPECT_EQ(FileLibGetInfoFromMemory(nullptr, &info, sizeof(info), length, 0, 0),
            VINET_FILE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FileLibGetInfoFromMemory(file.data(), nullptr, sizeof(info), length, 0, 0),
            VINET_FILE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FileLibGetInfoFromMemory(file.data(), &info, 1000, length, 0, 0),
            VINET_FILE_ERR_INVALID_PARAMETER);
  info.size = 4;
  EXPECT_EQ(FileLibGetInfoFromMemory(file.data(), &info, sizeof(info), length, 0, 0),
            VINET_FILE_ERR_INVALID_PARAMETER);

  VINET_BITMAP bitmap{};
  // Each of these calls departs from a working one in a single argument, so the code can be put
  // down to that argument. The number 164 stands where Load passes the size of VINET_BITMAP.
  EXPECT_EQ(FileLibLoadFromMemory(file.data(), nullptr, 164, 0, 1, length, nullptr, nullptr),
            VINET_FILE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FileLibLoadFromMemory(file.data(), &bitmap, 100, 0, 1, length, nullptr, nullptr),
            VINET_FILE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FileLibLoadFromMemory(file.data(), &bitmap, 164, 0, 2, length, nullptr, nullptr),
            VINET_FILE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FileLibLoadFromMemory(file.data(), &bitmap, 164, 8, 1, length, nullptr, nullptr),
            VINET_FILE_ERR_UNSUPPORTED);
  EXPECT_EQ(FileLibLoadFromMemory(nullptr, &bitmap, 164, 0, 1, length, nullptr, nullptr),
            VINET_FILE_ERR_INVALID_PARAMETER);
  // All arguments are good again, so the call gets as far as allocating, and the failure must be
  // reported as lack of memory with the bitmap still marked empty.
  kt::FailAllocationsAfter(0);
  EXPECT_EQ(FileLibLoadFromMemory(file.data(), &bitmap, 164, 0, 1, length, nullptr, nullptr),
            VINET_FILE_ERR_NO_MEMORY);
  EXPECT_EQ(bitmap.flags, 0u);

  VINET_BITMAP empty{};
  VINET_BITMAP* image = Painted(1, 1);
  // The two flags say whether the output pointers are passed at all; when one is null, the other
  // output must still be cleared.
  struct Case {
    bool handle, size;
    const VINET_BITMAP* bitmap;
    std::int32_t format, code;
  };
  const Case cases[] = {
      {false, true, image, VINET_FILE_BMP, VINET_FILE_ERR_INVALID_PARAMETER},
      {true, false, image, VINET_FILE_BMP, VINET_FILE_ERR_INVALID_PARAMETER},
      {true, true, nullptr, VINET_FILE_BMP, VINET_FILE_ERR_INVALID_PARAMETER},
      {true, true, &empty, VINET_FILE_BMP, VINET_FILE_ERR_NO_IMAGE},
      {true, true, image, 0, VINET_FILE_ERR_INVALID_PARAMETER},
      {true, true, image, 162, VINET_FILE_ERR_INVALID_PARAMETER},
      {true, true, image, 166, VINET_FILE_ERR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    std::uint32_t size = 99;
    // Both outputs start with something other than the cleared value, so the checks below prove
    // that the failing call wrote them.
    plat::HGLOBAL handle = &size;  // anything but null
    EXPECT_EQ(FileLibSaveToMemory(c.handle ? &handle : nullptr, c.bitmap, c.format, 0, 0,
                                  c.size ? &size : nullptr, nullptr),
              c.code);
    if (c.handle) {
      EXPECT_EQ(handle, nullptr);
    }
    if (c.size) {
      EXPECT_EQ(size, 0u);
    }
  }
  EXPECT_EQ(FileLibGetSaveOptions(nullptr, 140), VINET_FILE_ERR_INVALID_PARAMETER);
  EXPECT_EQ(FileLibSetSaveOptions(nullptr), VINET_FILE_ERR_INVALID_PARAMETER);
}

TEST_F(FileLib, SaveOptionsApplyToLaterSavesUnlessGivenPerCall) {
  SaveOptionsRecord options;
  // The filler makes each field checked below differ from its expected value unless the call has
  // written it.
  std::memset(&options, 0xee, sizeof(options));
  ASSERT_EQ(FileLibGetSaveOptions(&options, sizeof(options)), 1);
  EXPECT_EQ(options.size, 140u);
  EXPECT_EQ(options.headerVersion, 0u);
  EXPECT_EQ(options.xPelsPerMeter, 2835);
  EXPECT_EQ(options.reserved2[28], 0u);

  // What the sender does for formats 163 to 165, and a resolution of its own.
  options.size = 0;
  options.headerVersion = 3;
  options.xPelsPerMeter = 3780;
  options.yPelsPerMeter = 1000;
  ASSERT_EQ(FileLibSetSaveOptions(&options), 1);
  SaveOptionsRecord now{};
  FileLibGetSaveOptions(&now, sizeof(now));
  EXPECT_EQ(now.size, 140u);
  EXPECT_EQ(now.headerVersion, 3u);

  VINET_BITMAP* bitmap = Painted(3, 3);
  const Bytes file = Save(bitmap, VINET_FILE_BMP32_V3);
  EXPECT_EQ(Get32(file, 14), 40u);  // the Windows 3 header
  EXPECT_EQ(Get32(file, 38), 3780u);
  EXPECT_EQ(Get32(file, 42), 1000u);
  // Options given with a call apply to that save alone: the next save without them must show 3780
  // again.
  SaveOptionsRecord own = now;
  own.xPelsPerMeter = 1;
  EXPECT_EQ(Get32(Save(bitmap, VINET_FILE_BMP, &own), 38), 1u);
  EXPECT_EQ(Get32(Save(bitmap, VINET_FILE_BMP), 38), 3780u);

  // A shorter record gets only the bytes it has room for.
  std::uint32_t head[2] = {0, 0xabcd};
  // With room for 4 bytes only the size field may be written. The second element stands guard
  // right behind it and must keep its value.
  FileLibGetSaveOptions(reinterpret_cast<SaveOptionsRecord*>(head), 4);
  EXPECT_EQ(head[0], 140u);
  EXPECT_EQ(head[1], 0xabcdu);
}

TEST_F(FileLib, SaveOptionsChangeWholeUnderConcurrentUse) {
  SaveOptionsRecord a{}, b{};
  // Within each record the two resolutions are equal, so a reader that sees 1 beside 2 has caught
  // a mixture of both records.
  a.xPelsPerMeter = a.yPelsPerMeter = 1;
  b.xPelsPerMeter = b.yPelsPerMeter = 2;
  std::atomic<bool> torn{false};
  auto writer = [&](const SaveOptionsRecord& mine) {
    for (int i = 0; i < 2000; ++i) {
      FileLibSetSaveOptions(&mine);
      SaveOptionsRecord seen{};
      FileLibGetSaveOptions(&seen, sizeof(seen));
      // The record seen may be the other thread's, so it is not compared with `mine`, only with
      // itself. The flag is atomic because both threads may set it.
      if (seen.xPelsPerMeter != seen.yPelsPerMeter) torn = true;
    }
  };
  std::thread one(writer, std::cref(a));
  std::thread two(writer, std::cref(b));
  // Both threads use the flag and the records of this frame, so they must have ended before the
  // flag is read and the frame goes away.
  one.join();
  two.join();
  EXPECT_FALSE(torn);
}

// The application's file calls, in a folder of the test's own.
class BitmapFile : public FileLib {
 protected:
  void SetUp() override {
    FileLib::SetUp();
    std::random_device random;
    // The random number and the test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("vinet-toolkit-" + std::to_string(random()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    // The form with an error code does not throw, so a folder that cannot be removed does not keep
    // the base class from freeing the bitmaps and checking for leaks.
    std::filesystem::remove_all(dir_, ignored);
    FileLib::TearDown();
  }
  // The API's UTF-16 unit: wchar_t on Windows, char16_t elsewhere.
  using PathText = std::basic_string<VINET_WCHAR>;
  PathText Path(const char* name) const {
    // Goes through UTF-16 and copies unit by unit, which suits either type the API may use for its
    // characters.
    const std::u16string units = (dir_ / name).u16string();
    return PathText(units.begin(), units.end());
  }
  static Bytes ReadAll(const PathText& path) {
    // Binary mode keeps line ending bytes unchanged on Windows. A file that cannot be opened
    // yields an empty result, which then fails the comparison with the expected bytes.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::path dir_;
};

TEST_F(BitmapFile, SavedFileIsTheEncodedImageAndLoadsBack) {
  const VINET_BITMAP* bitmap = Painted(7, 5);
  // All formats go to the same path, so each save must replace the earlier file completely: the
  // top-down file has 174 bytes and follows one of 194. The PNG is also saved under the .bmp name
  // and must still load, by its content.
  const PathText path = Path("picture.bmp");
  const std::int32_t formats[] = {VINET_FILE_BMP, VINET_FILE_BMP32, VINET_FILE_BMP_TOPDOWN, VINET_FILE_PNG};
  for (std::int32_t format : formats) {
    SCOPED_TRACE(format);
    ASSERT_EQ(V_InetBitmapSaveFile(bitmap, path.c_str(), format), INET_SUCCESS);
    EXPECT_EQ(ReadAll(path), Save(bitmap, format));
    VINET_BITMAP loaded;
    ASSERT_EQ(V_InetBitmapLoadFile(&loaded, path.c_str()), INET_SUCCESS);
    ExpectPixels(loaded, 7, 5, Colour);
    // This image did not come through Load, so TearDown does not know it and it must be freed
    // here.
    V_InetBitmapFree(&loaded);
  }
}

TEST_F(BitmapFile, LoadSurvivesEveryAllocationFailure) {
  const PathText path = Path("picture.bmp");
  ASSERT_EQ(V_InetBitmapSaveFile(Painted(300, 300), path.c_str(), VINET_FILE_BMP), INET_SUCCESS);
  // Each round lets one more allocation succeed before the failure, so each allocation on the way
  // to a loaded image fails once. The round in which the load succeeds ends the loop, and the
  // limit stops it if that never happens.
  for (int successes = 0;; ++successes) {
    ASSERT_LT(successes, 100);
    kt::FailAllocationsAfter(successes);
    VINET_BITMAP loaded{};
    const std::int32_t result = V_InetBitmapLoadFile(&loaded, path.c_str());
    // Failures are switched off before anything else is checked, so they can only hit the load
    // itself.
    kt::FailAllocationsAfter(-1);
    if (result == INET_SUCCESS) {
      ExpectPixels(loaded, 300, 300, Colour);
      V_InetBitmapFree(&loaded);
      break;
    }
    ASSERT_EQ(result, INET_ERR_NO_MEMORY) << successes;
    EXPECT_EQ(loaded.flags, 0u);
    EXPECT_EQ(kt::OutstandingBlocks(), blocks_ + 1) << successes;  // only Painted's image
  }
}

TEST_F(BitmapFile, FileErrorsMapToResultCodes) {
  {
    // The inner block closes the stream, so the text is on disk before the load below reads it.
    std::ofstream text(dir_ / "notes.bmp", std::ios::binary);
    text << "not a picture";
  }
  const VINET_BITMAP* image = Painted(2, 2);
  VINET_BITMAP empty{};
  VINET_BITMAP loaded{};
  const PathText missing = Path("missing.bmp"), notes = Path("notes.bmp"),
                 nowhere = Path("no-such-folder/out.bmp"), out = Path("out.bmp");
  EXPECT_EQ(V_InetBitmapLoadFile(&loaded, missing.c_str()), INET_ERR_FILE_OPEN);
  EXPECT_EQ(V_InetBitmapLoadFile(&loaded, notes.c_str()), INET_ERR_INVALID_DATA);
  EXPECT_EQ(V_InetBitmapLoadFile(&loaded, nullptr), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetBitmapLoadFile(nullptr, notes.c_str()), INET_ERR_INVALID_PARAMETER);
  // The same bitmap went through all the failed loads, so this one check covers each of them: none
  // may leave it marked as holding an image.
  EXPECT_EQ(loaded.flags, 0u);
  EXPECT_EQ(V_InetBitmapSaveFile(image, nowhere.c_str(), VINET_FILE_BMP), INET_ERR_FILE_WRITE);
  EXPECT_EQ(V_InetBitmapSaveFile(image, out.c_str(), 7), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetBitmapSaveFileEx(image, out.c_str(), VINET_FILE_JPEG, 101, 0), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetBitmapSaveFile(&empty, out.c_str(), VINET_FILE_BMP), INET_ERR_NO_BITMAP);
  EXPECT_EQ(V_InetBitmapSaveFile(image, nullptr, VINET_FILE_BMP), INET_ERR_INVALID_PARAMETER);
  // Three refused saves named this path: an unknown format, a quality out of range and an empty
  // bitmap. None of them may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bmp"));
}

}  // namespace
}  // namespace vinet::filelib
