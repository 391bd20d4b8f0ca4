// PNG and JPEG through the Windows Imaging Component, which every Windows since XP SP3
// (and Wine) ships: the DLL needs no codec libraries of its own. WIC converts any
// stored pixel format to 24-bit BGR itself.
//
// Sizes come from the file's own header (IHDR, or the JPEG frame header) read here, not
// from WIC: a decoder may decode the whole image as it opens, and the toolkit must see
// the declared size before anything that large is allocated.
//
// COM is entered per call, multithreaded; a thread already in a single-threaded
// apartment keeps it (WIC's objects work in either).
#include "platform/image_codecs.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objidl.h>
#include <wincodec.h>

#include <cstring>

#include "vinet/toolkit.h"

namespace vinet::plat::codecs {
namespace {

class ComScope {
 public:
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT result_;
};

template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  T** Out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

std::uint32_t Big32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t Big16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }

std::int32_t PngHeader(const std::uint8_t* d, std::uint32_t n, Dimensions* out) {
  // Signature, then IHDR: length 13, type, width, height, depth, colour type.
  if (n < 33) return VINET_FILE_ERR_TRUNCATED;
  if (Big32(d + 8) != 13 || std::memcmp(d + 12, "IHDR", 4) != 0) return VINET_FILE_ERR_NOT_IMAGE;
  const std::uint32_t width = Big32(d + 16), height = Big32(d + 20), depth = d[24], type = d[25];
  static const std::uint32_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF || type > 6 ||
      kChannels[type] == 0 || depth == 0 || depth > 16) {
    return VINET_FILE_ERR_NOT_IMAGE;
  }
  *out = Dimensions{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), kChannels[type] * depth};
  return 1;
}

std::int32_t JpegHeader(const std::uint8_t* d, std::uint32_t n, Dimensions* out) {
  std::uint32_t p = 2;
  for (;;) {
    while (p < n && d[p] != 0xFF) ++p;  // bytes between segments are skipped, as decoders do
    while (p < n && d[p] == 0xFF) ++p;
    if (p >= n) return VINET_FILE_ERR_TRUNCATED;
    const std::uint8_t marker = d[p++];
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xDA || marker == 0xD9) return VINET_FILE_ERR_NOT_IMAGE;  // data before a frame header
    if (n - p < 2) return VINET_FILE_ERR_TRUNCATED;
    const std::uint32_t length = Big16(d + p);
    if (length < 2) return VINET_FILE_ERR_NOT_IMAGE;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (n - p < 8) return VINET_FILE_ERR_TRUNCATED;
      const std::uint32_t height = Big16(d + p + 3), width = Big16(d + p + 5), components = d[p + 7];
      if (width == 0 || height == 0 || (components != 1 && components != 3 && components != 4)) {
        return VINET_FILE_ERR_NOT_IMAGE;
      }
      // CMYK: how the system's decoder treats inverted ink is not known here; refused.
      if (components == 4) return VINET_FILE_ERR_UNSUPPORTED;
      *out = Dimensions{static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), components * 8};
      return 1;
    }
    if (n - p < length) return VINET_FILE_ERR_TRUNCATED;
    p += length;
  }
}

const GUID& Container(Format format) {
  return format == Format::kPng ? GUID_ContainerFormatPng : GUID_ContainerFormatJpeg;
}

bool Factory(IWICImagingFactory** factory) {
  return SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                    reinterpret_cast<void**>(factory)));
}

}  // namespace

std::int32_t ReadDimensions(Format format, const std::uint8_t* data, std::uint32_t length, Dimensions* dimensions) {
  return format == Format::kPng ? PngHeader(data, length, dimensions) : JpegHeader(data, length, dimensions);
}

