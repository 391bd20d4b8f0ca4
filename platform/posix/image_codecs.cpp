// PNG through libspng, JPEG through TurboJPEG (libjpeg-turbo), both from the
// distribution. libspng was chosen over libpng because it decodes every PNG kind
// (palette, grey, 16-bit, interlaced, with or without transparency) to 8-bit RGB rows
// in one call, has limits for ancillary chunk memory, and reports errors as values
// rather than through longjmp; it is fuzzed continuously as libpng is.
//
// PNG rows are decoded straight into the caller's storage rows as red, green, blue
// (interlaced passes fill each row in place), then swapped to blue, green, red, so no
// second image is ever held.
#include "platform/image_codecs.h"

#include <spng.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "vinet/toolkit.h"

namespace vinet::plat::codecs {
namespace {

// Decompressed text and profile chunks held at once; the image data is not counted.
constexpr std::size_t kPngChunkCache = 8u << 20;
constexpr std::size_t kPngChunkSize = 0x7FFFFFFF;

// Callers pass any spng result that is not success. Both end-of-input codes mean the data stopped
// early; whatever is not listed counts as a malformed image.
std::int32_t PngCode(int error) {
  if (error == SPNG_IO_EOF || error == SPNG_EOF) return VINET_FILE_ERR_TRUNCATED;
  if (error == SPNG_EMEM) return VINET_FILE_ERR_NO_MEMORY;
  return VINET_FILE_ERR_NOT_IMAGE;
}

// Owns one spng context for a scope, so each early return frees it. The constructor can leave ctx
// null, which users must test before the first spng call. Pass it by reference only: a copy would
// free the same context again.
struct PngContext {
  spng_ctx* ctx;
  explicit PngContext(int flags) : ctx(spng_ctx_new(flags)) {}
  ~PngContext() {
    if (ctx != nullptr) spng_ctx_free(ctx);
  }
};

// Returns 1 on success and otherwise a VINET_FILE_ERR code, the convention of all the functions
// below. spng keeps a pointer to data instead of copying it, so the bytes must outlive the
// context.
std::int32_t OpenPng(const PngContext& png, const std::uint8_t* data, std::uint32_t length,
                     spng_ihdr* ihdr) {
  if (png.ctx == nullptr) return VINET_FILE_ERR_NO_MEMORY;
  spng_set_chunk_limits(png.ctx, kPngChunkSize, kPngChunkCache);
  int r = spng_set_png_buffer(png.ctx, data, length);
  if (r == 0) r = spng_get_ihdr(png.ctx, ihdr);
  return r == 0 ? 1 : PngCode(r);
}

// Parses only the header, so no pixel is decompressed and damage further on goes unnoticed until
// PngDecode.
std::int32_t PngDimensions(const std::uint8_t* data, std::uint32_t length, Dimensions* d) {
  PngContext png(0);
  spng_ihdr ihdr{};
  const std::int32_t r = OpenPng(png, data, length, &ihdr);
  if (r != 1) return r;
  // Samples per pixel, indexed by PNG colour type; 1 and 5 do not exist and hold 0. The depth
  // reported is the file's own, not that of the decoded 24-bit rows: type 6 at 16 bits gives 4 *
  // 16 = 64, a palette image at 4 bits gives 4.
  static const std::uint32_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  const std::uint32_t channels = ihdr.color_type < 7 ? kChannels[ihdr.color_type] : 0;
  *d = Dimensions{static_cast<std::int32_t>(ihdr.width), static_cast<std::int32_t>(ihdr.height),
                  channels * ihdr.bit_depth};
  return 1;
}

// Fills bottom-up rows of blue, green, red, with stride bytes from one row to the next. On failure
// some rows may already be written, still in red, green, blue order.
std::int32_t PngDecode(const std::uint8_t* data, std::uint32_t length, const Dimensions& d,
                       std::uint8_t* pixels, std::uint32_t stride) {
  PngContext png(0);
  spng_ihdr ihdr{};
  std::int32_t result = OpenPng(png, data, length, &ihdr);
  if (result != 1) return result;
  // The row offsets below are computed from d but the row numbers come from the file, so the two
  // sizes must agree before anything is written.
  if (ihdr.width != std::uint32_t(d.width) || ihdr.height != std::uint32_t(d.height)) {
    return VINET_FILE_ERR_NOT_IMAGE;
  }
  // With no output buffer and the progressive flag this only prepares decoding; the loop then
  // fetches the rows one at a time.
  int r = spng_decode_image(png.ctx, nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE);
  const std::size_t rowBytes = std::size_t(d.width) * 3;
  while (r == 0) {
    spng_row_info row{};
    r = spng_get_row_info(png.ctx, &row);
    if (r != 0 || row.row_num >= ihdr.height) break;
    // The file's top row goes last in storage: with height 3, row 0 lands at index 2 and row 2 at
    // index 0. An interlaced file returns to the same row in several passes, so the row number
    // must come from spng, not from a counter.
    r = spng_decode_row(png.ctx, pixels + std::size_t(d.height - 1 - row.row_num) * stride, rowBytes);
  }
  // The last row ends the loop with SPNG_EOI, the only result that means a complete image.
  if (r != SPNG_EOI) return PngCode(r);
  // Swapping has to wait until all rows are done: a later interlace pass adds red, green, blue
  // pixels to a row, and an earlier swap would leave the two orders mixed.
  for (std::int32_t y = 0; y < d.height; ++y) {
    std::uint8_t* p = pixels + std::size_t(y) * stride;
    for (std::int32_t x = 0; x < d.width; ++x, p += 3) {
      const std::uint8_t red = p[0];
      p[0] = p[2];
      p[2] = red;
    }
  }
  return 1;
}

// Takes bottom-up blue, green, red rows and reorders them one at a time in a small buffer, leaving
// the caller's pixels untouched. Returns 1 only when the sink accepted the finished file.
std::int32_t PngEncode(const std::uint8_t* pixels, std::uint32_t stride, std::int32_t width,
                       std::int32_t height, std::int32_t level, const Sink& sink) {
  PngContext png(SPNG_CTX_ENCODER);
  if (png.ctx == nullptr) return VINET_FILE_ERR_NO_MEMORY;
  const std::size_t rowBytes = std::size_t(width) * 3;
  std::unique_ptr<std::uint8_t[]> row(new (std::nothrow) std::uint8_t[rowBytes]);
  if (!row) return VINET_FILE_ERR_NO_MEMORY;
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(width);
  ihdr.height = static_cast<std::uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  int r = spng_set_option(png.ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (r == 0) r = spng_set_option(png.ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  if (r == 0) r = spng_set_ihdr(png.ctx, &ihdr);
  // SPNG_FMT_PNG means rows arrive exactly as ihdr describes them, here 8-bit red, green, blue.
  // The finalize flag makes the last row also write the end of the file.
  if (r == 0) r = spng_encode_image(png.ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  for (std::int32_t y = 0; r == 0 && y < height; ++y) {
    const std::uint8_t* src = pixels + std::size_t(height - 1 - y) * stride;
    std::uint8_t* dst = row.get();
    for (std::int32_t x = 0; x < width; ++x, src += 3, dst += 3) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
    r = spng_encode_row(png.ctx, row.get(), rowBytes);
  }
  if (r != SPNG_EOI) return r == SPNG_EMEM ? VINET_FILE_ERR_NO_MEMORY : VINET_FILE_ERR_INVALID_PARAMETER;
  std::size_t size = 0;
  int error = 0;
  void* file = spng_get_png_buffer(png.ctx, &size, &error);
  if (file == nullptr) return VINET_FILE_ERR_NO_MEMORY;
  // The size is checked before it is narrowed to 32 bits, and a larger file never reaches the
  // sink.
  const bool kept = size <= UINT32_MAX &&
                    sink.take(sink.context, static_cast<const std::uint8_t*>(file), static_cast<std::uint32_t>(size));
  // spng handed over ownership of the buffer, so it is freed here whatever the sink answered. A
  // sink that wants the bytes must copy them before take returns.
  std::free(file);
  return kept ? 1 : VINET_FILE_ERR_NO_MEMORY;
}

struct TurboHandle {
  tjhandle handle;
  explicit TurboHandle(tjhandle h) : handle(h) {}
  ~TurboHandle() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

// Also checks the handle for its callers, which pass the result of tjInitDecompress untested.
std::int32_t JpegHeader(const TurboHandle& tj, const std::uint8_t* data, std::uint32_t length,
                        Dimensions* d) {
  if (tj.handle == nullptr) return VINET_FILE_ERR_NO_MEMORY;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.handle, data, length, &width, &height, &subsampling, &colorspace) != 0) {
    return VINET_FILE_ERR_NOT_IMAGE;
  }
  // Both four-ink colour spaces are reported as 32 bits, the value by which JpegDecode picks
  // CmykDecode.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  *d = Dimensions{width, height, colorspace == TJCS_GRAY ? 8u : cmyk ? 32u : 24u};
  return 1;
}

// a * b / 255, rounded, in integers.
std::uint32_t MulDiv255(std::uint32_t a, std::uint32_t b) {
  // Exact for factors up to 255. For 100 and 200, t is 20128, t >> 8 is 78, and (78 + 20128) >> 8
  // gives 78, the rounding of 78.43.
  const std::uint32_t t = a * b + 128;
  return ((t >> 8) + t) >> 8;
}

// CMYK files store inverted ink amounts (the Adobe convention every writer follows).
// Without a colour profile RGB is only approximate: each channel is what the ink and
// the black leave of white, (1 - C) (1 - K), as common decoders compute it.
std::int32_t CmykDecode(const TurboHandle& tj, const std::uint8_t* data, std::uint32_t length, const Dimensions& d,
                        std::uint8_t* pixels, std::uint32_t stride, int flags) {
  const std::size_t rowBytes = std::size_t(d.width) * 4;
  // Needs a second image of four bytes per pixel, because TurboJPEG decodes such files only to
  // CMYK, not to BGR.
  std::unique_ptr<std::uint8_t[]> cmyk(new (std::nothrow) std::uint8_t[rowBytes * std::size_t(d.height)]);
  if (!cmyk) return VINET_FILE_ERR_NO_MEMORY;
  if (tjDecompress2(tj.handle, data, length, cmyk.get(), d.width, static_cast<int>(rowBytes), d.height, TJPF_CMYK,
                    flags) != 0 &&
      (tjGetErrorCode(tj.handle) != TJERR_WARNING || std::strstr(tjGetErrorStr2(tj.handle), "Premature end"))) {
    // A warning gets this far only if its text says the data ended early; other warnings keep the
    // image.
    return tjGetErrorCode(tj.handle) == TJERR_WARNING ? VINET_FILE_ERR_TRUNCATED : VINET_FILE_ERR_NOT_IMAGE;
  }
  for (std::int32_t y = 0; y < d.height; ++y) {
    const std::uint8_t* src = cmyk.get() + std::size_t(y) * rowBytes;  // bottom-up as asked
    std::uint8_t* dst = pixels + std::size_t(y) * stride;
    for (std::int32_t x = 0; x < d.width; ++x, src += 4, dst += 3) {
      const std::uint32_t white = src[3];  // 255 - K
      // Yellow ink takes away blue, so src[2] feeds dst[0]. With src[2] = 155 and white = 200 the
      // ink is 100, MulDiv255 gives 78 and blue becomes 122. The product never exceeds white, so
      // the subtraction cannot wrap.
      dst[0] = static_cast<std::uint8_t>(white - MulDiv255(255u - src[2], white));
      dst[1] = static_cast<std::uint8_t>(white - MulDiv255(255u - src[1], white));
      dst[2] = static_cast<std::uint8_t>(white - MulDiv255(255u - src[0], white));
    }
  }
  return 1;
}

std::int32_t JpegDecode(const std::uint8_t* data, std::uint32_t length, const Dimensions& d,
                        std::uint8_t* pixels, std::uint32_t stride) {
  TurboHandle tj(tjInitDecompress());
  Dimensions seen{};
  const std::int32_t r = JpegHeader(tj, data, length, &seen);
  if (r != 1) return r;
  // The caller's width and height govern how much is written to pixels, so a file of another size
  // is refused first.
  if (seen.width != d.width || seen.height != d.height) return VINET_FILE_ERR_NOT_IMAGE;
  // LIMITSCANS: a progressive file of thousands of tiny scans costs minutes of CPU.
  constexpr int kFlags = TJFLAG_BOTTOMUP | TJFLAG_LIMITSCANS;
  if (seen.bitsPerPixel == 32) return CmykDecode(tj, data, length, d, pixels, stride, kFlags);
  if (tjDecompress2(tj.handle, data, length, pixels, d.width, static_cast<int>(stride), d.height, TJPF_BGR,
                    kFlags) == 0) {
    return 1;
  }
  // A warning leaves a whole image; only the data running out makes it a broken one.
  if (tjGetErrorCode(tj.handle) == TJERR_WARNING) {
    // TurboJPEG has one code for all warnings, so only the message text tells a cut-off file from
    // a harmless defect.
    return std::strstr(tjGetErrorStr2(tj.handle), "Premature end") != nullptr ? VINET_FILE_ERR_TRUNCATED : 1;
  }
  return VINET_FILE_ERR_NOT_IMAGE;
}

std::int32_t JpegEncode(const std::uint8_t* pixels, std::uint32_t stride, std::int32_t width,
                        std::int32_t height, std::int32_t quality, const Sink& sink) {
  TurboHandle tj(tjInitCompress());
  if (tj.handle == nullptr) return VINET_FILE_ERR_NO_MEMORY;
  // Starting from null lets TurboJPEG allocate and grow the buffer itself. It must go back through
  // tjFree, on failure too, since a buffer may exist by then.
  unsigned char* file = nullptr;
  unsigned long size = 0;
  // No row is flipped or reordered by hand: the flag and pixel format describe the storage layout
  // to the library. 4:2:0 stores colour at half the resolution in both directions.
  if (tjCompress2(tj.handle, pixels, width, static_cast<int>(stride), height, TJPF_BGR, &file, &size, TJSAMP_420,
                  quality, TJFLAG_BOTTOMUP) != 0) {
    tjFree(file);
    return VINET_FILE_ERR_NO_MEMORY;
  }
  const bool kept = size <= UINT32_MAX && sink.take(sink.context, file, static_cast<std::uint32_t>(size));
  tjFree(file);
  return kept ? 1 : VINET_FILE_ERR_NO_MEMORY;
}

}  // namespace

// Any format other than kPng is treated as JPEG, here and in the two functions below.
std::int32_t ReadDimensions(Format format, const std::uint8_t* data, std::uint32_t length,
                            Dimensions* dimensions) {
  if (format == Format::kPng) return PngDimensions(data, length, dimensions);
  TurboHandle tj(tjInitDecompress());
  return JpegHeader(tj, data, length, dimensions);
}

// Expects the dimensions ReadDimensions gave for the same data; both decoders read the header
// again and refuse a different size. The caller provides stride bytes for each row of pixels.
std::int32_t Decode(Format format, const std::uint8_t* data, std::uint32_t length,
                    const Dimensions& dimensions, std::uint8_t* pixels, std::uint32_t stride) {
  if (format == Format::kPng) return PngDecode(data, length, dimensions, pixels, stride);
  return JpegDecode(data, length, dimensions, pixels, stride);
}

// The meaning of level depends on the format: the compression level for PNG, which changes only
// size and speed, but the quality for JPEG, which changes the picture.
std::int32_t Encode(Format format, const std::uint8_t* pixels, std::uint32_t stride, std::int32_t width,
                    std::int32_t height, std::int32_t level, const Sink& sink) {
  if (format == Format::kPng) return PngEncode(pixels, stride, width, height, level, sink);
  return JpegEncode(pixels, stride, width, height, level, sink);
}

}  // namespace vinet::plat::codecs
