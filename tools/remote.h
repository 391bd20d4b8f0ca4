// The remote-window command set as the program speaks it: the ten commands by name,
// sending one from command-line words, reading parameter lists, and the server's
// model of windows and bitmaps that answers them.
//
// The library fixes only each command's code and the types of its values; what they
// mean is ours to agree with our peer:
//   load PATH X Y FLAGS            a window showing the image named PATH -> window
//   save PATH WINDOW FORMAT P1 P2 FLAGS  the window's bitmap saved as a file
//   create-win TITLE CLASS STYLE X Y WIDTH HEIGHT PARENT  a new window -> window
//   size-win WINDOW X Y WIDTH HEIGHT, close-win WINDOW, show-win WINDOW SHOW,
//   set-rect WINDOW KIND LEFT TOP RIGHT BOTTOM
//   attach-bitmap WINDOW BITMAP    a received image (numbered from 1) into a window
//   free-bitmap BITMAP
//   get-mag-glass-data WINDOW MASK FIRST LAST  magnifier pixels of the window's bitmap;
//       MASK is hex ("00", "0f01"): blocks to leave out. Response: the pixel bytes
//       (0x00RRGGBB, little-endian), the mask, FIRST, LAST.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "log.h"
#include "vinet.h"

namespace vinet::tool {

// One command of the set. `kinds` has a letter per argument: s string, d int, u uint,
// m a byte buffer (sent as its count and its bytes).
struct CommandInfo {
  const char* name;
  std::uint32_t code;
  const char* kinds;
  const char* usage;     // "PATH X Y FLAGS"
  const char* defaults;  // the values of omitted arguments, space-separated
};

const std::vector<CommandInfo>& CommandSet();
const CommandInfo* FindCommand(const std::string& name);
const CommandInfo* FindCommand(std::uint32_t code);

// A command's arguments, one per letter of its kinds.
struct CommandArgs {
  std::vector<std::u16string> strings;
  std::vector<std::int64_t> numbers;  // d and u, in order
  Bytes buffer;                       // m
};

// Parses `words` (fewer than the command takes: the rest are its defaults). On failure
// returns false with `error` set.
bool ParseCommandArgs(const CommandInfo& info, const std::vector<std::string>& words,
                      CommandArgs* args, std::string* error);
// "create-win \"vinet\" \"view\" 0 10 10 320 240 0".
std::string DescribeCommand(const CommandInfo& info, const CommandArgs& args);
// Sends the command with its wrapper: the wrapper's result.
std::int32_t SendCommand(VINET_SOCKET socket, std::uint32_t id, const CommandInfo& info,
                         const CommandArgs& args);

// A received parameter, copied out of the library's buffer.
struct Value {
  std::uint32_t type = 0;
  std::int64_t number = 0;  // integer types
  std::u16string text;      // strings
  Bytes bytes;              // buffers
  bool hasData = false;     // strings and buffers
};
std::vector<Value> ReadParameters(std::int32_t count, const void* parameters);
// "uint 3, string \"a.bmp\", buffer 256 bytes".
std::string DescribeValues(const std::vector<Value>& values);
// A response as a line: "result 1 (success): window 3".
std::string DescribeResponse(std::uint32_t code, std::int32_t result, const std::vector<Value>& values);

// The answering side: windows and the bitmaps received so far. Never opens a file whose
// name came from the peer: load finds only the images it has received, under the names
// it saved them as, and save writes a file named by us into the output folder.
class RemoteWindows {
 public:
  // `outDir` empty: save is refused.
  RemoteWindows(Log& log, std::string outDir);
  ~RemoteWindows();
  RemoteWindows(const RemoteWindows&) = delete;
  RemoteWindows& operator=(const RemoteWindows&) = delete;

  // A received image becomes bitmap `id`, known to load as `name` (copied: the
  // library's bitmap is valid only during its event). Keeps the last few only.
  void AddBitmap(std::uint32_t id, const std::string& name, const VINET_BITMAP& bitmap);
  // Answers a command received on `socket`; `status` is the callback's. Returns the
  // send's result; lastResult() is the result word the response carried.
  std::int32_t Answer(VINET_SOCKET socket, std::uint32_t code, std::uint32_t id, std::int32_t status,
                      const std::vector<Value>& values);
  std::int32_t lastResult() const { return lastResult_; }
  // The file the last save command wrote, or empty.
  const std::string& lastSaved() const { return lastSaved_; }

 private:
  struct Window;
  struct Bitmap;
  std::int32_t SendFailure(VINET_SOCKET socket, std::uint32_t code, std::uint32_t id,
                           std::int32_t result);
  Log& log_;
  std::string outDir_;
  std::map<std::uint32_t, std::unique_ptr<Window>> windows_;
  std::map<std::uint32_t, std::unique_ptr<Bitmap>> bitmaps_;
  std::uint32_t nextWindow_ = 1;
  std::string lastSaved_;
  std::int32_t lastResult_ = INET_SUCCESS;
};

}  // namespace vinet::tool
