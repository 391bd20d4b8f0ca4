// What compressing an image buys on the wire: a photograph encoded as BMP, PNG and JPEG
// (quality 90) by the file library, with the bytes each sends, its encode and decode
// times (median of several runs), and the time the image takes to cross a 1 Gbit/s
// and a 100 Mbit/s link: bytes / rate + encode + decode. Also checks that PNG gives
// the pixels back exactly and how close JPEG comes (PSNR).
//
// Codec times are given twice: wall-clock, and the CPU time of the thread. On a shared
// machine (other processes wanting more cores than there are) the wall-clock times
// grow with the load while the CPU times stay near what an idle machine takes; the
// link times are computed with both.
//
//   image_bench PHOTO [RUNS]      (bench/image_bench.sh fetches a photograph)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <time.h>

#include "platform/platform.h"
#include "toolkit/filelib.h"
#include "vinet.h"

namespace {

namespace plat = vinet::plat;
namespace filelib = vinet::filelib;
using Clock = std::chrono::steady_clock;

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Psnr(const VINET_BITMAP& a, const VINET_BITMAP& b) {
  double squares = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      std::uint32_t p = 0, q = 0;
      V_InetBitmapGetPixel(&a, x, y, &p);
      V_InetBitmapGetPixel(&b, x, y, &q);
      for (int s = 0; s < 24; s += 8) {
        const double d = double((p >> s) & 0xFF) - double((q >> s) & 0xFF);
        squares += d * d;
      }
    }
  const double mean = squares / (3.0 * a.width * a.height);
  return mean == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / mean);
}

struct Row {
  const char* name;
  std::int32_t format, param;
  std::uint32_t bytes = 0;
  double encodeMs = 0, decodeMs = 0, encodeCpuMs = 0, decodeCpuMs = 0, psnr = 0;
  double LinkMs(double bitsPerSecond, bool cpu) const {
    return bytes * 8.0 / bitsPerSecond * 1000.0 + (cpu ? encodeCpuMs + decodeCpuMs : encodeMs + decodeMs);
  }
};

bool Measure(const VINET_BITMAP& photo, int runs, Row* row) {
  std::vector<double> encode, decode, encodeCpu, decodeCpu;
  for (int i = 0; i < runs; ++i) {
    plat::HGLOBAL handle = nullptr;
    const double c0 = CpuMs();
    const auto t0 = Clock::now();
    if (filelib::FileLibSaveToMemory(&handle, &photo, row->format, row->param, 0, &row->bytes, nullptr) != 1) {
      return false;
    }
    const auto t1 = Clock::now();
    const double c1 = CpuMs();
    const void* file = plat::GlobalLock(handle);
    VINET_BITMAP decoded{};
    const double c2 = CpuMs();
    const auto t2 = Clock::now();
    const std::int32_t r =
        filelib::FileLibLoadFromMemory(file, &decoded, sizeof decoded, 0, 1, row->bytes, nullptr, nullptr);
    const auto t3 = Clock::now();
    const double c3 = CpuMs();
    plat::GlobalUnlock(handle);
    plat::GlobalFree(handle);
    if (r != 1) return false;
    encode.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    decode.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    encodeCpu.push_back(c1 - c0);
    decodeCpu.push_back(c3 - c2);
    if (i == 0) row->psnr = Psnr(photo, decoded);
    V_InetBitmapFree(&decoded);
  }
  row->encodeMs = Median(encode);
  row->decodeMs = Median(decode);
  row->encodeCpuMs = Median(encodeCpu);
  row->decodeCpuMs = Median(decodeCpu);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: image_bench PHOTO [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::string path = argv[1];
  const std::u16string wide(path.begin(), path.end());
  VINET_BITMAP photo{};
  if (V_InetBitmapLoadFile(&photo, reinterpret_cast<const VINET_WCHAR*>(wide.c_str())) != INET_SUCCESS) {
    std::fprintf(stderr, "image_bench: cannot read %s\n", path.c_str());
    return 1;
  }
  std::printf("photo: %s, %dx%d; median of %d runs\n\n", path.c_str(), photo.width, photo.height, runs);
  Row rows[] = {{"BMP 24-bit", VINET_FILE_BMP, 0},
                {"PNG level 6 (default)", VINET_FILE_PNG, 0},
                {"PNG level 1", VINET_FILE_PNG, 1},
                {"JPEG q90 (default)", VINET_FILE_JPEG, 90},
                {"JPEG q75", VINET_FILE_JPEG, 75}};
  for (Row& row : rows) {
    if (!Measure(photo, runs, &row)) {
      std::fprintf(stderr, "image_bench: %s failed\n", row.name);
      return 1;
    }
  }
  const Row& bmp = rows[0];
  std::printf("| format | bytes on the wire | vs BMP | PSNR dB | encode ms (CPU) | decode ms (CPU) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|\n");
  for (const Row& row : rows) {
    char psnr[32];
    std::snprintf(psnr, sizeof psnr, std::isinf(row.psnr) ? "exact" : "%.1f", row.psnr);
    std::printf("| %s | %u | %.2fx smaller | %s | %.1f (%.1f) | %.1f (%.1f) |\n", row.name, row.bytes,
                double(bmp.bytes) / row.bytes, psnr, row.encodeMs, row.encodeCpuMs, row.decodeMs, row.decodeCpuMs);
  }
  for (bool cpu : {false, true}) {
    std::printf("\nTime to cross, bytes / rate + encode + decode, codec times %s:\n\n",
                cpu ? "as CPU time" : "wall-clock");
    std::printf("| format | 1 Gbit/s ms | vs BMP | 100 Mbit/s ms | vs BMP |\n|---|---:|---:|---:|---:|\n");
    for (const Row& row : rows) {
      const double g = row.LinkMs(1e9, cpu), m = row.LinkMs(1e8, cpu);
      std::printf("| %s | %.1f | %.2fx faster | %.1f | %.2fx faster |\n", row.name, g, bmp.LinkMs(1e9, cpu) / g, m,
                  bmp.LinkMs(1e8, cpu) / m);
    }
  }
  const Row& png = rows[1];
  const Row& jpeg = rows[3];
  const double smaller = double(bmp.bytes) / png.bytes;
  for (bool cpu : {false, true}) {
    const double g = bmp.LinkMs(1e9, cpu) / jpeg.LinkMs(1e9, cpu), m = bmp.LinkMs(1e8, cpu) / jpeg.LinkMs(1e8, cpu);
    std::printf("\ngoals (%s): JPEG q90 at 100 Mbit/s %.1fx faster (>= 8: %s), at 1 Gbit/s %.1fx (>= 2.5: %s)",
                cpu ? "CPU time" : "wall-clock", m, m >= 8 ? "met" : "MISSED", g, g >= 2.5 ? "met" : "MISSED");
  }
  std::printf("\nPNG %.2fx smaller than BMP (>= 1.5: %s), pixels identical: %s\n", smaller,
              smaller >= 1.5 ? "met" : "MISSED", std::isinf(png.psnr) ? "yes" : "NO");
  V_InetBitmapFree(&photo);
  return 0;
}
