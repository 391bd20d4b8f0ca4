// The compressed image formats of the file library, PNG and JPEG, from the platform's
// codecs: libspng and TurboJPEG on POSIX (posix/image_codecs.cpp), the Windows Imaging
// Component on Win32 (win32/image_codecs.cpp). The file library detects the format,
// checks sizes and owns every allocation of pixels; a backend only converts between
// the bytes of a file and 24-bit pixels.
//
// Pixels are always blue, green, red, rows bottom-up (the toolkit's storage): row r of
// the image (0 at the top) lies at pixels + (height - 1 - r) * stride.
//
// Results are 1 or a VINET_FILE_ERR_ code. Every call may be made on any thread, and
// none keeps anything past its return. Hostile bytes get a code, never a crash, and
// never make a backend allocate more than its own bounded working memory besides the
// buffer of the encoded file.
#pragma once

#include <cstdint>

namespace vinet::plat::codecs {

enum class Format { kPng, kJpeg };

struct Dimensions {
  std::int32_t width;
  std::int32_t height;
  std::uint32_t bitsPerPixel;  // as stored: bit depth times channels
};

// Reads only the file's header: its size and depth. The caller checks the size against
// the toolkit's limits before anything is decoded.
std::int32_t ReadDimensions(Format format, const std::uint8_t* data, std::uint32_t length,
                            Dimensions* dimensions);

// Decodes the whole image into `pixels` (`stride` bytes a row), whose size is what
// ReadDimensions gave. A file whose data turn out broken gives a code; the pixels are
// then undefined.
std::int32_t Decode(Format format, const std::uint8_t* data, std::uint32_t length,
                    const Dimensions& dimensions, std::uint8_t* pixels, std::uint32_t stride);

// Receives the encoded file, whole, once; false when it cannot be kept (no memory).
struct Sink {
  bool (*take)(void* context, const std::uint8_t* data, std::uint32_t size);
  void* context;
};

// Encodes width x height pixels. `level`: for PNG the compression level 1-9 (a backend
// that cannot choose ignores it), for JPEG the quality 1-100; the caller has checked it.
std::int32_t Encode(Format format, const std::uint8_t* pixels, std::uint32_t stride, std::int32_t width,
                    std::int32_t height, std::int32_t level, const Sink& sink);

}  // namespace vinet::plat::codecs