std::int32_t Decode(Format format, const std::uint8_t* data, std::uint32_t length, const Dimensions& d,
                    std::uint8_t* pixels, std::uint32_t stride) {
  ComScope com;
  Com<IWICImagingFactory> factory;
  if (!Factory(factory.Out())) return VINET_FILE_ERR_NO_MEMORY;
  Com<IWICStream> stream;
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  Com<IWICBitmapSource> converted;
  UINT width = 0, height = 0;
  if (FAILED(factory->CreateStream(stream.Out())) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(data), length))) {
    return VINET_FILE_ERR_NO_MEMORY;
  }
  if (FAILED(factory->CreateDecoder(Container(format), nullptr, decoder.Out())) ||
      FAILED(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand)) ||
      FAILED(decoder->GetFrame(0, frame.Out())) || FAILED(frame->GetSize(&width, &height)) ||
      width != UINT(d.width) || height != UINT(d.height) ||
      FAILED(WICConvertBitmapSource(GUID_WICPixelFormat24bppBGR, frame.get(), converted.Out()))) {
    return VINET_FILE_ERR_NOT_IMAGE;
  }
  const UINT bytes = stride * height;
  if (FAILED(converted->CopyPixels(nullptr, stride, bytes, pixels))) return VINET_FILE_ERR_NOT_IMAGE;
  // WIC gives the top row first; the storage keeps it last.
  const std::size_t rowBytes = std::size_t(width) * 3;
  for (UINT top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
    std::uint8_t* a = pixels + std::size_t(top) * stride;
    std::uint8_t* b = pixels + std::size_t(bottom) * stride;
    for (std::size_t i = 0; i < rowBytes; ++i) {
      const std::uint8_t t = a[i];
      a[i] = b[i];
      b[i] = t;
    }
  }
  return 1;
}

std::int32_t Encode(Format format, const std::uint8_t* pixels, std::uint32_t stride, std::int32_t width,
                    std::int32_t height, std::int32_t level, const Sink& sink) {
  ComScope com;
  Com<IWICImagingFactory> factory;
  if (!Factory(factory.Out())) return VINET_FILE_ERR_NO_MEMORY;
  Com<IStream> stream;
  Com<IWICBitmapEncoder> encoder;
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> options;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, stream.Out())) ||
      FAILED(factory->CreateEncoder(Container(format), nullptr, encoder.Out())) ||
      FAILED(encoder->Initialize(stream.get(), WICBitmapEncoderNoCache)) ||
      FAILED(encoder->CreateNewFrame(frame.Out(), options.Out()))) {
    return VINET_FILE_ERR_NO_MEMORY;
  }
  if (format == Format::kJpeg) {
    PROPBAG2 option{};
    option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R4;
    value.fltVal = static_cast<float>(level) / 100.0f;
    options->Write(1, &option, &value);  // an encoder without the option keeps its own
  }
  WICPixelFormatGUID pixelFormat = GUID_WICPixelFormat24bppBGR;
  if (FAILED(frame->Initialize(options.get())) || FAILED(frame->SetSize(UINT(width), UINT(height))) ||
      FAILED(frame->SetPixelFormat(&pixelFormat)) || !IsEqualGUID(pixelFormat, GUID_WICPixelFormat24bppBGR)) {
    return VINET_FILE_ERR_NO_MEMORY;
  }
  // Rows go in top first, one at a time, from the bottom-up storage.
  for (std::int32_t y = 0; y < height; ++y) {
    auto* row = const_cast<BYTE*>(pixels + std::size_t(height - 1 - y) * stride);
    if (FAILED(frame->WritePixels(1, stride, stride, row))) return VINET_FILE_ERR_NO_MEMORY;
  }
  if (FAILED(frame->Commit()) || FAILED(encoder->Commit())) return VINET_FILE_ERR_NO_MEMORY;
  STATSTG stat{};
  HGLOBAL memory = nullptr;
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME)) || stat.cbSize.QuadPart > 0xFFFFFFFFull ||
      FAILED(GetHGlobalFromStream(stream.get(), &memory))) {
    return VINET_FILE_ERR_NO_MEMORY;
  }
  const void* file = GlobalLock(memory);
  if (file == nullptr) return VINET_FILE_ERR_NO_MEMORY;
  const bool kept = sink.take(sink.context, static_cast<const std::uint8_t*>(file),
                              static_cast<std::uint32_t>(stat.cbSize.QuadPart));
  GlobalUnlock(memory);
  return kept ? 1 : VINET_FILE_ERR_NO_MEMORY;
}

}  // namespace vinet::plat::codecs
