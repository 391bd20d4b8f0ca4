// The library's image file calls for the interoperability test, as a program:
//   image_probe read FILE OUT.ppm          decodes FILE, writes its pixels as binary PPM
//   image_probe write IN.ppm FORMAT P1 OUT encodes a PPM's pixels as VINET_FILE_ FORMAT
// Exit status 0 on success; otherwise 1 with the result code on stderr.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vinet.h"

namespace {

std::basic_string<VINET_WCHAR> Wide(const char* path) {
  std::basic_string<VINET_WCHAR> out;
  for (const char* p = path; *p != '\0'; ++p) out.push_back(static_cast<VINET_WCHAR>(static_cast<unsigned char>(*p)));
  return out;
}

int Read(const char* in, const char* out) {
  VINET_BITMAP bitmap{};
  const int32_t r = V_InetBitmapLoadFile(&bitmap, Wide(in).c_str());
  if (r != INET_SUCCESS) {
    std::fprintf(stderr, "load %d\n", r);
    return 1;
  }
  std::ofstream ppm(out, std::ios::binary);
  ppm << "P6\n" << bitmap.width << " " << bitmap.height << "\n255\n";
  for (int y = 0; y < bitmap.height; ++y) {
    for (int x = 0; x < bitmap.width; ++x) {
      uint32_t c = 0;
      V_InetBitmapGetPixel(&bitmap, x, y, &c);
      const char rgb[3] = {static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
      ppm.write(rgb, 3);
    }
  }
  V_InetBitmapFree(&bitmap);
  return ppm ? 0 : 1;
}

// Reads the binary PPMs Pillow writes: "P6\n<w> <h>\n255\n" then the pixels.
int Write(const char* in, int32_t format, int32_t param, const char* out) {
  std::ifstream ppm(in, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, top = 0;
  ppm >> magic >> width >> height >> top;
  ppm.get();
  if (magic != "P6" || top != 255) return 1;
  std::vector<unsigned char> rgb((std::istreambuf_iterator<char>(ppm)), std::istreambuf_iterator<char>());
  if (rgb.size() < std::size_t(width) * height * 3) return 1;
  VINET_BITMAP bitmap{};
  if (V_InetBitmapCreate(&bitmap, width, height) != INET_SUCCESS) return 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = &rgb[(std::size_t(y) * width + x) * 3];
      V_InetBitmapSetPixel(&bitmap, x, y, (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
    }
  }
  const int32_t r = V_InetBitmapSaveFileEx(&bitmap, Wide(out).c_str(), format, param, 0);
  V_InetBitmapFree(&bitmap);
  if (r != INET_SUCCESS) std::fprintf(stderr, "save %d\n", r);
  return r == INET_SUCCESS ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "read" && argc == 4) return Read(argv[2], argv[3]);
  if (verb == "write" && argc == 6) return Write(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  std::fprintf(stderr, "usage: image_probe read FILE OUT.ppm | write IN.ppm FORMAT P1 OUT\n");
  return 2;
}
