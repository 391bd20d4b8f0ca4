// The image file library: the bytes it writes, files other writers make, hostile and
// truncated input, save options, and the application's BMP file calls.
#include "toolkit/filelib.h"

#include <gtest/gtest.h>

#include <atomic>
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

#include "toolkit/kernel.h"

namespace vinet::filelib {
namespace {

namespace plat = vinet::plat;
namespace kt = vinet::kernel::testing;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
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
  return ((x * 37u & 0xffu) << 16) | ((y * 59u & 0xffu) << 8) | ((x + y + 0x33u) & 0xffu);
}

// Every test starts from the default save options and leaves them so, and checks that
// it leaves no kernel block behind.
class FileLib : public ::testing::Test {
 protected:
  void SetUp() override {
    FileLibGetSaveOptions(&saved_, sizeof(saved_));
    blocks_ = kt::OutstandingBlocks();
  }
  void TearDown() override {
    kt::FailAllocationsAfter(-1);
    FileLibSetSaveOptions(&saved_);
    for (auto& b : bitmaps_) V_InetBitmapFree(b.get());
    EXPECT_EQ(kt::OutstandingBlocks(), blocks_);
  }

  // A bitmap whose pixel (x, y) is Colour(x, y), freed at the end of the test.
  VINET_BITMAP* Painted(int width, int height) {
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
    if (handle == nullptr) return {};
    EXPECT_EQ(plat::GlobalFlags(handle) & 0xff, 0u);
    EXPECT_GE(plat::GlobalSize(handle), size);
    const auto* p = static_cast<const std::uint8_t*>(plat::GlobalLock(handle));
    Bytes file(p, p + size);
    plat::GlobalUnlock(handle);
    EXPECT_EQ(plat::GlobalFree(handle), nullptr);
    return file;
  }

  struct Loaded {
    std::int32_t info;  // result of FileLibGetInfoFromMemory
    std::int32_t load;  // result of FileLibLoadFromMemory
    FileInfoRecord record;
  };
  // Describes and decodes `file` from a heap copy of exactly its length, so that the
  // sanitizer catches any read past the end. `bitmap` gets the image on success.
  Loaded Load(const Bytes& file, VINET_BITMAP* bitmap) {
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[file.size()]);
    if (!file.empty()) std::memcpy(exact.get(), file.data(), file.size());
    const auto length = static_cast<std::uint32_t>(file.size());
    Loaded out{};
    out.record.size = sizeof(FileInfoRecord);
    out.info = FileLibGetInfoFromMemory(exact.get(), &out.record, sizeof(FileInfoRecord), length, 0, 0);
    out.load = FileLibLoadFromMemory(exact.get(), bitmap, sizeof(VINET_BITMAP), 0, 1, length, nullptr,
                                     &out.record);
    if (out.load == 1) bitmaps_.emplace_back(std::make_unique<VINET_BITMAP>(*bitmap));
    return out;
  }

  // The pixels of `bitmap` as Expected(x, y) says.
  static void ExpectPixels(const VINET_BITMAP& bitmap, int width, int height,
                           const std::function<std::uint32_t(int, int)>& expected) {
    ASSERT_EQ(bitmap.width, width);
    ASSERT_EQ(bitmap.height, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint32_t colour = 0xdeadbeef;
        ASSERT_EQ(V_InetBitmapGetPixel(&bitmap, x, y, &colour), INET_SUCCESS);
        ASSERT_EQ(colour, expected(x, y)) << "pixel " << x << "," << y;
      }
    }
  }

  SaveOptionsRecord saved_{};
  long blocks_ = 0;
  std::vector<std::unique_ptr<VINET_BITMAP>> bitmaps_;  // freed by TearDown
};

