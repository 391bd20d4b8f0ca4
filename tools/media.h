// What the program sends and saves besides plain bytes: generated test images, a
// generated tone, and received sound as a WAV file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files.h"
#include "vinet.h"

namespace vinet::tool {

// The colour (0x00RRGGBB) of pixel (x, y) of the test image `seed` of width x height:
// gradients under a checkerboard, so a shifted or flipped row shows.
std::uint32_t TestPixel(int x, int y, int width, int height, std::uint32_t seed);
// Gives `bitmap` the test image; INET_SUCCESS or the toolkit's result.
std::int32_t MakeTestImage(VINET_BITMAP* bitmap, int width, int height, std::uint32_t seed);
// How many pixels of `bitmap` differ from the test image (all of them if the size does).
std::int64_t TestImageMismatches(const VINET_BITMAP& bitmap, std::uint32_t seed);
// Peak signal-to-noise ratio of `bitmap` against the test image, in dB (99 when equal,
// 0 when the size differs): how close a lossy copy came.
double TestImagePsnr(const VINET_BITMAP& bitmap, std::uint32_t seed);

// The image file formats the program names: "bmp", "png", "jpeg".
struct ImageFormat {
  const char* name;       // also what --format takes
  std::int32_t format;    // VINET_FILE_
  const char* extension;  // of the files saved
};
const std::vector<ImageFormat>& ImageFormats();
// The entry of a VINET_FILE_ format; BMP for one that is none of the three.
const ImageFormat& ImageFormatOf(std::int32_t format);

// A bitmap of our own with the pixels of `from` (received bitmaps live only during
// their event).
std::int32_t CopyBitmap(const VINET_BITMAP& from, VINET_BITMAP* to);

// A 16-bit mono PCM tone: the format record and the samples.
struct Tone {
  VINET_WAVEFORMATEX format;
  Bytes samples;
};
Tone MakeTone(std::uint32_t sampleRate, std::uint32_t milliseconds, double frequency);

// A received sound body (format block, 32-byte header, samples, as the library delivers
// it) as a WAV file; false if the body does not hold what it says.
struct Wav {
  Bytes file;
  std::size_t samplesOffset = 0;  // where the samples lie in `file`
  std::uint32_t samplesSize = 0;
  std::string description;        // "format 1, 1 ch, 8000 Hz, 16 bit, 4000 sample bytes"
};
bool SoundBodyToWav(const std::uint8_t* body, std::uint32_t length, Wav* wav);

}  // namespace vinet::tool
