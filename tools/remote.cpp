// The remote-window command set as the program speaks it (see remote.h): the table of
// commands first, then sending and reading, then the answering model.
#include "remote.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "media.h"

namespace vinet::tool {

// The one table behind parsing, describing, sending and type checks. In each row `kinds`, `usage`
// and `defaults` must have the same number of entries, because ParseCommandArgs indexes all three
// by argument position. A default cannot contain a space, since the defaults are split at spaces.
const std::vector<CommandInfo>& CommandSet() {
  static const std::vector<CommandInfo> kSet = {
      {"load", INET_CMD_LOAD, "sddu", "PATH X Y FLAGS", "image-1.bmp 0 0 0"},
      {"save", INET_CMD_SAVE, "sudddu", "PATH WINDOW FORMAT P1 P2 FLAGS", "copy.bmp 1 1 0 0 0"},
      {"create-win", INET_CMD_CREATE_WIN, "ssuddddu", "TITLE CLASS STYLE X Y WIDTH HEIGHT PARENT",
       "vinet view 0 0 0 320 240 0"},
      {"size-win", INET_CMD_SIZE_WIN, "udddd", "WINDOW X Y WIDTH HEIGHT", "1 0 0 640 480"},
      {"close-win", INET_CMD_CLOSE_WIN, "u", "WINDOW", "1"},
      {"show-win", INET_CMD_SHOW_WIN, "ud", "WINDOW SHOW", "1 1"},
      {"set-rect", INET_CMD_SET_RECT, "uddddd", "WINDOW KIND LEFT TOP RIGHT BOTTOM", "1 0 0 0 64 64"},
      {"attach-bitmap", INET_CMD_ATTACH_BITMAP, "uu", "WINDOW BITMAP", "1 1"},
      {"free-bitmap", INET_CMD_FREE_BITMAP, "u", "BITMAP", "1"},
      {"get-mag-glass-data", INET_CMD_GET_MAG_GLASS_DATA, "umdd", "WINDOW MASK FIRST LAST",
       "1 00 0 0"},
  };
  return kSet;
}

// The pointer stays valid for the rest of the program, as it refers to an element of the static,
// constant table. Null means that no command has this name; the match is exact, including case.
const CommandInfo* FindCommand(const std::string& name) {
  for (const CommandInfo& c : CommandSet())
    if (name == c.name) return &c;
  return nullptr;
}

// The same lookup by wire code, used for commands that arrive from a peer. A null result is an
// ordinary case there, which Answer turns into an error response.
const CommandInfo* FindCommand(std::uint32_t code) {
  for (const CommandInfo& c : CommandSet())
    if (code == c.code) return &c;
  return nullptr;
}

namespace {

// Runs of spaces produce no empty words. The terminating NUL is handled like a space first, so
// that the last word is stored before the loop ends.
std::vector<std::string> SplitWords(const char* text) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = text;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word.push_back(*p);
    }
  }
  return words;
}