TEST_F(FileLib, TwoByTwoIsTheStandardBmpFile) {
  VINET_BITMAP* bitmap = Painted(2, 2);
  V_InetBitmapSetPixel(bitmap, 0, 0, 0xff0000);  // top row: red, green
  V_InetBitmapSetPixel(bitmap, 1, 0, 0x00ff00);
  V_InetBitmapSetPixel(bitmap, 0, 1, 0x0000ff);  // bottom row: blue, white
  V_InetBitmapSetPixel(bitmap, 1, 1, 0xffffff);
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
    const std::uint32_t row = c.bits == 24 ? 16 : 20;
    ASSERT_EQ(file.size(), 54u + row * height);
    EXPECT_EQ(Get32(file, 2), file.size());
    EXPECT_EQ(file[28], c.bits);
    EXPECT_EQ(static_cast<std::int32_t>(Get32(file, 22)), c.topDown ? -height : height);
    EXPECT_EQ(Get32(file, 34), row * height);
    // The first row in the file: the bottom image row, or the top one for top-down.
    const std::uint32_t first = Colour(0, c.topDown ? 0 : height - 1);
    EXPECT_EQ(Get32(file, 54) & 0xffffff, first);
    if (c.bits == 32) {
      EXPECT_EQ(file[57], 0);
    } else {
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
    EXPECT_EQ(loaded.record.imageEnd, file.size());
    ExpectPixels(decoded, width, height, Colour);
  }
}

// A BMP file as other writers make them. `value(x, y)` is a palette index for paletted
// files, else a colour; rows go out bottom-up unless the height is negative.
struct FileShape {
  std::int32_t width;
  std::int32_t height;
  std::uint16_t bits;
  std::uint32_t headerSize = 40;
  std::uint32_t compression = 0;
  std::vector<std::uint32_t> palette = {};  // colours; clrUsed is its length
  std::uint32_t gap = 0;                   // bytes between the tables and the pixels
};
Bytes Build(const FileShape& s, const std::function<std::uint32_t(int, int)>& value) {
  const int height = s.height < 0 ? -s.height : s.height;
  const std::uint32_t masks = s.compression == 3 && s.headerSize == 40 ? 12 : 0;
  const std::uint32_t offset =
      14 + s.headerSize + masks + 4 * static_cast<std::uint32_t>(s.palette.size()) + s.gap;
  const std::uint32_t stride = (s.width * s.bits + 31) / 32 * 4;
  Bytes b(offset + stride * height, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<std::uint32_t>(b.size()));
  Put32(b, 10, offset);
  Put32(b, 14, s.headerSize);
  Put32(b, 18, static_cast<std::uint32_t>(s.width));
  Put32(b, 22, static_cast<std::uint32_t>(s.height));
  Put16(b, 26, 1);
  Put16(b, 28, s.bits);
  Put32(b, 30, s.compression);
  Put32(b, 46, static_cast<std::uint32_t>(s.palette.size()));
  if (s.compression == 3) {
    Put32(b, 54, 0x00ff0000);
    Put32(b, 58, 0x0000ff00);
    Put32(b, 62, 0x000000ff);
  }
  for (std::size_t i = 0; i < s.palette.size(); ++i) Put32(b, 14 + s.headerSize + 4 * i, s.palette[i]);
  for (int r = 0; r < height; ++r) {
    const int y = s.height < 0 ? r : height - 1 - r;
    std::uint8_t* row = b.data() + offset + r * stride;
    for (int x = 0; x < s.width; ++x) {
      const std::uint32_t v = value(x, y);
      if (s.bits >= 24) {
        for (int k = 0; k < s.bits / 8; ++k) row[x * (s.bits / 8) + k] = static_cast<std::uint8_t>(v >> (8 * k));
      } else {
        const int bit = x * s.bits;
        row[bit / 8] |= static_cast<std::uint8_t>(v << (8 - s.bits - bit % 8));
      }
    }
  }
  return b;
}

TEST_F(FileLib, ReadsTheKindsOtherWritersMake) {
  const std::vector<std::uint32_t> four = {0x000000, 0xff0000, 0x00ff00, 0x123456};
  const std::vector<std::uint32_t> two = {0xffffff, 0x0000ff};
  const std::vector<std::uint32_t> sixteen = [] {
    std::vector<std::uint32_t> p;
    for (std::uint32_t i = 0; i < 16; ++i) p.push_back(i * 0x0f0f0f);
    return p;
  }();
  struct Case {
    const char* name;
    FileShape shape;
    std::function<std::uint32_t(int, int)> value;
    std::function<std::uint32_t(int, int)> colour;
  };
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
      {"32-bit bitfields, V5 header, top-down", {4, -3, 32, 124, 3},
       [](int x, int y) { return 0xff000000u | Colour(x, y); }, Colour},
      {"32-bit bitfields after a 40-byte header", {2, 2, 32, 40, 3},
       [](int x, int y) { return Colour(x, y); }, Colour},
      {"24-bit, V4 header, gap before the pixels", {3, 4, 24, 108, 0, {}, 10},
       [](int x, int y) { return Colour(x, y); }, Colour},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VINET_BITMAP decoded;
    const Loaded loaded = Load(Build(c.shape, c.value), &decoded);
    ASSERT_EQ(loaded.info, 1);
    ASSERT_EQ(loaded.load, 1);
    EXPECT_EQ(loaded.record.bitsPerPixel, c.shape.bits);
    EXPECT_EQ(loaded.record.paletteColors, c.shape.palette.size());
    ExpectPixels(decoded, c.shape.width, c.shape.height < 0 ? -c.shape.height : c.shape.height, c.colour);
  }
}

