// `vinet demo`: a whole session on loopback in one process and on one event loop. The
// server is the one `vinet serve` runs and the client the one `vinet send` runs; the
// demo drives the client step by step and checks that everything arrived as sent.
#include <cstdio>
#include <cstring>
#include <functional>

#include "cli.h"
#include "client.h"
#include "files.h"
#include "loop.h"
#include "server.h"

#include <dirent.h>
#include <unistd.h>

namespace vinet::tool {
namespace {

// Runs one scripted session between a Server and a Client that share a process and an event loop.
// RunDemo reads the options, prepares the folder for received files and starts the socket layer;
// Demo::Run then takes the steps in order and stops at the first that returns false. A step
// usually sends through the client, pumps the loop until the server lists a new arrival, and
// compares that arrival with what was sent. Verdicts collect in one Checks object, whose failures
// decide the exit status. Later steps lean on earlier ones: the formats and the commands reuse the
// image and file name that SendImage leaves behind.
const char kHelp[] =
    "usage: vinet demo [--out DIR] [-q|-v]\n"
    "\n"
    "Runs a server and a client in this process on 127.0.0.1 and shows what happens:\n"
    "the connection and the greeting, a test image as BMP, PNG and JPEG (each saved on\n"
    "receipt in its format; the JPEG checked within a bound of signal to noise), sound,\n"
    "data of every frame type, raw bytes, a large image with its progress, the\n"
    "ten remote-window commands with their responses, magnifier data fetched over the\n"
    "wire, and a graceful close. Each arrival is checked against what was sent; the\n"
    "exit status is 0 when all checks pass, 1 otherwise.\n"
    "\n"
    "  --out DIR   keep the received files in DIR (made if missing); by default they\n"
    "              go to a temporary folder that is removed at the end\n"
    "  -q, -v      only the summary, or every event\n";

// The longest wait for any one step; each takes milliseconds.
constexpr int kStepMs = 10000;

// Counts the checks made and keeps the text of those that failed. Expect hands its verdict back,
// so a caller can either stop on it or only record it and go on. A failure is printed at once
// through Always, next to the step it belongs to.
class Checks {
 public:
  explicit Checks(Log& log) : log_(log) {}
  bool Expect(bool ok, const std::string& what) {
    ++count_;
    if (!ok) {
      failures_.push_back(what);
      log_.Always("  FAILED: %s", what.c_str());
    }
    return ok;
  }
  int count() const { return count_; }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  Log& log_;
  int count_ = 0;
  std::vector<std::string> failures_;
};

void RemoveTree(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      // readdir also lists the folder itself and its parent, which must not be unlinked.
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      ::unlink((dir + "/" + e->d_name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

// Repeatable test bytes: the same size and seed give the same content, and a size of 0 gives an
// empty buffer. The unsigned arithmetic wraps at 32 bits by design.
Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short cycles.
    // With seed 0 the first x is 1013904223, or 0x3C6EF35F, so the first byte is 0x3C.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return bytes;
}

// The session, step by step. Each step returns false when the session cannot go on.
class Demo {
 public:
  // Only references to `log` are kept here and in checks_, so the log must outlive the Demo.
  Demo(Log& log, const std::string& outDir) : log_(log), checks_(log), server_(log, outDir), client_(log) {}
  ~Demo() {
    V_InetBitmapFree(&image_);
    V_InetBitmapFree(&large_);
  }

  Checks& checks() { return checks_; }

  // The && chain is the order of the session: a false step skips everything after it, while a
  // check that merely failed is recorded and lets the chain go on.
  bool Run() {
    return Connect() && SendImage() && SendImageFormats() && SendSound() && SendData() && SendRaw() && SendLargeImage() &&
           Commands() && Close();
  }

  // Called by RunDemo whether or not Run reached its own Close step.
  void Stop() { server_.Close(); }

 private:
  // Checks a client call by its result code, and adds the client's error text only on failure.
  // Callers stop the session on false, since the steps after it need the transfer to have worked.
  bool Step(std::int32_t r, const std::string& what) {
    return checks_.Expect(r == INET_SUCCESS, what + (r == INET_SUCCESS ? "" : ": " + client_.error()));
  }

  // Waits for the server's arrival number `index` and returns it, or null.
  const Arrival* ArrivalAt(std::size_t index, const std::string& what) {
    // The wait ends when the arrival is there or the time is up, so the condition is tested again
    // below to tell the two apart. Index 3 needs a list of at least 4.
    RunUntil([&] { return server_.arrivals().size() > index; }, kStepMs);
    const bool ok = server_.arrivals().size() > index;
    checks_.Expect(ok, what + " arrived at the server");
    return ok ? &server_.arrivals()[index] : nullptr;
  }

  // The saved BMP file holds the test image `seed`, pixel for pixel.
  void CheckSavedImage(const std::string& path, std::uint32_t seed, const std::string& what) {
    // Zeroed first, because it is passed to the free call below even when the path is empty and
    // nothing was loaded.
    VINET_BITMAP loaded{};
    const bool read = !path.empty() && V_InetBitmapLoadFile(&loaded, ApiText(Utf16Path(path))) == INET_SUCCESS;
    checks_.Expect(read && TestImageMismatches(loaded, seed) == 0,
                   what + " saved as a BMP file with every pixel as sent");
    V_InetBitmapFree(&loaded);
  }

  bool Connect() {
    server_.AcceptLoopbackOnly();
    // Port 0 lets the system pick a free port, so the demo cannot collide with a running server;
    // port() is read only after this call has succeeded.
    const std::int32_t r = server_.Listen(0);
    if (!checks_.Expect(r == INET_SUCCESS, "server listens: " + ResultText(r))) return false;
    log_.Line("demo", "server listening on port %u", server_.port());
    if (!Step(client_.Connect("127.0.0.1", server_.port(), kStepMs), "client connects")) return false;
    // The client's connect can complete before the server has accepted, so this waits for both
    // ends. The two checks after it then report separately which side fell short.
    RunUntil([&] { return client_.greeted() && server_.clientsAccepted() == 1; }, kStepMs);
    checks_.Expect(server_.clientsAccepted() == 1, "server accepts the client");
    return checks_.Expect(client_.greeted(), "client receives the server's greeting");
  }

  bool SendImage() {
    log_.Line("demo", "-- a test image, encoded as a BMP file and sent with V_InetSendBitmap");
    // image_ stays alive for the whole session: SendImageFormats sends it again, and Commands
    // extracts its reference magnifier data from it.
    MakeTestImage(&image_, 160, 120, kImageSeed);
    if (!Step(client_.SendBitmap(image_, "image 160x120", kStepMs), "image sent")) return false;
    // The counter moves on even if the wait fails, but the session ends then anyway.
    const Arrival* a = ArrivalAt(arrivals_++, "image");
    if (!a) return false;
    // Keeps what follows the last slash, so "/tmp/x/a.bmp" gives "a.bmp". Without a slash, npos +
    // 1 wraps to 0 and the whole path is kept. The load command asks for this name later.
    imageName_ = a->path.substr(a->path.find_last_of('/') + 1);
    checks_.Expect(a->event == INET_EVENT_IMAGE && a->width == 160 && a->height == 120,
                   "image arrives as a 160x120 bitmap");
    CheckSavedImage(a->path, kImageSeed, "image");
    return true;
  }

  // The same image as PNG and as JPEG: the server saves each in the format it came in.
  bool SendImageFormats() {
    log_.Line("demo", "-- the test image again as PNG (lossless) and as JPEG (quality 90)");
    // The test image's checkerboard of saturated colours is the worst case for JPEG's
    // halved colour resolution: about 23 dB encoded once, 21 dB twice (sent, then
    // saved). Rows flipped, red and blue swapped or a column shifted score below 16.
    constexpr double kJpegPsnr = 18.0;
    for (std::int32_t format : {VINET_FILE_PNG, VINET_FILE_JPEG}) {
      const ImageFormat& kind = ImageFormatOf(format);
      const std::string what = std::string("image as ") + kind.name;
      if (!Step(client_.SendBitmap(image_, "image 160x120 as " + std::string(kind.name), kStepMs, format, 0),
                what + " sent"))
        return false;
      const Arrival* a = ArrivalAt(arrivals_++, what);
      if (!a) return false;
      const std::string& path = a->path;
      const std::string extension = kind.extension;
      // The length is compared first, since the subtraction in the next line would wrap around for
      // a path shorter than the extension.
      checks_.Expect(path.size() > extension.size() &&
                         path.compare(path.size() - extension.size(), extension.size(), extension) == 0,
                     what + " saved as a " + extension + " file");
      VINET_BITMAP loaded{};
      std::int32_t source = 0;
      // Besides loading, the file must report the format that was sent; a PNG saved under a JPEG
      // name, for instance, fails here. The && order asks for the format only once the load has
      // succeeded.
      const bool read = V_InetBitmapLoadFile(&loaded, ApiText(Utf16Path(path))) == INET_SUCCESS &&
                        V_InetBitmapGetFormat(&loaded, &source) == INET_SUCCESS && source == format;
      if (format == VINET_FILE_PNG) {
        checks_.Expect(read && TestImageMismatches(loaded, kImageSeed) == 0, what + " with every pixel as sent");
      } else {
        // A file that could not be read scores 0 dB, which is below the bound, so the check fails
        // without a separate branch.
        const double psnr = read ? TestImagePsnr(loaded, kImageSeed) : 0;
        log_.Line("demo", "JPEG arrived and saved: %.1f dB from the image sent", psnr);
        checks_.Expect(psnr >= kJpegPsnr, what + " within " + std::to_string(int(kJpegPsnr)) + " dB of the image sent");
      }
      V_InetBitmapFree(&loaded);
    }
    return true;
  }

  bool SendSound() {
    log_.Line("demo", "-- sound: a quarter second of a 440 Hz tone");
    const Tone tone = MakeTone(8000, 250, 440.0);
    if (!Step(client_.SendSound(tone, kStepMs), "sound sent")) return false;
    const Arrival* a = ArrivalAt(arrivals_++, "sound");
    if (!a) return false;
    // The server keeps a digest of what it received, so equality is judged by digest and not by
    // comparing the samples themselves.
    checks_.Expect(a->event == INET_EVENT_SOUND && a->digest == Digest(tone.samples.data(), tone.samples.size()),
                   "sound arrives with every sample as sent");
    return true;
  }

  bool SendData() {
    log_.Line("demo", "-- user data of each type (one empty), and multimedia data");
    const struct {
      std::int32_t type;
      std::size_t size;
    } kFrames[] = {{INET_TYPE_USER1, 13}, {INET_TYPE_USER2, 4096}, {INET_TYPE_USER3, 0},
                   {INET_TYPE_USER4, 100000}, {INET_TYPE_MMDATA, 2000}};
    // The type serves as the pattern's seed, so each frame carries different content and one
    // delivered in place of another is noticed. The expected event is found by adding the type to
    // INET_EVENT_IMAGE.
    for (const auto& f : kFrames) {
      const Bytes bytes = Pattern(f.size, static_cast<std::uint32_t>(f.type));
      const std::string what = EventName(INET_EVENT_IMAGE + f.type) + " frame";
      // An empty vector's data() may be null, so the frame of size 0 is sent with the address of
      // this byte instead.
      const std::uint8_t none = 0;
      if (!Step(client_.SendData(bytes.empty() ? &none : bytes.data(), static_cast<std::uint32_t>(f.size), f.type,
                                 what, kStepMs),
                what + " sent"))
        return false;
      const Arrival* a = ArrivalAt(arrivals_++, what);
      if (!a) return false;
      // Checking `unframed` as well as the event makes sure the bytes were recognised as a frame
      // and did not just pass through as raw data.
      checks_.Expect(a->event == INET_EVENT_IMAGE + f.type && !a->unframed && a->size == f.size &&
                         a->digest == Digest(bytes.data(), bytes.size()),
                     what + " arrives byte for byte");
    }
    return true;
  }

  bool SendRaw() {
    log_.Line("demo", "-- raw bytes, without a frame");
    const std::string text = "raw bytes travel without a frame\n";
    if (!Step(client_.SendRaw(text.data(), static_cast<std::uint32_t>(text.size()), kStepMs), "raw bytes sent"))
      return false;
    // The index is kept instead of the pointer that ArrivalAt returns: the loop runs again below,
    // and the entry is looked up afresh each time while it grows.
    const std::size_t index = arrivals_++;
    if (!ArrivalAt(index, "raw bytes")) return false;
    // They may come in more than one read.
    RunUntil([&] { return server_.arrivals()[index].size >= text.size(); }, kStepMs);
    const Arrival& a = server_.arrivals()[index];
    checks_.Expect(a.unframed && a.size == text.size() && a.digest == Digest(text.data(), text.size()),
                   "raw bytes arrive as unframed bytes, as sent");
    return true;
  }

  bool SendLargeImage() {
    log_.Line("demo", "-- a large image: more than the socket takes at once");
    MakeTestImage(&large_, 2048, 1536, kLargeSeed);
    if (!Step(client_.SendBitmap(large_, "image 2048x1536", kStepMs), "large image sent")) return false;
    const Arrival* a = ArrivalAt(arrivals_++, "large image");
    if (!a) return false;
    checks_.Expect(a->event == INET_EVENT_IMAGE && a->width == 2048 && a->height == 1536,
                   "large image arrives as a 2048x1536 bitmap");
    CheckSavedImage(a->path, kLargeSeed, "large image");
    return true;
  }

  // Sends one command and checks its response's result; the values go to `check`.
  bool Command(const char* name, const Args& words, std::int32_t expected,
               const std::function<bool(const Response&)>& check = nullptr) {
    // A null result means the name is unknown; the check below tests it before the arguments are
    // parsed.
    const CommandInfo* info = FindCommand(std::string(name));
    CommandArgs args;
    std::string error;
    if (!checks_.Expect(info && ParseCommandArgs(*info, words, &args, &error), std::string(name) + ": " + error))
      return false;
    Response response;
    if (!Step(client_.Command(*info, args, kStepMs, &response), std::string(name) + " answered")) return false;
    // All three must hold: the response was received intact, its result is the expected one, and
    // its values satisfy `check` if there is one. An expected error therefore passes only with
    // that exact code.
    const bool ok = response.status == INET_SUCCESS && response.result == expected && (!check || check(response));
    if (ok && expected != INET_SUCCESS) log_.Line("demo", "   failed as expected");
    checks_.Expect(ok, DescribeCommand(*info, args) + " gets result " + std::to_string(expected) +
                           " and the values expected");
    // True even when the result or values were wrong, since that is already recorded. Only
    // arguments that do not parse, or a command that gets no answer, stop the session.
    return true;
  }

  bool Commands() {
    log_.Line("demo", "-- the ten remote-window commands, answered by the server");
    std::uint32_t window = 0, loaded = 0;
    // Makes a checker that accepts exactly one unsigned value other than 0 and stores it in *id.
    // If the response does not fit, *id keeps its 0.
    auto windowOut = [](std::uint32_t* id) {
      return [id](const Response& r) {
        if (r.values.size() != 1 || r.values[0].type != INET_PARAM_UINT || r.values[0].number == 0) return false;
        *id = static_cast<std::uint32_t>(r.values[0].number);
        return true;
      };
    };
    if (!Command("create-win", {"vinet demo", "VINET_VIEW", "0", "10", "10", "320", "240", "0"}, INET_SUCCESS,
                 windowOut(&window)))
      return false;
    const std::string w = std::to_string(window);
    // Only the name counts: the server looks among the images it received.
    if (!Command("load", {"C:\\pictures\\" + imageName_, "0", "0", "0"}, INET_SUCCESS, windowOut(&loaded)))
      return false;
    // The && order matters to the commands that follow: the bitmap attached last here is the one
    // whose magnifier data is fetched and which `save` writes.
    bool ok = Command("size-win", {w, "0", "0", "640", "480"}, INET_SUCCESS) &&
              Command("show-win", {w, "1"}, INET_SUCCESS) &&
              Command("set-rect", {w, "0", "8", "8", "72", "72"}, INET_SUCCESS) &&
              Command("attach-bitmap", {w, "1"}, INET_SUCCESS);
    if (!ok) return false;

    // Magnifier data: blocks 21 to 63 of the 20 x 15 blocks of the image, a 3 x 3
    // rectangle, its middle block (bit 4) left out. Checked against the same extraction
    // done here on the image as it was sent.
    const std::uint8_t mask[2] = {0x10, 0x00};
    std::uint32_t size = 0;
    // The first call has no buffer and only learns the size in bytes; the second fills a buffer of
    // size / 4 words.
    V_InetGetMagGlassData(&image_, &size, nullptr, mask, 21, 63);
    std::vector<std::uint32_t> expected(size / 4);
    V_InetGetMagGlassData(&image_, &size, expected.data(), mask, 21, 63);
    // With 20 blocks to a row, 21 is row 1, column 1 and 63 is row 3, column 3. The size is also
    // held against 8 blocks of 64 pixels of 4 bytes, 2048 in all, so that both sides agreeing on a
    // wrong size still fails.
    ok = Command("get-mag-glass-data", {w, "1000", "21", "63"}, INET_SUCCESS, [&](const Response& r) {
      if (r.values.size() != 6 || r.values[1].bytes.size() != size || size != 8 * 64 * 4) return false;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::uint8_t* p = &r.values[1].bytes[4 * i];
        // Rebuilds each word from its bytes, lowest first, so the comparison does not depend on
        // the host's byte order: 11 22 33 44 becomes 0x44332211. The last byte is widened before
        // its shift so that it cannot overflow a signed int.
        if ((p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24)) != expected[i]) return false;
      }
      return true;
    });
    if (!ok) return false;
    // The server writes a file of its own naming, never the path it is given.
    if (!Command("save", {"C:\\Users\\someone\\copy.bmp", w, std::to_string(VINET_FILE_BMP), "0", "0", "0"},
                 INET_SUCCESS))
      return false;
    CheckSavedImage(server_.lastSaved(), kImageSeed, "the save command's copy");
    // From here the order is the test: the bitmap goes while the window is still open, so the next
    // failure can only come from the missing bitmap.
    if (!Command("free-bitmap", {"1"}, INET_SUCCESS)) return false;
    log_.Line("demo", "-- on purpose: magnifier data of the freed bitmap; expected to fail with INET_ERR_NO_BITMAP");
    if (!Command("get-mag-glass-data", {w, "1000", "21", "63"}, INET_ERR_NO_BITMAP)) return false;
    if (!Command("close-win", {w}, INET_SUCCESS) || !Command("close-win", {std::to_string(loaded)}, INET_SUCCESS))
      return false;
    log_.Line("demo", "-- on purpose: window %s closed a second time; expected to fail with INET_ERR_INVALID_PARAMETER",
              w.c_str());
    return Command("close-win", {w}, INET_ERR_INVALID_PARAMETER);
  }

  bool Close() {
    log_.Line("demo", "-- graceful close");
    if (!Step(client_.Close(kStepMs), "client closes gracefully")) return false;
    // The client's close returns on its own side's view, so the server gets time to count the
    // connection as gone.
    RunUntil([&] { return server_.clientsOpen() == 0; }, kStepMs);
    return checks_.Expect(server_.clientsOpen() == 0, "server sees the close");
  }

  // The seed a picture was made with must also be given when it is checked, since the comparison
  // has no other reference.
  static constexpr std::uint32_t kImageSeed = 0x000000;
  static constexpr std::uint32_t kLargeSeed = 0x5A3C00;

  Log& log_;
  Checks checks_;
  Server server_;
  // Declared after server_, so it is destroyed before it.
  Client client_;
  // Both bitmaps start zeroed because the destructor frees them even if the session stopped before
  // they were made.
  VINET_BITMAP image_{};
  VINET_BITMAP large_{};
  std::string imageName_;
  // Index of the next arrival expected at the server. Every step that sends something the server
  // lists must advance it exactly once, or all later steps look at the wrong entry.
  std::size_t arrivals_ = 0;
};

}  // namespace

int RunDemo(const Args& args) {
  Verbosity verbosity = Verbosity::kNormal;
  bool help = false;
  std::string outDir;
  // --help is acted on only after the loop, so a wrong option is reported even when help was asked
  // for too.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (CommonOption(a, &verbosity, &help)) continue;
    if (a == "--out") {
      if (!OptionValue(args, &i, &outDir)) return UsageError("demo", "--out needs a folder");
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("demo", "unknown option '" + a + "'");
    } else {
      return UsageError("demo", "unexpected argument '" + a + "'");
    }
  }
  if (help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  std::string error;
  // Decided before outDir is filled in, because afterwards a temporary folder looks like any
  // other. Only a folder made here is removed at the end.
  const bool temporary = outDir.empty();
  if (temporary) {
    outDir = MakeTempDirectory("vinet-demo");
    if (outDir.empty()) return Fail(kExitFailed, "demo: cannot create a temporary folder");
  } else {
    outDir = WithoutTrailingSlash(outDir);
    if (!MakeDirectories(outDir, &error) || !IsWritableDirectory(outDir, &error))
      return Fail(kExitFailed, "demo: cannot save into %s: %s", outDir.c_str(), error.c_str());
  }

  Log log(verbosity);
  if (V_InetStartUp() != INET_SUCCESS) return Fail(kExitFailed, "demo: the socket layer cannot start");
  log.Line("demo", "a server and a client on 127.0.0.1, one event loop; received files go to %s%s",
           outDir.c_str(), temporary ? " (removed at the end)" : "");
  int failed = 0, count = 0;
  {
    // The inner scope destroys the server and client before V_InetShutDown, while the socket layer
    // is still up. The totals are copied out because the checks go with them.
    Demo demo(log, outDir);
    CatchStopSignals();
    demo.Run();
    demo.Stop();
    failed = static_cast<int>(demo.checks().failures().size());
    count = demo.checks().count();
  }
  V_InetShutDown();
  // Comes after the checks, which read the saved files back from this folder.
  if (temporary) RemoveTree(outDir);
  if (failed == 0) {
    log.Always("demo: all %d checks passed in %.0f ms", count, log.ElapsedMs());
    return kExitOk;
  }
  log.Always("demo: %d of %d checks FAILED", failed, count);
  return kExitFailed;
}

}  // namespace vinet::tool