// Reads decimal or 0x-prefixed hex into 64 bits, so one type can carry both the signed and the
// unsigned 32-bit range. "-0x10" gives -16 when signed; when unsigned, the minus sign is refused
// as a non-digit. `value` is written on success alone.
bool ParseNumber(const std::string& word, bool isSigned, std::int64_t* value) {
  if (word.empty()) return false;
  std::size_t i = 0;
  bool negative = false;
  if (word[0] == '-' && isSigned) {
    negative = true;
    i = 1;
  }
  int base = 10;
  // Needs at least one character after the prefix. A bare "0x" therefore stays decimal and fails
  // at the 'x'.
  if (word.size() > i + 2 && word[i] == '0' && (word[i + 1] == 'x' || word[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Catches a lone "-", which has no digits left.
  if (i >= word.size()) return false;
  std::uint64_t v = 0;
  for (; i < word.size(); ++i) {
    const char c = word[i];
    int digit = c >= '0' && c <= '9' ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
    if (digit < 0) return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checked after every digit, so `v` is at most 32 bits wide before the next multiplication and
    // the 64-bit sum cannot wrap, however long the word is.
    if (v > 0xFFFFFFFFull) return false;
  }
  const std::int64_t n = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  // The signed range is tested after the sign is applied: -2147483648 passes, while 2147483648 and
  // 0xFFFFFFFF are refused.
  if (isSigned && (n < INT32_MIN || n > INT32_MAX)) return false;
  *value = n;
  return true;
}

// Turns each pair of digits into a byte through ParseNumber, so "0f01" becomes 0x0f, 0x01. An odd
// length fails. An empty word succeeds with no bytes, and a bad pair leaves the earlier bytes in
// `bytes`.
bool ParseHex(const std::string& word, Bytes* bytes) {
  if (word.size() % 2 != 0) return false;
  bytes->clear();
  for (std::size_t i = 0; i < word.size(); i += 2) {
    std::int64_t v = 0;
    if (!ParseNumber("0x" + word.substr(i, 2), false, &v)) return false;
    bytes->push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

std::string Hex(const Bytes& bytes) {
  std::string out;
  // Two digits and the terminating NUL.
  char pair[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

// A string in double quotes for the log. It may come from the peer, and the log goes
// to a terminal: control characters (C0, DEL, C1) are shown as \xNN and a quote of its
// own as \", so the line shows the whole string and nothing else. Backslashes stay as
// they are, for the sake of Windows paths.
std::string Quoted(const std::u16string& text) {
  std::u16string kept;
  std::string out = "\"";
  // Ordinary characters are gathered and converted as a run. Surrogates lie above the escaped
  // ranges, so a pair is never split between two conversions.
  auto flush = [&] {
    out += Utf8(kept);
    kept.clear();
  };
  for (char16_t c : text) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == u'"') {
      // The run before the escaped character has to go out first, or the output would lose its
      // order.
      flush();
      // Starts out as the escape for a quote; a control character overwrites it, for example 0x1b
      // with \x1b.
      char escaped[8] = "\\\"";
      if (c != u'"') std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      kept.push_back(c);
    }
  }
  flush();
  return out + "\"";
}

// A parameter's C string for the wrappers: null for a string without data.
const VINET_WCHAR* Text(const std::u16string& s) {
  return reinterpret_cast<const VINET_WCHAR*>(s.c_str());
}

}  // namespace

// Missing words are filled from the right-hand defaults, then each word is converted by its letter
// in `kinds`. `args` is reset before the conversion, so after a bad word it holds only the
// arguments parsed before it; with too many words it is not touched.
bool ParseCommandArgs(const CommandInfo& info, const std::vector<std::string>& words,
                      CommandArgs* args, std::string* error) {
  const std::size_t arity = std::strlen(info.kinds);
  if (words.size() > arity) {
    *error = std::string(info.name) + " takes " + std::to_string(arity) +
             (arity == 1 ? " argument (" : " arguments (") + info.usage + "), not " +
             std::to_string(words.size());
    return false;
  }
  std::vector<std::string> all = words;
  const std::vector<std::string> defaults = SplitWords(info.defaults);
  // Defaults are taken by position, not from the start of their list: "size-win 2" becomes 2 0 0
  // 640 480.
  for (std::size_t i = all.size(); i < arity; ++i) all.push_back(defaults[i]);
  *args = CommandArgs{};
  const std::vector<std::string> names = SplitWords(info.usage);
  for (std::size_t i = 0; i < arity; ++i) {
    const char kind = info.kinds[i];
    const std::string& word = all[i];
    bool ok = true;
    std::int64_t n = 0;
    switch (kind) {
      case 's':
        args->strings.push_back(Utf16Path(word));
        break;
      case 'd':
      case 'u':
        // Only 'd' allows a negative number. The number is stored even on failure, but `ok` then
        // ends the parse below.
        ok = ParseNumber(word, kind == 'd', &n);
        args->numbers.push_back(n);
        break;
      case 'm':
        ok = ParseHex(word, &args->buffer);
        break;
    }
    if (!ok) {
      *error = std::string(info.name) + ": " + names[i] + " must be " +
               (kind == 'd' ? "a 32-bit integer" : kind == 'u' ? "an unsigned 32-bit integer"
                                                               : "hex bytes, like 00 or 0f01") +
               ", not '" + word + "'";
      return false;
    }
  }
  return true;
}

// A long mask is shown by its first bytes.
constexpr std::size_t kShownBytes = 8;

// Strings and numbers are stored in separate lists, so each has its own counter, advanced only by
// its own kind. `args` must have been made for this same `info`, or the counters run past the
// lists.
std::string DescribeCommand(const CommandInfo& info, const CommandArgs& args) {
  std::string out = info.name;
  std::size_t s = 0, n = 0;
  for (const char* k = info.kinds; *k; ++k) {
    out += ' ';
    if (*k == 's') out += Quoted(args.strings[s++]);
    else if (*k == 'm') out += args.buffer.size() <= kShownBytes
                                   ? Hex(args.buffer)
                                   : Hex(Bytes(args.buffer.begin(), args.buffer.begin() + kShownBytes)) +
                                         "...(" + std::to_string(args.buffer.size()) + " bytes)";
    else out += std::to_string(args.numbers[n++]);
  }
  return out;
}

// Picks the library's wrapper by code. The indices count within `strings` or `numbers`, not over
// all arguments: for save, u(0) is WINDOW, although PATH comes before it on the command line. `a`
// must hold the full set for `info`, as ParseCommandArgs leaves it.
std::int32_t SendCommand(VINET_SOCKET socket, std::uint32_t id, const CommandInfo& info,
                         const CommandArgs& a) {
  // Narrowing loses nothing here, because ParseNumber has already held each value to the 32-bit
  // range of its kind.
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(a.numbers[i]); };
  auto d = [&](std::size_t i) { return static_cast<std::int32_t>(a.numbers[i]); };
  switch (info.code) {
    case INET_CMD_LOAD:
      return V_InetSendLoadCmd(socket, id, Text(a.strings[0]), d(0), d(1), u(2));
    case INET_CMD_SAVE:
      return V_InetSendSaveCmd(socket, id, Text(a.strings[0]), u(0), d(1), d(2), d(3), u(4));
    case INET_CMD_CREATE_WIN:
      return V_InetSendCreateWinCmd(socket, id, Text(a.strings[0]), Text(a.strings[1]), u(0), d(1),
                                    d(2), d(3), d(4), u(5));
    case INET_CMD_SIZE_WIN:
      return V_InetSendSizeWinCmd(socket, id, u(0), d(1), d(2), d(3), d(4));
    case INET_CMD_CLOSE_WIN:
      return V_InetSendCloseWinCmd(socket, id, u(0));
    case INET_CMD_SHOW_WIN:
      return V_InetSendShowWinCmd(socket, id, u(0), d(1));
    case INET_CMD_SET_RECT:
      return V_InetSendSetRectCmd(socket, id, u(0), d(1), d(2), d(3), d(4), d(5));
    case INET_CMD_ATTACH_BITMAP:
      return V_InetSendAttachBitmapCmd(socket, id, u(0), u(1));
    case INET_CMD_FREE_BITMAP:
      return V_InetSendFreeBitmapCmd(socket, id, u(0));
    case INET_CMD_GET_MAG_GLASS_DATA:
      // The mask is not in `numbers`, so FIRST and LAST are numbers 1 and 2. An empty mask is sent
      // as count 0 with a null pointer.
      return V_InetSendGetMagGlassDataCmd(socket, id, u(0), static_cast<std::uint32_t>(a.buffer.size()),
                                          a.buffer.empty() ? nullptr : a.buffer.data(), d(1), d(2));
    default:
      return INET_ERR_INVALID_PARAMETER;
  }
}

// Copies a list of VINET_PARAMETER records into values that own their data. A null list or a count
// of zero or less gives an empty vector. There is one value per record, even for an unknown type,
// so positions keep matching the sender's.
std::vector<Value> ReadParameters(std::int32_t count, const void* parameters) {
  std::vector<Value> values;
  if (!parameters || count <= 0) return values;
  const auto* records = static_cast<const std::uint8_t*>(parameters);
  for (std::int32_t i = 0; i < count; ++i) {
    // Records and data may lie at any alignment.
    VINET_PARAMETER p;
    std::memcpy(&p, records + static_cast<std::size_t>(i) * sizeof p, sizeof p);
    Value v;
    v.type = p.type;
    const auto low = static_cast<std::uint32_t>(p.value);
    switch (p.type) {
      // The type decides how the low bits are widened: 0xFF becomes -1 as a CHAR but 255 as a
      // UCHAR.
      case INET_PARAM_INT: v.number = static_cast<std::int32_t>(low); break;
      case INET_PARAM_UINT: v.number = low; break;
      case INET_PARAM_CHAR: v.number = static_cast<std::int8_t>(low); break;
      case INET_PARAM_UCHAR: v.number = static_cast<std::uint8_t>(low); break;
      case INET_PARAM_SHORT: v.number = static_cast<std::int16_t>(low); break;
      case INET_PARAM_USHORT: v.number = static_cast<std::uint16_t>(low); break;
      case INET_PARAM_STRING:
      case INET_PARAM_BUFFER:
        // For strings and buffers `value` is an address and `size` a length in bytes. If either is
        // zero, the value stays empty with hasData false.
        if (p.size > 0 && p.value) {
          v.hasData = true;
          const auto* data = reinterpret_cast<const std::uint8_t*>(p.value);
          if (p.type == INET_PARAM_BUFFER) {
            v.bytes.assign(data, data + p.size);
          } else {
            // Bytes to UTF-16 units; an odd last byte is dropped. The copy goes through memcpy
            // because the data may not be aligned for char16_t.
            v.text.resize(p.size / 2);
            std::memcpy(&v.text[0], data, v.text.size() * 2);
            // Cuts at the first NUL, so a terminator counted in `size`, and whatever follows it,
            // does not become part of the text.
            const std::size_t end = v.text.find(u'\0');
            if (end != std::u16string::npos) v.text.resize(end);
          }
        }
        break;
      default:
        break;
    }
    values.push_back(std::move(v));
  }
  return values;
}

// Buffers are shown by size only, and received strings go through Quoted, because this text ends
// up in the log.
std::string DescribeValues(const std::vector<Value>& values) {
  std::string out;
  for (const Value& v : values) {
    if (!out.empty()) out += ", ";
    switch (v.type) {
      case INET_PARAM_STRING:
        out += v.hasData ? "string " + Quoted(v.text) : "string (none)";
        break;
      case INET_PARAM_BUFFER:
        out += "buffer " + Size(v.bytes.size());
        break;
      case INET_PARAM_INT: out += "int " + std::to_string(v.number); break;
      case INET_PARAM_UINT: out += "uint " + std::to_string(v.number); break;
      default: out += "type " + std::to_string(v.type) + " " + std::to_string(v.number); break;
    }
  }
  return out.empty() ? "no parameters" : out;
}

// Success adds detail where the values have the expected shape; otherwise they are listed
// generically, so an unusual response from a peer is still shown. The count and type are tested
// before a value is indexed.
std::string DescribeResponse(std::uint32_t code, std::int32_t result, const std::vector<Value>& values) {
  std::string out = "result " + std::to_string(result);
  if (result != INET_SUCCESS) return out + ", " + ResultText(result);
  out += " (success)";
  const bool window = code == INET_CMD_LOAD || code == INET_CMD_CREATE_WIN;
  if (window && values.size() == 1 && values[0].type == INET_PARAM_UINT) {
    // Both commands answer with the new window's number, which the user needs for later commands.
    out += ": window " + std::to_string(values[0].number);
  } else if (code == INET_CMD_GET_MAG_GLASS_DATA && values.size() == 6 &&
             values[1].type == INET_PARAM_BUFFER) {
    const Bytes& pixels = values[1].bytes;
    // Four bytes make a pixel, so a buffer of 256 bytes is 64 pixels, the content of one full 8 by
    // 8 block.
    out += ": " + std::to_string(pixels.size() / 4) + " pixels (" + Size(pixels.size()) + ")";
    if (pixels.size() >= 4) {
      char first[32];
      std::snprintf(first, sizeof first, ", first 0x%06x",
                    pixels[0] | (pixels[1] << 8) | (pixels[2] << 16) | (pixels[3] << 24));
      out += first;
    }
    // Values 2 and 3 are the mask's count and bytes, which puts FIRST and LAST at 4 and 5.
    out += ", blocks " + std::to_string(values[4].number) + " to " + std::to_string(values[5].number);
  } else if (!values.empty()) {
    out += ": " + DescribeValues(values);
  }
  return out;
}

// ---- the answering model ----

struct RemoteWindows::Window {
  std::u16string title;
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
  // The number of a bitmap in bitmaps_, or 0 for none. A window does not own its bitmap, and
  // several windows can show the same one.
  std::uint32_t bitmap = 0;
  std::int32_t rect[5] = {};
};

// Owns its pixels through the destructor, so erasing or replacing an entry in bitmaps_ frees the
// image.
struct RemoteWindows::Bitmap {
  std::string name;
  VINET_BITMAP image{};
  ~Bitmap() { V_InetBitmapFree(&image); }
};

namespace {

// Images held for the commands; older ones are let go beyond either bound (the newest
// stays whatever its size). The pixels: as many as the largest image the toolkit makes.
constexpr std::size_t kMaxBitmaps = 8;
constexpr std::int64_t kMaxHeldPixels = VINET_BITMAP_MAX_PIXELS;
// The largest magnifier answer built for a peer.
constexpr std::uint32_t kMaxMagnifierBytes = 64u << 20;

// Whether `values` has the types of `kinds` (m: a uint count, then a buffer of it).
bool Matches(const char* kinds, const std::vector<Value>& values) {
  // Index into the values, which runs ahead of the letters: one 'm' takes up two values. "umdd"
  // therefore matches five values.
  std::size_t i = 0;
  for (const char* k = kinds; *k; ++k) {
    if (*k == 'm') {
      // Both values must exist before either is read, and the announced count has to equal the
      // bytes that really came.
      if (i + 2 > values.size() || values[i].type != INET_PARAM_UINT ||
          values[i + 1].type != INET_PARAM_BUFFER ||
          values[i + 1].bytes.size() != static_cast<std::uint64_t>(values[i].number))
        return false;
      i += 2;
      continue;
    }
    const std::uint32_t type = *k == 's' ? INET_PARAM_STRING : *k == 'd' ? INET_PARAM_INT : INET_PARAM_UINT;
    if (i >= values.size() || values[i].type != type) return false;
    ++i;
  }
  // Surplus values are refused as well as missing ones.
  return i == values.size();
}

// The last component of a path of either convention.
std::string BaseName(const std::string& path) {
  // Both separators count on every platform: "C:\pics\a.bmp" and "/pics/a.bmp" each give "a.bmp".
  // A path that ends in a separator gives an empty name.
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::int32_t I(const Value& v) { return static_cast<std::int32_t>(v.number); }
std::uint32_t U(const Value& v) { return static_cast<std::uint32_t>(v.number); }

}  // namespace

RemoteWindows::RemoteWindows(Log& log, std::string outDir) : log_(log), outDir_(std::move(outDir)) {}

// Defined here because destroying the maps' unique_ptrs needs the complete Window and Bitmap
// types, which the header only declares.
RemoteWindows::~RemoteWindows() = default;

// Stores a copy under `id`, replacing and freeing an image already there, then evicts until both
// bounds hold. If the copy fails, nothing changes.
void RemoteWindows::AddBitmap(std::uint32_t id, const std::string& name, const VINET_BITMAP& bitmap) {
  auto b = std::make_unique<Bitmap>();
  b->name = name;
  if (CopyBitmap(bitmap, &b->image) != INET_SUCCESS) return;
  bitmaps_[id] = std::move(b);
  // Widened to 64 bits before the multiplication, so large images cannot overflow the sum.
  auto pixels = [this] {
    std::int64_t n = 0;
    for (const auto& held : bitmaps_) n += std::int64_t{held.second->image.width} * held.second->image.height;
    return n;
  };
  // The size test comes first, so one image always remains, even if it alone exceeds the pixel
  // bound. The pixels are summed again each round, since every eviction changes them.
  while (bitmaps_.size() > 1 && (bitmaps_.size() > kMaxBitmaps || pixels() > kMaxHeldPixels)) {
    // The map is ordered by number, so its first entry is the oldest as long as numbers grow with
    // each received image.
    const std::uint32_t oldest = bitmaps_.begin()->first;
    // Windows that showed the image are detached before it goes, so none keeps a number that no
    // longer exists.
    for (auto& w : windows_)
      if (w.second->bitmap == oldest) w.second->bitmap = 0;
    bitmaps_.erase(bitmaps_.begin());
  }
}

// Answers a failed command in the form its code calls for. Three commands have responses with
// values of their own, which are sent as zero and null here; the rest share the generic response.
// The return value is the send's result, while `result` goes to the peer and into lastResult_.
std::int32_t RemoteWindows::SendFailure(VINET_SOCKET s, std::uint32_t code, std::uint32_t id,
                                        std::int32_t result) {
  lastResult_ = result;
  switch (code) {
    case INET_CMD_LOAD: return V_InetSendLoadRsp(s, id, 0, 0, nullptr, result);
    case INET_CMD_CREATE_WIN: return V_InetSendCreateWinRsp(s, id, 0, 0, nullptr, result);
    case INET_CMD_GET_MAG_GLASS_DATA:
      return V_InetSendGetMagGlassDataRsp(s, id, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, result);
    default: return V_InetSendRsp(s, code, id, nullptr, result);
  }
}

// Each path sends one response. Checks run from general to specific: known code, callback status,
// value types, then the command's own rules. State changes only after a command has passed its
// checks.
std::int32_t RemoteWindows::Answer(VINET_SOCKET s, std::uint32_t code, std::uint32_t id,
                                   std::int32_t status, const std::vector<Value>& v) {
  // Success is assumed; SendFailure overwrites it, and save sets its own result.
  lastResult_ = INET_SUCCESS;
  const CommandInfo* info = FindCommand(code);
  if (!info) {
    log_.Line("server", "command %u #%u: unknown code, answered %s", code, id,
              V_InetResultName(INET_ERR_INVALID_PARAMETER));
    return SendFailure(s, code, id, INET_ERR_INVALID_PARAMETER);
  }
  if (status != INET_SUCCESS) return SendFailure(s, code, id, status);
  // The cases below index `v` without further checks and rely on this match of count and types.
  if (!Matches(info->kinds, v)) return SendFailure(s, code, id, INET_ERR_INVALID_PARAMETER);

  // The pointer is borrowed from the map and is valid until that window is erased. Null stands for
  // an unknown number.
  auto window = [&](std::size_t i) -> Window* {
    auto it = windows_.find(U(v[i]));
    return it == windows_.end() ? nullptr : it->second.get();
  };
  auto bitmap = [&](std::uint32_t bid) -> Bitmap* {
    auto it = bitmaps_.find(bid);
    return it == bitmaps_.end() ? nullptr : it->second.get();
  };

  switch (code) {
    case INET_CMD_LOAD: {
      // Only images we received, by the name we gave them; the peer's folders are not ours.
      const std::string name = BaseName(Utf8(v[0].text));
      // Goes through the bitmaps by ascending number, so of two images with the same name the
      // lower-numbered one is shown.
      for (auto& b : bitmaps_) {
        if (b.second->name != name) continue;
        auto w = std::make_unique<Window>();
        w->title = Utf16Path(name);
        w->x = I(v[1]);
        w->y = I(v[2]);
        w->width = b.second->image.width;
        w->height = b.second->image.height;
        w->bitmap = b.first;
        // Numbers start at 1 and are not given out again when a window closes. That leaves 0 free
        // to mean no window in a failure response.
        const std::uint32_t wid = nextWindow_++;
        windows_[wid] = std::move(w);
        return V_InetSendLoadRsp(s, id, wid, 0, nullptr, INET_SUCCESS);
      }
      // The peer gets the same error as for a file that cannot be opened.
      return SendFailure(s, code, id, INET_ERR_FILE_OPEN);
    }
    case INET_CMD_SAVE: {
      Window* w = window(1);
      if (!w) return SendFailure(s, code, id, INET_ERR_INVALID_PARAMETER);
      // A window whose bitmap was freed, evicted or never attached holds 0 and ends in the
      // no-bitmap error below.
      Bitmap* b = bitmap(w->bitmap);
      if (!b) return SendFailure(s, code, id, INET_ERR_NO_BITMAP);
      if (outDir_.empty()) {
        log_.Line("server", "save %s: refused, no --out folder", Quoted(v[0].text).c_str());
        return SendFailure(s, code, id, INET_ERR_FILE_WRITE);
      }
      // A name of our own in our folder, whatever path the peer asked for.
      int fd = -1;
      std::string error;
      // Named for what it holds: saved-N.png, .jpg, or .bmp for the BMP formats.
      const std::string path = CreateNumberedFile(outDir_, "saved", ImageFormatOf(I(v[2])).extension, &fd, &error);
      if (path.empty()) return SendFailure(s, code, id, INET_ERR_FILE_WRITE);
      ::close(fd);
      // P1: the JPEG quality or PNG level, as V_InetSendBitmap takes it.
      const std::int32_t r = V_InetBitmapSaveFileEx(&b->image, ApiText(Utf16Path(path)), I(v[2]), I(v[3]), I(v[4]));
      log_.Line("server", "save %s -> %s: %s", Quoted(v[0].text).c_str(), path.c_str(),
                ResultText(r).c_str());
      // A failed save removes the file created above, so no empty or partial image is left.
      // lastSaved_ then keeps the path of the previous success.
      if (r != INET_SUCCESS) ::unlink(path.c_str());
      else lastSaved_ = path;
      // Save sends its own response type with `r` even on failure, not through SendFailure, so the
      // result has to be recorded here.
      lastResult_ = r;
      return V_InetSendSaveRsp(s, id, 0, nullptr, r);
    }
    case INET_CMD_CREATE_WIN: {
      // Tested before a number is taken, so a refused command leaves no window and no gap in the
      // numbering.
      if (I(v[5]) < 0 || I(v[6]) < 0) return SendFailure(s, code, id, INET_ERR_INVALID_PARAMETER);
      auto w = std::make_unique<Window>();
      w->title = v[0].text;
      // Values 3 to 6 are X, Y, WIDTH and HEIGHT, after TITLE, CLASS and STYLE.
      w->x = I(v[3]);
      w->y = I(v[4]);
      w->width = I(v[5]);
      w->height = I(v[6]);
      const std::uint32_t wid = nextWindow_++;
      windows_[wid] = std::move(w);
      return V_InetSendCreateWinRsp(s, id, wid, 0, nullptr, INET_SUCCESS);
    }
    case INET_CMD_SIZE_WIN: {
      Window* w = window(0);
      // X and Y may be negative; only the size may not.
      if (!w || I(v[3]) < 0 || I(v[4]) < 0) return SendFailure(s, code, id, INET_ERR_INVALID_PARAMETER);
      w->x = I(v[1]);
      w->y = I(v[2]);
      w->width = I(v[3]);
      w->height = I(v[4]);
      return V_InetSendSizeWinRsp(s, id, 0, nullptr, INET_SUCCESS);
    }
    case INET_CMD_CLOSE_WIN: {
      // Only the window goes. Its bitmap stays in bitmaps_ and can still be loaded or attached.
      if (!windows_.erase(U(v[0]))) return SendFailure(s, code, id, INET_ERR_INVALID_PARAMETER);
      return V_InetSendCloseWinRsp(s, id, 0, nullptr, INET_SUCCESS);
    }
    case INET_CMD_SHOW_WIN: {
      Window* w = window(0);
      if (!w) return SendFailure(s, code, id, INET_ERR_INVALID_PARAMETER);
      w->visible = I(v[1]) != 0;
      return V_InetSendShowWinRsp(s, id, 0, nullptr, INET_SUCCESS);
    }
    case INET_CMD_SET_RECT: {
      Window* w = window(0);
      if (!w) return SendFailure(s, code, id, INET_ERR_INVALID_PARAMETER);
      // KIND comes first, then the four edges, just as they were received.
      for (int i = 0; i < 5; ++i) w->rect[i] = I(v[1 + i]);
      return V_InetSendSetRectRsp(s, id, 0, nullptr, INET_SUCCESS);
    }
    case INET_CMD_ATTACH_BITMAP: {
      Window* w = window(0);
      if (!w) return SendFailure(s, code, id, INET_ERR_INVALID_PARAMETER);
      // Checked before the assignment, so a failed attach leaves the window's former bitmap in
      // place.
      if (!bitmap(U(v[1]))) return SendFailure(s, code, id, INET_ERR_NO_BITMAP);
      w->bitmap = U(v[1]);
      return V_InetSendAttachBitmapRsp(s, id, 0, nullptr, INET_SUCCESS);
    }
    case INET_CMD_FREE_BITMAP: {
      if (!bitmaps_.erase(U(v[0]))) return SendFailure(s, code, id, INET_ERR_NO_BITMAP);
      // Detaches each window that showed the bitmap. Otherwise a later image under the same number
      // would appear in them.
      for (auto& w : windows_)
        if (w.second->bitmap == U(v[0])) w.second->bitmap = 0;
      return V_InetSendFreeBitmapRsp(s, id, 0, nullptr, INET_SUCCESS);
    }
    case INET_CMD_GET_MAG_GLASS_DATA: {
      Window* w = window(0);
      if (!w) return SendFailure(s, code, id, INET_ERR_INVALID_PARAMETER);
      Bitmap* b = bitmap(w->bitmap);
      if (!b) return SendFailure(s, code, id, INET_ERR_NO_BITMAP);
      const Bytes& mask = v[2].bytes;
      // The mask takes up values 1 and 2, its count and its bytes, which moves FIRST and LAST to 3
      // and 4.
      const std::int32_t first = I(v[3]), last = I(v[4]);
      // The mask comes from the peer: it must cover every block of the rectangle, or
      // the extraction would read past it.
      const std::int64_t across = (b->image.width + 7) / 8, down = (b->image.height + 7) / 8;
      std::int64_t blocks = 0;
      if (first >= 0 && last >= first && last < across * down) {
        const std::int64_t c0 = first % across, c1 = last % across;
        // FIRST and LAST are opposite corners of a rectangle, not the ends of a run. With 3 blocks
        // across, 1 to 5 covers columns 1 to 2 in rows 0 to 1, which is 4 blocks.
        if (c0 <= c1) blocks = (last / across - first / across + 1) * (c1 - c0 + 1);
      }
      // One mask bit per block, so those 4 blocks need one byte. If `blocks` stayed 0, any mask
      // passes here and the extraction call decides the result.
      if (static_cast<std::int64_t>(mask.size()) * 8 < blocks)
        return SendFailure(s, code, id, INET_ERR_INVALID_PARAMETER);
      const std::uint8_t none = 0;
      // An empty mask gets this far only when `blocks` is 0; the call then receives a pointer to
      // one zero byte instead of null.
      const std::uint8_t* maskBytes = mask.empty() ? &none : mask.data();
      std::uint32_t size = 0;
      // The first call has no output buffer and only asks for the size. That size is held to the
      // limit before memory is allocated for the second call.
      std::int32_t r = V_InetGetMagGlassData(&b->image, &size, nullptr, maskBytes, first, last);
      if (r == INET_SUCCESS && size > kMaxMagnifierBytes) r = INET_ERR_INVALID_PARAMETER;
      if (r != INET_SUCCESS) return SendFailure(s, code, id, r);
      std::vector<std::uint32_t> pixels(size / 4);
      r = V_InetGetMagGlassData(&b->image, &size, pixels.data(), maskBytes, first, last);
      if (r != INET_SUCCESS) return SendFailure(s, code, id, r);
      // On the wire the values are little-endian whatever this machine is.
      Bytes wire(size);
      // Lowest byte first: 0x00112233 goes out as 33 22 11 00.
      for (std::size_t i = 0; i < pixels.size(); ++i)
        for (int k = 0; k < 4; ++k) wire[4 * i + k] = static_cast<std::uint8_t>(pixels[i] >> (8 * k));
      // The mask and the block range are sent back with the pixels, so the peer can tell which
      // blocks the answer covers.
      return V_InetSendGetMagGlassDataRsp(s, id, size, wire.empty() ? nullptr : wire.data(),
                                          static_cast<std::uint32_t>(mask.size()),
                                          mask.empty() ? nullptr : mask.data(), first, last, 0,
                                          nullptr, INET_SUCCESS);
    }
    default:
      return SendFailure(s, code, id, INET_ERR_INVALID_PARAMETER);
  }
}

}  // namespace vinet::tool