TEST_F(FileLib, HostileAndBrokenFilesGetTheirCode) {
  const Bytes rgb = Build({4, 4, 24}, [](int x, int y) { return Colour(x, y); });  // 102 bytes
  std::vector<std::uint32_t> grey(256);
  for (std::uint32_t i = 0; i < 256; ++i) grey[i] = i * 0x010101;
  const Bytes paletted = Build({4, 4, 8, 40, 0, grey}, [](int x, int y) { return x + y; });
  const auto set32 = [](std::size_t at, std::uint32_t v) { return [=](Bytes& b) { Put32(b, at, v); }; };
  const auto set16 = [](std::size_t at, std::uint32_t v) { return [=](Bytes& b) { Put16(b, at, v); }; };
  const auto cut = [](std::size_t length) { return [=](Bytes& b) { b.resize(length); }; };
  struct Case {
    const char* name;
    const Bytes* base;
    std::function<void(Bytes&)> change;
    std::int32_t code;
  };
  const Case cases[] = {
      {"empty", &rgb, cut(0), VINET_FILE_ERR_NOT_IMAGE},
      {"signature only", &rgb, cut(2), VINET_FILE_ERR_TRUNCATED},
      {"not BM", &rgb, [](Bytes& b) { b[1] = 'A'; }, VINET_FILE_ERR_NOT_IMAGE},
      {"info header size 0", &rgb, set32(14, 0), VINET_FILE_ERR_NOT_IMAGE},
      {"OS/2 core header", &rgb, set32(14, 12), VINET_FILE_ERR_UNSUPPORTED},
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
      {"16 bits", &rgb, set16(28, 16), VINET_FILE_ERR_UNSUPPORTED},
      {"0 bits", &rgb, set16(28, 0), VINET_FILE_ERR_UNSUPPORTED},
      {"64 bits", &rgb, set16(28, 64), VINET_FILE_ERR_UNSUPPORTED},
      {"RLE8", &rgb, set32(30, 1), VINET_FILE_ERR_UNSUPPORTED},
      {"bitfields at 24 bits", &rgb, set32(30, 3), VINET_FILE_ERR_UNSUPPORTED},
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
    std::memset(&untouched, 0x5a, sizeof(untouched));
    VINET_BITMAP bitmap = untouched;
    const Loaded loaded = Load(file, &bitmap);
    EXPECT_EQ(loaded.info, c.code);
    EXPECT_EQ(loaded.load, c.code);
    EXPECT_EQ(std::memcmp(&bitmap, &untouched, sizeof(bitmap)), 0);
  }
  // Sanity of the bases: both decode.
  for (const Bytes* base : {&rgb, &paletted}) {
    VINET_BITMAP bitmap;
    EXPECT_EQ(Load(*base, &bitmap).load, 1);
  }
}

