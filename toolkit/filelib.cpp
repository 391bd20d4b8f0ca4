// The image file library: format detection by content, the BMP writer (24- and 32-bit,
// BI_RGB, 40-byte header), PNG and JPEG through the platform's codecs, and the
// process-wide save options. The BMP reader lives in bmp_reader.cpp.
//
// Every decode first reads only the header, checks the declared size against the
// bitmap limits, and only then allocates the image: a small file that declares a huge
// image is refused before any memory is taken.
#include "toolkit/filelib.h"

#include <cstring>
#include <mutex>

#include "platform/image_codecs.h"
#include "platform/little_endian.h"
#include "toolkit/bitmap.h"
#include "toolkit/bmp_reader.h"
#include "toolkit/kernel.h"

namespace vinet::filelib {
namespace {

namespace codecs = plat::codecs;

// The two headers make up the first 54 bytes of a written BMP; that sum is both the pixel data
// offset stored in the file and the part EncodeBmp clears first.
constexpr std::uint32_t kFileHeaderBytes = 14;
constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kBiRgb = 0;
constexpr std::int32_t kDefaultPelsPerMeter = 2835;  // 72 dpi
// zlib's own default: most of the gain of level 9 at a fraction of its time.
constexpr std::int32_t kDefaultPngLevel = 6;
constexpr std::int32_t kDefaultJpegQuality = VINET_JPEG_DEFAULT_QUALITY;
// The longest side a JPEG frame may have (the codecs refuse more); a bitmap may be longer.
constexpr std::int32_t kMaxJpegSide = 65500;

// Fields not set here stay 0 through the value-initialisation, headerVersion and the reserved
// words among them.
constexpr SaveOptionsRecord DefaultOptions() {
  SaveOptionsRecord options{};
  options.size = sizeof(SaveOptionsRecord);
  options.xPelsPerMeter = kDefaultPelsPerMeter;
  options.yPelsPerMeter = kDefaultPelsPerMeter;
  return options;
}

// Guards g_options. It is held just long enough to copy the record in or out, so no encoding runs
// under it.
std::mutex g_optionsLock;
// Constant-initialised, so a save during another file's static initialisation sees it.
SaveOptionsRecord g_options = DefaultOptions();

// Returns a copy, so the two resolutions a save uses come from the same FileLibSetSaveOptions call
// even when another thread sets new ones meanwhile.
SaveOptionsRecord CurrentOptions() {
  std::lock_guard<std::mutex> hold(g_optionsLock);
  return g_options;
}

// What the first bytes say the file is. Anything else goes to the BMP reader, which
// gives it the "not an image" code.
std::int32_t Detect(const std::uint8_t* d, std::uint32_t n) {
  static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Null and the length are tested before any byte is read, so a 2-byte buffer fails both
  // signature tests and comes out as BMP.
  if (d != nullptr && n >= 8 && std::memcmp(d, kPng, 8) == 0) return VINET_FILE_PNG;
  if (d != nullptr && n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return VINET_FILE_JPEG;
  return VINET_FILE_BMP;
}

// Any code other than PNG maps to JPEG, so callers must have ruled out BMP and unknown formats
// first.
codecs::Format CodecOf(std::int32_t format) {
  return format == VINET_FILE_PNG ? codecs::Format::kPng : codecs::Format::kJpeg;
}

// A file's header, read and checked against the bitmap limits.
struct Described {
  // Says which of the two members below Describe has filled; the other is left unwritten, which is
  // why width() and height() choose by it.
  std::int32_t format;
  bmp::Header bmp;              // format BMP
  codecs::Dimensions compressed;  // PNG, JPEG
  std::int32_t width() const { return format == VINET_FILE_BMP ? bmp.width : compressed.width; }
  std::int32_t height() const { return format == VINET_FILE_BMP ? bmp.height : compressed.height; }
};

// Gives 1 or a failure code, and *out may be used only after 1. For a BMP the answer is
// bmp::Parse's own; for PNG and JPEG the size limit is applied here, once the codec has read the
// dimensions.
std::int32_t Describe(const std::uint8_t* d, std::uint32_t n, Described* out) {
  out->format = Detect(d, n);
  if (out->format == VINET_FILE_BMP) return bmp::Parse(d, n, &out->bmp);
  const std::int32_t r = codecs::ReadDimensions(CodecOf(out->format), d, n, &out->compressed);
  if (r != 1) return r;
  const codecs::Dimensions& c = out->compressed;
  return kernel::SizeAllowed(c.width, c.height) ? 1 : VINET_FILE_ERR_TOO_LARGE;
}

// The BMP of a format, or false for the compressed ones and unknown codes.
bool BmpDepth(std::int32_t format, std::uint32_t* bits, bool* topDown) {
  switch (format) {
    case VINET_FILE_BMP:
    case VINET_FILE_BMP_V3:
      *bits = 24;
      *topDown = false;
      return true;
    case VINET_FILE_BMP32:
    case VINET_FILE_BMP32_V3:
      *bits = 32;
      *topDown = false;
      return true;
    case VINET_FILE_BMP_TOPDOWN:
      *bits = 24;
      *topDown = true;
      return true;
    // The outputs keep what the caller put in them; EncodeFile reads them only on its BMP path.
    default:
      return false;
  }
}

// `size` must be exactly 54 plus the row length times the height, as EncodeFile computes it,
// because the row length is worked back from it. `out` must hold that many bytes.
void EncodeBmp(const kernel::Image& image, std::uint32_t bits, bool topDown, const SaveOptionsRecord& options,
               std::uint32_t size, std::uint8_t* out) {
  const std::uint32_t dataOffset = kFileHeaderBytes + kInfoHeaderBytes;
  const std::uint32_t imageBytes = size - dataOffset;
  // The destination may hold anything. Clearing it gives 0 to the fields that are not written
  // below: bytes 6 to 9 and 46 to 53.
  std::memset(out, 0, dataOffset);
  out[0] = 'B';
  out[1] = 'M';
  Write32(out + 2, size);
  Write32(out + 10, dataOffset);
  Write32(out + 14, kInfoHeaderBytes);
  Write32(out + 18, std::uint32_t(image.width));
  // A negative height marks a file that stores its top row first: a height of 2 is written as
  // 0xFFFFFFFE.
  Write32(out + 22, topDown ? std::uint32_t(-image.height) : std::uint32_t(image.height));
  Write16(out + 26, 1);
  Write16(out + 28, bits);
  Write32(out + 30, kBiRgb);
  Write32(out + 34, imageBytes);
  Write32(out + 38, std::uint32_t(options.xPelsPerMeter));
  Write32(out + 42, std::uint32_t(options.yPelsPerMeter));

  // Needs a height of at least 1. For a 24-bit image 3 wide and 2 high, size is 78, so imageBytes
  // is 24 and rowBytes 12, of which 9 are pixels and 3 padding.
  const std::uint32_t rowBytes = imageBytes / std::uint32_t(image.height);
  const std::size_t pixelBytes = std::size_t(image.width) * 3;
  std::uint8_t* dst = out + dataOffset;
  for (std::int32_t row = 0; row < image.height; ++row, dst += rowBytes) {
    // Rows in memory run from the bottom up, the usual order of a BMP, so they are copied in
    // sequence. A top-down file starts from the other end: with height 4, file row 0 is storage
    // row 3.
    const std::int32_t storageRow = topDown ? image.height - 1 - row : row;
    const std::uint8_t* src = image.pixels + std::size_t(storageRow) * image.stride;
    if (bits == 24) {
      std::memcpy(dst, src, pixelBytes);
      // The padding is written too, so that no leftover contents of the destination end up in the
      // file.
      std::memset(dst + pixelBytes, 0, rowBytes - pixelBytes);
    } else {
      // Widens each 3-byte pixel to 4 with a zero last byte: pixel 2 moves from source bytes 6-8
      // to file bytes 8-10, and byte 11 is 0. Such rows need no padding.
      for (std::int32_t x = 0; x < image.width; ++x) {
        std::memcpy(dst + 4 * x, src + 3 * x, 3);
        dst[4 * x + 3] = 0;
      }
    }
  }
}

// Copies the codec's output into the destination's memory.
struct CopyOut {
  // Borrowed from EncodeFile's caller, not owned.
  FileMemory* memory;
  std::uint32_t size = 0;
  // A static function, since the sink carries a plain function and a context pointer; the context
  // must be the CopyOut itself. `size` is set after the copy, so a failed allocation leaves it 0.
  static bool Take(void* context, const std::uint8_t* data, std::uint32_t size) {
    auto* self = static_cast<CopyOut*>(context);
    std::uint8_t* out = self->memory->Allocate(size);
    if (out == nullptr) return false;
    std::memcpy(out, data, size);
    self->size = size;
    return true;
  }
};

// A movable global block, locked while it is written.
class GlobalMemory : public FileMemory {
 public:
  // Frees the block of a save that failed after Allocate. After Release the handle is null and
  // nothing is freed.
  ~GlobalMemory() override {
    if (handle_ != nullptr) plat::GlobalFree(handle_);
  }
  // For one call per object, as FileMemory lays down: a second call would overwrite the handle of
  // the first block.
  std::uint8_t* Allocate(std::uint32_t size) override {
    handle_ = plat::GlobalAlloc(plat::GHND, size);
    if (handle_ == nullptr) return nullptr;
    void* address = plat::GlobalLock(handle_);
    if (address == nullptr) {
      // The handle is cleared along with the block, or the destructor would free it a second time.
      plat::GlobalFree(handle_);
      handle_ = nullptr;
    }
    return static_cast<std::uint8_t*>(address);
  }
  // The unlocked block, now the caller's.
  plat::HGLOBAL Release() {
    // Balances the lock taken in Allocate, so call this only after Allocate has succeeded.
    // Clearing handle_ is what passes ownership on.
    plat::GlobalUnlock(handle_);
    plat::HGLOBAL handle = handle_;
    handle_ = nullptr;
    return handle;
  }

 private:
  plat::HGLOBAL handle_ = nullptr;
};

}  // namespace

std::int32_t FileLibGetSaveOptions(SaveOptionsRecord* record, std::uint32_t size) {
  if (record == nullptr) return VINET_FILE_ERR_INVALID_PARAMETER;
  const SaveOptionsRecord current = CurrentOptions();
  // Copies the smaller of the two sizes: with `size` 20 the caller gets the fields up to and
  // including xPelsPerMeter, and the bytes after them are not touched.
  std::memcpy(record, &current, size < sizeof(current) ? size : sizeof(current));
  return 1;
}

std::int32_t FileLibSetSaveOptions(const SaveOptionsRecord* record) {
  if (record == nullptr) return VINET_FILE_ERR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(g_optionsLock);
  g_options = *record;
  // The caller's size field is not checked, so it is replaced; a later FileLibGetSaveOptions then
  // reports 140 whatever was passed in.
  g_options.size = sizeof(SaveOptionsRecord);
  return 1;
}

// Checks the arguments, then the bitmap, and then takes one of two paths. A compressed file's size
// is known only after encoding, so CopyOut allocates when the codec delivers; a BMP's size is
// computed beforehand, and the file is written straight into the destination.
std::int32_t EncodeFile(const VINET_BITMAP* bitmap, std::int32_t format, std::int32_t saveParam1,
                        const SaveOptionsRecord* options, FileMemory* memory, std::uint32_t* sizeOut) {
  std::uint32_t bits = 0;
  bool topDown = false;
  const bool isBmp = BmpDepth(format, &bits, &topDown);
  std::int32_t level = saveParam1;
  if (format == VINET_FILE_PNG) {
    // 0 is replaced before the range test, so it passes as level 6, while -1 and 10 are refused.
    if (level == 0) level = kDefaultPngLevel;
    if (level < 1 || level > 9) return VINET_FILE_ERR_INVALID_PARAMETER;
  } else if (format == VINET_FILE_JPEG) {
    if (level == 0) level = kDefaultJpegQuality;
    if (level < 1 || level > 100) return VINET_FILE_ERR_INVALID_PARAMETER;
  } else if (!isBmp) {
    return VINET_FILE_ERR_INVALID_PARAMETER;
  }
  if (bitmap == nullptr || memory == nullptr || sizeOut == nullptr) return VINET_FILE_ERR_INVALID_PARAMETER;
  kernel::Image image;
  if (!kernel::GetImage(bitmap, &image)) return VINET_FILE_ERR_NO_IMAGE;

  // Tested before the codec starts, so a refused JPEG has not called Allocate.
  if (format == VINET_FILE_JPEG && (image.width > kMaxJpegSide || image.height > kMaxJpegSide)) {
    return VINET_FILE_ERR_TOO_LARGE;
  }
  if (!isBmp) {
    // The sink keeps a pointer to this local, which therefore has to live until Encode returns.
    CopyOut out{memory};
    const std::int32_t r = codecs::Encode(CodecOf(format), image.pixels, image.stride, image.width,
                                          image.height, level, codecs::Sink{&CopyOut::Take, &out});
    if (r == 1) *sizeOut = out.size;
    return r;
  }
  // A record passed in replaces the process-wide one as a whole; fields left 0 are not filled from
  // it. Only the BMP path reads the options.
  const SaveOptionsRecord chosen = options != nullptr ? *options : CurrentOptions();
  // A row of 5 pixels takes 20 bytes at 32 bits, already a multiple of 4; at 24 bits its 15 bytes
  // are padded to 16.
  const std::uint32_t rowBytes = bits == 24 ? kernel::RowBytes(image.width) : std::uint32_t(image.width) * 4;
  // Within the pixel cap: at most 2^28 bytes of rows.
  const std::uint32_t size = kFileHeaderBytes + kInfoHeaderBytes + rowBytes * std::uint32_t(image.height);
  std::uint8_t* out = memory->Allocate(size);
  if (out == nullptr) return VINET_FILE_ERR_NO_MEMORY;
  EncodeBmp(image, bits, topDown, chosen, size, out);
  *sizeOut = size;
  return 1;
}

std::int32_t FileLibSaveToMemory(plat::HGLOBAL* handleOut, const VINET_BITMAP* bitmap,
                                 std::int32_t format, std::int32_t saveParam1,
                                 std::int32_t /*saveParam2*/, std::uint32_t* sizeOut,
                                 const SaveOptionsRecord* options) {
  // Cleared before the null test, so a caller that passes just one of the two outputs still finds
  // it in the failure state.
  if (handleOut != nullptr) *handleOut = nullptr;
  if (sizeOut != nullptr) *sizeOut = 0;
  if (handleOut == nullptr || sizeOut == nullptr) return VINET_FILE_ERR_INVALID_PARAMETER;
  GlobalMemory memory;
  std::uint32_t size = 0;
  const std::int32_t r = EncodeFile(bitmap, format, saveParam1, options, &memory, &size);
  // Leaving here destroys `memory`, which frees any block allocated before the failure.
  if (r != 1) return r;
  *handleOut = memory.Release();
  *sizeOut = size;
  return 1;
}

std::int32_t FileLibGetInfoFromMemory(const void* data, FileInfoRecord* info,
                                      std::uint32_t infoSize, std::uint32_t length,
                                      std::int32_t /*reserved1*/, std::int32_t /*reserved2*/) {
  // The order matters: info->size may be read only once the pointer and infoSize have shown that
  // the record is there.
  if (info == nullptr || infoSize < sizeof(FileInfoRecord) || info->size < sizeof(FileInfoRecord)) {
    return VINET_FILE_ERR_INVALID_PARAMETER;
  }
  Described file;
  const std::int32_t parsed = Describe(static_cast<const std::uint8_t*>(data), length, &file);
  if (parsed != 1) return parsed;
  // The caller's size may be larger than 1180, so it is saved across the clearing and put back.
  // Nothing in the record has changed up to here, which keeps it intact on failure.
  const std::uint32_t size = info->size;
  std::memset(info, 0, sizeof(FileInfoRecord));
  info->size = size;
  info->format = file.format;
  info->width = file.width();
  info->height = file.height();
  info->pages = 1;
  // The BMP-only fields keep the 0 from the clearing above.
  if (file.format != VINET_FILE_BMP) {
    info->bitsPerPixel = file.compressed.bitsPerPixel;
    info->topDown = 1;
    info->imageEnd = length;
    return 1;
  }
  const bmp::Header& h = file.bmp;
  info->bitsPerPixel = h.bitCount;
  info->topDown = h.topDown ? 1 : 0;
  info->compression = h.compression;
  info->paletteColors = h.colors;
  info->headerSize = h.headerSize;
  info->dataOffset = h.dataOffset;
  info->rowBytes = h.stride;
  info->imageEnd = h.end;
  info->xPelsPerMeter = h.xPels;
  info->yPelsPerMeter = h.yPels;
  return 1;
}

std::int32_t FileLibLoadFromMemory(const void* data, VINET_BITMAP* bitmap,
                                   std::uint32_t bitmapSize, std::int32_t bitsPerPixel,
                                   std::int32_t page, std::uint32_t length,
                                   const void* /*loadOptions*/, const FileInfoRecord* /*info*/) {
  if (bitmap == nullptr || bitmapSize < sizeof(VINET_BITMAP) || page != 1) {
    return VINET_FILE_ERR_INVALID_PARAMETER;
  }
  if (bitsPerPixel != 0 && bitsPerPixel != 24) return VINET_FILE_ERR_UNSUPPORTED;
  const auto* d = static_cast<const std::uint8_t*>(data);
  Described file;
  const std::int32_t parsed = Describe(d, length, &file);
  if (parsed != 1) return parsed;
  // Decoding goes into a local record; the caller's is overwritten at the very end, so a failure
  // on the way leaves it as it was.
  VINET_BITMAP decoded;
  // Describe has already passed the dimensions, so a failure here is reported as a lack of memory.
  if (kernel::CreateImage(&decoded, file.width(), file.height()) != INET_SUCCESS) {
    return VINET_FILE_ERR_NO_MEMORY;
  }
  kernel::Image image;
  // The result is not tested: CreateImage has just filled in every field that GetImage checks.
  kernel::GetImage(&decoded, &image);
  if (file.format == VINET_FILE_BMP) {
    bmp::Decode(d, file.bmp, image);
  } else {
    const std::int32_t r =
        codecs::Decode(CodecOf(file.format), d, length, file.compressed, image.pixels, image.stride);
    if (r != 1) {
      // No one else knows of the pixel block yet, so it must be released before returning.
      kernel::KernelFreeBitmap(&decoded);
      return r;
    }
  }
  // Done before the copy so that the caller's record carries the format too. The assignment hands
  // over the pixel address, so `decoded` must not be freed after it.
  kernel::SetSourceFormat(&decoded, file.format);
  *bitmap = decoded;
  return 1;
}

}  // namespace vinet::filelib
