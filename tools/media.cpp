// Test images, tones and WAV files (see media.h).
#include "media.h"

#include <cmath>
#include <cstdio>

namespace vinet::tool {
namespace {

// Generates test pictures and tones, measures how far a received picture is from the generated
// one, and wraps received sound as a WAV file. TestPixel is the common reference: MakeTestImage
// draws from it, and both comparisons compute it again instead of keeping a copy, so sender and
// receiver need only agree on size and seed. The small byte helpers read and write little-endian
// values whatever the machine's own byte order, and both the tone samples and the WAV header go
// through them.
void Put16(Bytes* out, std::uint32_t v) {
  out->push_back(static_cast<std::uint8_t>(v));
  out->push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes* out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void PutTag(Bytes* out, const char* tag) { out->insert(out->end(), tag, tag + 4); }
std::uint32_t Get16(const std::uint8_t* p) { return p[0] | (p[1] << 8u); }
std::uint32_t Get32(const std::uint8_t* p) { return Get16(p) | (Get16(p + 2) << 16u); }

}  // namespace

std::uint32_t TestPixel(int x, int y, int width, int height, std::uint32_t seed) {
  // Scales x so that the last column reaches 255: at width 101, x = 50 gives 12750 / 100 = 127. A
  // width of 1 divides by 1 instead of 0.
  const std::uint32_t r = static_cast<std::uint32_t>(x) * 255u / static_cast<std::uint32_t>(width > 1 ? width - 1 : 1);
  const std::uint32_t g = static_cast<std::uint32_t>(y) * 255u / static_cast<std::uint32_t>(height > 1 ? height - 1 : 1);
  // Squares are 8 pixels wide: (7, 0) gives 0x20, (8, 0) gives 0xE0 and (8, 8) gives 0x20 again.
  const std::uint32_t b = (((x >> 3) + (y >> 3)) & 1) ? 0xE0u : 0x20u;
  // Masking the seed keeps the top byte zero, as the 0x00RRGGBB form requires.
  return ((r << 16) | (g << 8) | b) ^ (seed & 0x00FFFFFFu);
}

std::int32_t MakeTestImage(VINET_BITMAP* bitmap, int width, int height, std::uint32_t seed) {
  const std::int32_t r = V_InetBitmapCreate(bitmap, width, height);
  if (r != INET_SUCCESS) return r;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) V_InetBitmapSetPixel(bitmap, x, y, TestPixel(x, y, width, height, seed));
  return INET_SUCCESS;
}

std::int64_t TestImageMismatches(const VINET_BITMAP& bitmap, std::uint32_t seed) {
  const int w = bitmap.width, h = bitmap.height;
  std::int64_t wrong = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t color = 0;
      // A pixel that cannot be read counts as wrong, just like one of another colour.
      if (V_InetBitmapGetPixel(&bitmap, x, y, &color) != INET_SUCCESS ||
          color != TestPixel(x, y, w, h, seed))
        ++wrong;
    }
  return wrong;
}

double TestImagePsnr(const VINET_BITMAP& bitmap, std::uint32_t seed) {
  const int w = bitmap.width, h = bitmap.height;
  if (w <= 0 || h <= 0) return 0;
  double squares = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t got = 0;
      if (V_InetBitmapGetPixel(&bitmap, x, y, &got) != INET_SUCCESS) return 0;
      const std::uint32_t want = TestPixel(x, y, w, h, seed);
      // Takes the three colour channels one by one, which is why the mean below divides by 3 * w *
      // h.
      for (int shift = 0; shift < 24; shift += 8) {
        const double d = double((got >> shift) & 0xFF) - double((want >> shift) & 0xFF);
        squares += d * d;
      }
    }
  const double mean = squares / (3.0 * w * h);
  // Equal images would divide by zero, so they get a fixed 99. If every channel is off by 1, the
  // mean is 1 and the result about 48.1 dB.
  return mean == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mean);
}

const std::vector<ImageFormat>& ImageFormats() {
  static const std::vector<ImageFormat> kFormats = {
      {"bmp", VINET_FILE_BMP, ".bmp"}, {"png", VINET_FILE_PNG, ".png"}, {"jpeg", VINET_FILE_JPEG, ".jpg"}};
  return kFormats;
}