TEST_F(FileLib, EveryPrefixOfAFileIsRefused) {
  std::vector<std::uint32_t> palette(7, 0x808080);
  const Bytes files[] = {Save(Painted(3, 2), VINET_FILE_BMP32),
                         Build({5, 3, 4, 40, 0, palette}, [](int x, int) { return x; })};
  for (const Bytes& file : files) {
    for (std::size_t length = 0; length < file.size(); ++length) {
      VINET_BITMAP bitmap;
      const Loaded loaded = Load(Bytes(file.begin(), file.begin() + length), &bitmap);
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
  kt::FailAllocationsAfter(0);
  EXPECT_EQ(FileLibLoadFromMemory(file.data(), &bitmap, 164, 0, 1, length, nullptr, nullptr),
            VINET_FILE_ERR_NO_MEMORY);
  EXPECT_EQ(bitmap.flags, 0u);

  VINET_BITMAP empty{};
  VINET_BITMAP* image = Painted(1, 1);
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
  SaveOptionsRecord own = now;
  own.xPelsPerMeter = 1;
  EXPECT_EQ(Get32(Save(bitmap, VINET_FILE_BMP, &own), 38), 1u);
  EXPECT_EQ(Get32(Save(bitmap, VINET_FILE_BMP), 38), 3780u);

  // A shorter record gets only the bytes it has room for.
  std::uint32_t head[2] = {0, 0xabcd};
  FileLibGetSaveOptions(reinterpret_cast<SaveOptionsRecord*>(head), 4);
  EXPECT_EQ(head[0], 140u);
  EXPECT_EQ(head[1], 0xabcdu);
}

TEST_F(FileLib, SaveOptionsChangeWholeUnderConcurrentUse) {
  SaveOptionsRecord a{}, b{};
  a.xPelsPerMeter = a.yPelsPerMeter = 1;
  b.xPelsPerMeter = b.yPelsPerMeter = 2;
  std::atomic<bool> torn{false};
  auto writer = [&](const SaveOptionsRecord& mine) {
    for (int i = 0; i < 2000; ++i) {
      FileLibSetSaveOptions(&mine);
      SaveOptionsRecord seen{};
      FileLibGetSaveOptions(&seen, sizeof(seen));
      if (seen.xPelsPerMeter != seen.yPelsPerMeter) torn = true;
    }
  };
  std::thread one(writer, std::cref(a));
  std::thread two(writer, std::cref(b));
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
    dir_ = std::filesystem::temp_directory_path() /
           ("vinet-toolkit-" + std::to_string(random()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    FileLib::TearDown();
  }
  // The API's UTF-16 unit: wchar_t on Windows, char16_t elsewhere.
  using PathText = std::basic_string<VINET_WCHAR>;
  PathText Path(const char* name) const {
    const std::u16string units = (dir_ / name).u16string();
    return PathText(units.begin(), units.end());
  }
  static Bytes ReadAll(const PathText& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::path dir_;
};

TEST_F(BitmapFile, SavedFileIsTheEncodedImageAndLoadsBack) {
  const VINET_BITMAP* bitmap = Painted(7, 5);
  const PathText path = Path("picture.bmp");
  const std::int32_t formats[] = {VINET_FILE_BMP, VINET_FILE_BMP32, VINET_FILE_BMP_TOPDOWN};
  for (std::int32_t format : formats) {
    SCOPED_TRACE(format);
    ASSERT_EQ(V_InetBitmapSaveFile(bitmap, path.c_str(), format), INET_SUCCESS);
    EXPECT_EQ(ReadAll(path), Save(bitmap, format));
    VINET_BITMAP loaded;
    ASSERT_EQ(V_InetBitmapLoadFile(&loaded, path.c_str()), INET_SUCCESS);
    ExpectPixels(loaded, 7, 5, Colour);
    V_InetBitmapFree(&loaded);
  }
}

TEST_F(BitmapFile, LoadSurvivesEveryAllocationFailure) {
  const PathText path = Path("picture.bmp");
  ASSERT_EQ(V_InetBitmapSaveFile(Painted(300, 300), path.c_str(), VINET_FILE_BMP), INET_SUCCESS);
  for (int successes = 0;; ++successes) {
    ASSERT_LT(successes, 100);
    kt::FailAllocationsAfter(successes);
    VINET_BITMAP loaded{};
    const std::int32_t result = V_InetBitmapLoadFile(&loaded, path.c_str());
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
  EXPECT_EQ(loaded.flags, 0u);
  EXPECT_EQ(V_InetBitmapSaveFile(image, nowhere.c_str(), VINET_FILE_BMP), INET_ERR_FILE_WRITE);
  EXPECT_EQ(V_InetBitmapSaveFile(image, out.c_str(), 7), INET_ERR_INVALID_PARAMETER);
  EXPECT_EQ(V_InetBitmapSaveFile(&empty, out.c_str(), VINET_FILE_BMP), INET_ERR_NO_BITMAP);
  EXPECT_EQ(V_InetBitmapSaveFile(image, nullptr, VINET_FILE_BMP), INET_ERR_INVALID_PARAMETER);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.bmp"));
}

}  // namespace
}  // namespace vinet::filelib