const ImageFormat& ImageFormatOf(std::int32_t format) {
  for (const ImageFormat& f : ImageFormats())
    if (f.format == format) return f;
  // The fallback relies on BMP being the first entry of the list.
  return ImageFormats()[0];
}

// Goes pixel by pixel through the library's accessors, so it does not depend on how either bitmap
// lays out its rows. If the new bitmap cannot be created, that result is returned and nothing is
// copied.
std::int32_t CopyBitmap(const VINET_BITMAP& from, VINET_BITMAP* to) {
  const std::int32_t r = V_InetBitmapCreate(to, from.width, from.height);
  if (r != INET_SUCCESS) return r;
  for (int y = 0; y < from.height; ++y)
    for (int x = 0; x < from.width; ++x) {
      std::uint32_t color = 0;
      V_InetBitmapGetPixel(&from, x, y, &color);
      V_InetBitmapSetPixel(to, x, y, color);
    }
  return INET_SUCCESS;
}

Tone MakeTone(std::uint32_t sampleRate, std::uint32_t milliseconds, double frequency) {
  Tone tone{};
  tone.format.wFormatTag = 1;  // PCM
  tone.format.nChannels = 1;
  tone.format.nSamplesPerSec = sampleRate;
  tone.format.wBitsPerSample = 16;
  tone.format.nBlockAlign = 2;
  tone.format.nAvgBytesPerSec = sampleRate * 2;
  tone.format.cbSize = 0;
  // 8000 Hz for 250 ms gives 2000 samples, hence 4000 bytes.
  const std::uint32_t count = sampleRate * milliseconds / 1000;
  const double pi = 3.14159265358979323846;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The peak of 12000 stays well inside the 16-bit range, so the cast below cannot overflow.
    const double s = std::sin(2 * pi * frequency * i / sampleRate) * 12000.0;
    Put16(&tone.samples, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s))));
  }
  return tone;
}

// All checks come before the first write to `wav`, so a refused body leaves it unchanged. For PCM
// with 4000 sample bytes, the body needs at least 18 + 32 + 4000 = 4050 bytes.
bool SoundBodyToWav(const std::uint8_t* body, std::uint32_t length, Wav* wav) {
  constexpr std::uint32_t kFormat = 18, kHeader = 32;
  if (length < kFormat) return false;
  const std::uint32_t tag = Get16(body);
  // The extra size is read only for formats other than PCM; for PCM that field is ignored.
  const std::uint32_t extra = tag == 1 ? 0 : Get16(body + 16);
  const std::uint32_t f = kFormat + extra;
  if (length < f + kHeader) return false;
  const std::uint32_t samples = Get32(body + f + 8);  // dwBytesRecorded
  // Subtracting is sound because the check above ensured `length` covers both headers; adding a
  // huge `samples` instead could wrap around and pass.
  if (length - f - kHeader < samples) return false;
  const std::uint8_t* data = body + f + kHeader;
  // PCM's fmt chunk is the 16-byte WAVEFORMAT; other formats keep cbSize and its bytes.
  const std::uint32_t fmtSize = tag == 1 ? 16 : f;
  Bytes& out = wav->file;
  out.clear();
  PutTag(&out, "RIFF");
  // Counts everything after this field, including the pad byte: 4000 PCM sample bytes give 4 + 8 +
  // 16 + 8 + 4000 = 4036.
  Put32(&out, 4 + 8 + fmtSize + 8 + samples + (samples & 1));
  PutTag(&out, "WAVE");
  PutTag(&out, "fmt ");
  Put32(&out, fmtSize);
  out.insert(out.end(), body, body + fmtSize);
  PutTag(&out, "data");
  Put32(&out, samples);
  // Taken just before the samples are appended; 44 for PCM.
  wav->samplesOffset = out.size();
  wav->samplesSize = samples;
  out.insert(out.end(), data, data + samples);
  // RIFF chunks are padded to an even length, but the data size and `samplesSize` leave the pad
  // out.
  if (samples & 1) out.push_back(0);
  char text[96];
  std::snprintf(text, sizeof text, "format %u, %u ch, %u Hz, %u bit, %u sample bytes", tag,
                Get16(body + 2), Get32(body + 4), Get16(body + 14), samples);
  wav->description = text;
  return true;
}

}  // namespace vinet::tool
