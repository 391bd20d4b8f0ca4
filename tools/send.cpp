// `vinet send`: the sending end for other processes and machines. Everything named on
// the command line is read and checked before connecting, so a bad file costs no
// connection.
#include <cctype>
#include <cstdio>
#include <memory>

#include "cli.h"
#include "client.h"
#include "files.h"
#include "media.h"
#include "net.h"
#include "progress.h"
#include "stats.h"

namespace vinet::tool {
namespace {

// The largest body the library sends: what a receiver counting in 32 bits can hold
// with its footer (vinet/transport.h).
constexpr std::uint64_t kMaxFrameBody = 0x7FFFFFFFu - 9;

// The defaults quoted in this text are typed by hand and live elsewhere in the code: user1, 'file'
// and 10000 ms are the starting values in RunSend. A change there has to be repeated here. The
// command table is not part of the text; PrintHelp generates it between kHelpTop and kHelpEnd.
const char kHelpTop[] =
    "usage: vinet send HOST:PORT [options] ITEM...\n"
    "\n"
    "Connects to a vinet server, sends each ITEM in order and waits until it has gone\n"
    "out (for a command: until its response is back), then closes gracefully.\n"
    "\n"
    "Items:\n"
    "  --image FILE          a BMP, PNG or JPEG file, sent as an image: as it is, or\n"
    "                        encoded again as --format says\n"
    "  --data FILE           a file's bytes as one data frame (see --type)\n"
    "  --raw TEXT            TEXT's bytes without a frame\n"
    "  --cmd NAME [ARG...]   a remote-window command; arguments left out take the\n"
    "                        defaults shown below\n"
    "Options:\n"
    "  --format FORMAT       how the --image items after it are encoded: bmp (24-bit),\n"
    "                        png or jpeg; 'file' (the default) sends the file unchanged\n"
    "  --quality N           for the --image items after it: the JPEG quality, 1 to 100\n"
    "                        (default 90), or the PNG compression level, 1 to 9\n"
    "                        (default 6); needs --format png or jpeg\n"
    "  --type TYPE           frame type of the --data items after it: user1 (default),\n"
    "                        user2, user3, user4 or mmdata\n"
    "  --timeout MS          the longest the whole session may take: connecting, every\n"
    "                        item and the close (default 10000)\n"
    "  -q, -v                fewer log lines (responses and errors only), or every event\n"
    "                        and, at the end, the connection's statistics\n"
    "\n"
    "Commands, with the defaults of their arguments in brackets. TITLE, CLASS and PATH\n"
    "are text (quote spaces for the shell); MASK is hex bytes, two digits a byte, like\n"
    "10 or 0f01; the other arguments are integers (decimal, or hex as 0x1f):\n";

// Scripts depend on these three codes, so every return path in RunSend has to keep to them: Fail
// with kExitFailed for files, connection and responses, UsageError for anything wrong on the
// command line.
const char kHelpEnd[] =
    "\n"
    "Exit status: 0 when everything went out and every response reports success; 1 when\n"
    "the connection fails, a file cannot be read, or a response reports a failure; 2 for\n"
    "bad arguments.\n";

// One ITEM of the command line, filled in three stages: the parse loop sets the kind and the
// option values in force at that point, the loading pass adds the content, and the session loop
// sends it. With its own destructor and a unique_ptr member an Item can be neither copied nor
// moved, so the vector has to hold pointers to Items.
struct Item {
  enum Kind { kImage, kData, kRaw, kCommand } kind;
  // For --image and --data this is first the path. The loading pass opens that path and then
  // overwrites the label with the text shown to the user, so the path cannot be recovered from it
  // afterwards.
  std::string label;
  // For --raw it is filled while parsing, for --image it holds the whole file.
  Bytes bytes;
  MappedFile file;  // --data: the file's bytes, loaded (read into `bytes` if it says size 0)
  std::int32_t type = INET_TYPE_USER1;
  std::unique_ptr<VINET_BITMAP> bitmap;
  std::int32_t format = 0;  // --image: VINET_FILE_ to encode as, 0: the file's bytes
  // 0 means that no --quality was given. It is passed on to SendBitmap as 0, which leaves the
  // default to the encoding side.
  std::int32_t quality = 0;
  // Points at the entry FindCommand returned; the Item does not own it.
  const CommandInfo* command = nullptr;
  CommandArgs args;
  // The destructor body runs before the members are destroyed, so the library releases what it
  // attached to the bitmap while the struct still exists, and unique_ptr then deletes the struct.
  // Items live until RunSend returns, so this happens after V_InetShutDown, or without any
  // V_InetStartUp when a check fails early.
  ~Item() {
    if (bitmap) V_InetBitmapFree(bitmap.get());
  }
};

// The match is exact and case-sensitive. On failure *type keeps its old value.
bool ParseType(const std::string& text, std::int32_t* type) {
  static const struct {
    const char* name;
    std::int32_t type;
  } kTypes[] = {{"user1", INET_TYPE_USER1}, {"user2", INET_TYPE_USER2}, {"user3", INET_TYPE_USER3},
                {"user4", INET_TYPE_USER4}, {"mmdata", INET_TYPE_MMDATA}};
  for (const auto& t : kTypes)
    if (text == t.name) {
      *type = t.type;
      return true;
    }
  return false;
}

void PrintHelp() {
  std::fputs(kHelpTop, stdout);
  for (const CommandInfo& c : CommandSet()) {
    // The defaults as a command line would give them: strings quoted.
    CommandArgs defaults;
    std::string error;
    // An empty word list makes the parser fill in every argument from its default, which is
    // exactly what the brackets in the help promise.
    ParseCommandArgs(c, {}, &defaults, &error);
    // Cuts the command's name and the separator after it: for a name of 4 characters the text from
    // position 5 on is kept. substr throws when the start lies beyond the end, so DescribeCommand
    // has to put at least one character after the name, even for a command without arguments.
    const std::string shown = DescribeCommand(c, defaults).substr(std::string(c.name).size() + 1);
    std::printf("  %-19s %s  [%s]\n", c.name, c.usage, shown.c_str());
  }
  std::fputs(kHelpEnd, stdout);
}

// Reads and checks an image file: its bytes must be a file the library reads.
int LoadImage(const std::string& path, Item* item) {
  std::string error;
  // The file is taken in twice, for two uses: these bytes are what goes out when no --format
  // applies, while the decoded bitmap below proves the file readable, supplies the dimensions and
  // is the source for encoding again.
  if (!ReadWholeFile(path, &item->bytes, &error))
    return Fail(kExitFailed, "send: cannot read %s: %s", path.c_str(), error.c_str());
  // The item owns the struct before the load is tried, so ~Item releases it on the failure path
  // too. It is zeroed first so that the free never sees indeterminate fields.
  item->bitmap = std::make_unique<VINET_BITMAP>();
  *item->bitmap = VINET_BITMAP{};
  const std::int32_t r = V_InetBitmapLoadFile(item->bitmap.get(), ApiText(Utf16Path(path)));
  if (r != INET_SUCCESS)
    return Fail(kExitFailed, "send: %s: %s", path.c_str(),
                r == INET_ERR_INVALID_DATA ? "not a BMP, PNG or JPEG file that vinet reads" : ResultText(r).c_str());
  // The result of the next call is not checked; BMP is the answer if it writes nothing.
  std::int32_t source = VINET_FILE_BMP;
  V_InetBitmapGetFormat(item->bitmap.get(), &source);
  const char* as = ImageFormatOf(item->format != 0 ? item->format : source).name;
  // path is a reference to item->label itself, as RunSend passes it. The right side is built
  // completely before the assignment, so this works, but path must not be read after this
  // statement. A 640x480 PNG without --format gives "image a.png (640x480, png as it is)"; with
  // --format jpeg the ending is "jpeg)".
  item->label = "image " + path + " (" + std::to_string(item->bitmap->width) + "x" +
                std::to_string(item->bitmap->height) + ", " + as + (item->format != 0 ? "" : " as it is") + ")";
  return kExitOk;
}

}  // namespace

// Runs in strict phases: parse, help, checks of the whole line, loading of the files, then the
// session. Options are positional: each Item copies the values in force when it is parsed, so a
// later --format or --type does not change an earlier item.
int RunSend(const Args& args) {
  Verbosity verbosity = Verbosity::kNormal;
  bool help = false;
  std::string target, value;
  std::int32_t dataType = INET_TYPE_USER1;
  std::string typeAfterData;  // a --type that no --data follows yet
  std::int32_t imageFormat = 0;
  // 0 stands for "not given". ParseInt below accepts nothing under 1, so a user cannot enter that
  // value.
  long quality = 0;
  long timeoutMs = 10000;
  std::vector<std::unique_ptr<Item>> items;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help is only noted here and acted on after the loop, so a wrong option anywhere on the line
    // is still reported as an error, even next to a help request.
    if (CommonOption(a, &verbosity, &help)) continue;
    if (a == "--timeout") {
      if (!OptionValue(args, &i, &value) || !ParseInt(value, 1, 3600000, &timeoutMs))
        return UsageError("send", "--timeout needs a number of milliseconds (1 to 3600000)");
    } else if (a == "--type") {
      if (!OptionValue(args, &i, &value) || !ParseType(value, &dataType))
        return UsageError("send", "--type needs user1, user2, user3, user4 or mmdata");
      typeAfterData = value;
    } else if (a == "--format") {
      if (!OptionValue(args, &i, &value)) return UsageError("send", "--format needs bmp, png, jpeg or file");
      // -1 marks a name not found yet, and 0 is reserved for 'file'. The library's format codes
      // therefore have to be above 0 to be told apart from both. "jpg" is accepted as a second
      // spelling of jpeg.
      imageFormat = -1;
      for (const ImageFormat& f : ImageFormats())
        if (value == f.name || (value == "jpg" && f.format == VINET_FILE_JPEG)) imageFormat = f.format;
      if (value == "file") imageFormat = 0;
      if (imageFormat < 0) return UsageError("send", "--format needs bmp, png, jpeg or file");
    } else if (a == "--quality") {
      // Only the wider JPEG range can be checked here, because --format may still follow.
      // "--quality 50 --format png" passes this point and is refused at the next --image.
      if (!OptionValue(args, &i, &value) || !ParseInt(value, 1, 100, &quality))
        return UsageError("send", "--quality needs a number from 1 to 100");
    } else if (a == "--image" || a == "--data" || a == "--raw") {
      if (!OptionValue(args, &i, &value)) return UsageError("send", a + " needs a value");
      auto item = std::make_unique<Item>();
      if (a == "--image") {
        item->kind = Item::kImage;
        item->label = value;
        // The quality stays in force for all later images. After "--format jpeg --quality 80
        // --image a.jpg", a following "--format file --image b.png" ends here, because quality is
        // still 80 while the format is 0.
        if (quality != 0 && imageFormat != VINET_FILE_JPEG && imageFormat != VINET_FILE_PNG)
          return UsageError("send", "--quality needs --format png or jpeg before the --image");
        if (imageFormat == VINET_FILE_PNG && quality > 9)
          return UsageError("send", "--quality for png is a compression level from 1 to 9");
        item->format = imageFormat;
        item->quality = static_cast<std::int32_t>(quality);
      } else if (a == "--data") {
        item->kind = Item::kData;
        item->label = value;
        item->type = dataType;
        // This item has used the pending --type, so the check after the loop has nothing left to
        // complain about.
        typeAfterData.clear();
      } else {
        if (value.empty()) return UsageError("send", "--raw needs a TEXT of at least one byte");
        item->kind = Item::kRaw;
        item->bytes.assign(value.begin(), value.end());
      }
      items.push_back(std::move(item));
    } else if (a == "--cmd") {
      if (!OptionValue(args, &i, &value)) return UsageError("send", "--cmd needs a command name");
      auto item = std::make_unique<Item>();
      item->kind = Item::kCommand;
      item->command = FindCommand(value);
      if (!item->command) return UsageError("send", "unknown command '" + value + "'");
      // Its arguments: the words up to the next option. Negative numbers are words.
      Args words;
      // A word ends the list if it starts with "--" or is a dash plus one character that is not a
      // digit: "-q" ends it, "-5" and "-12" are arguments, and so are a lone "-" and "-abc". A
      // HOST:PORT placed right after the arguments would be swallowed as one of them, so it has to
      // stand before --cmd or after a later option's value. The cast matters because isdigit is
      // undefined for negative char values.
      while (i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0 &&
             !(args[i + 1].size() == 2 && args[i + 1][0] == '-' && !std::isdigit(static_cast<unsigned char>(args[i + 1][1]))))
        words.push_back(args[++i]);
      std::string error;
      if (!ParseCommandArgs(*item->command, words, &item->args, &error)) return UsageError("send", error);
      items.push_back(std::move(item));
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("send", "unknown option '" + a + "'");
    } else if (target.empty()) {
      // The first bare word is the target, wherever it stands. A lone "-" also ends up here and is
      // left for ParseHostPort to judge.
      target = a;
    } else {
      return UsageError("send", "unexpected argument '" + a + "'");
    }
  }
  // Placed before the checks for target and items, so asking for help alone works.
  if (help) {
    PrintHelp();
    return kExitOk;
  }
  std::string host;
  std::uint16_t port = 0;
  if (target.empty()) return UsageError("send", "HOST:PORT is missing");
  std::string error;
  if (!ParseHostPort(target, &host, &port, &error)) return UsageError("send", error);
  if (items.empty()) return UsageError("send", "nothing to send: give --image, --data, --raw or --cmd");
  // Catches "--data a.bin --type user2", where the type would otherwise have no effect and a.bin
  // would go out as user1 without a word.
  if (!typeAfterData.empty())
    return UsageError("send", "--type " + typeAfterData + " applies to the --data items after it, and none follows");

  // Files first: a missing one is reported before any connection is made.
  for (auto& item : items) {
    if (item->kind == Item::kImage) {
      // The label is passed as the path and is replaced by LoadImage on success.
      const int r = LoadImage(item->label, item.get());
      if (r != kExitOk) return r;
    } else if (item->kind == Item::kData) {
      // The size is checked before anything is read.
      if (!item->file.Open(item->label, &error))
        return Fail(kExitFailed, "send: cannot read %s: %s", item->label.c_str(), error.c_str());
      if (item->file.size() > kMaxFrameBody)
        return Fail(kExitFailed, "send: %s is too large for one frame: %s, and a frame holds at most %llu bytes (%s)",
                    item->label.c_str(), Size(item->file.size()).c_str(),
                    static_cast<unsigned long long>(kMaxFrameBody), Size(kMaxFrameBody).c_str());
      // Open has already supplied the size, so the limit above is applied before the content is
      // mapped.
      if (!item->file.Map(&error))
        return Fail(kExitFailed, "send: cannot read %s: %s", item->label.c_str(), error.c_str());
      // A size of 0 may be a file of the kernel's (/proc) that holds bytes all the same:
      // read, it is whatever it holds.
      if (item->file.size() == 0) {
        if (!ReadWholeFile(item->label, &item->bytes, &error))
          return Fail(kExitFailed, "send: cannot read %s: %s", item->label.c_str(), error.c_str());
        // The first check saw a size of 0, so the limit has to be applied again to what was really
        // read. The casts to 32 bits in the session loop depend on both checks: the limit is
        // 2147483638, which fits.
        if (item->bytes.size() > kMaxFrameBody)
          return Fail(kExitFailed, "send: %s is too large for one frame", item->label.c_str());
      }
      // Relies on the arrival events being numbered in the same order as the frame types, starting
      // at INET_EVENT_IMAGE. It has to come last, since the label is the path in every call above.
      item->label = EventName(INET_EVENT_IMAGE + item->type) + " frame " + item->label;
    }
  }

  Log log(verbosity);
  if (V_InetStartUp() != INET_SUCCESS) return Fail(kExitFailed, "send: the socket layer cannot start");
  // One budget for the whole session; the close gets a moment even when it is spent, so
  // that what went out is not cut off.
  const double deadline = log.ElapsedMs() + static_cast<double>(timeoutMs);
  // Gives the rest of the budget in whole milliseconds, but at least atLeast, so no call is handed
  // 0 or a negative timeout. With 10000 ms and 9950.4 ms gone, left(1) is 49 and left(100) is 100;
  // after 12 seconds they are 1 and 100.
  auto left = [&](int atLeast) {
    const double ms = deadline - log.ElapsedMs();
    return ms > atLeast ? static_cast<int>(ms) : atLeast;
  };
  constexpr int kCloseAtLeastMs = 100;
  int exitCode = kExitOk;
  {
    // The enclosing block ends the client's life before V_InetShutDown is called below.
    Client client(log);
    client.ShowProgressBar(verbosity != Verbosity::kQuiet && ProgressBar::Available());
    client.NameTimeout("the --timeout of " + std::to_string(timeoutMs) + " ms");
    std::int32_t r = client.Connect(host, port, left(1));
    // A failed connect skips the loop, and the first item that fails ends it; the items after it
    // are not tried.
    for (std::size_t k = 0; r == INET_SUCCESS && k < items.size(); ++k) {
      Item& item = *items[k];
      // Worked out anew for each item: a slow item leaves less time for those behind it.
      const int timeout = left(1);
      switch (item.kind) {
        case Item::kImage:
          // The file itself is an image body as the library writes them.
          r = item.format == 0 ? client.SendData(item.bytes.data(), static_cast<std::uint32_t>(item.bytes.size()),
                                                 INET_TYPE_IMAGE, item.label, timeout)
                               : client.SendBitmap(*item.bitmap, item.label, timeout, item.format, item.quality);
          break;
        case Item::kData:
          // The mapping is used when it has content. Otherwise the bytes read separately go out,
          // and for a truly empty file that is a frame with an empty body.
          r = item.file.size() != 0
                  ? client.SendData(item.file.data(), static_cast<std::uint32_t>(item.file.size()), item.type,
                                    item.label, timeout)
                  : client.SendData(item.bytes.data(), static_cast<std::uint32_t>(item.bytes.size()), item.type,
                                    item.label, timeout);
          break;
        case Item::kRaw:
          r = client.SendRaw(item.bytes.data(), static_cast<std::uint32_t>(item.bytes.size()), timeout);
          break;
        case Item::kCommand: {
          Response response;
          r = client.Command(*item.command, item.args, timeout, &response);
          // Leaves only the switch. The loop condition then sees r and stops, and the failure is
          // reported after the loop from client.error().
          if (r != INET_SUCCESS) break;
          const std::string what = DescribeCommand(*item.command, item.args);
          const std::string answer = response.status == INET_SUCCESS
                                         ? DescribeResponse(item.command->code, response.result, response.values)
                                         : "unreadable response: " + ResultText(response.status);
          if (verbosity == Verbosity::kQuiet) log.Always("%s -> %s", what.c_str(), answer.c_str());
          // Here the exchange itself worked but the answer is unreadable or negative. It is
          // reported at once, with the command's text; setting r stops the loop, and the exit code
          // already set keeps the check after the loop from printing a second message.
          if (response.status != INET_SUCCESS || response.result != INET_SUCCESS) {
            exitCode = Fail(kExitFailed, "send: %s: the server answered %s", what.c_str(), answer.c_str());
            r = response.status != INET_SUCCESS ? response.status : response.result;
          }
          break;
        }
      }
    }
    if (r != INET_SUCCESS && exitCode == kExitOk) exitCode = Fail(kExitFailed, "send: %s", client.error().c_str());
    VINET_STATISTICS stats;
    // Read while the connection is still open, since the figures are fetched through its socket.
    if (verbosity == Verbosity::kVerbose && ReadStatistics(client.socket(), &stats))
      for (const std::string& line : DescribeStatistics(stats)) log.Detail("client", "STATS  %s", line.c_str());
    // Whatever happened, leave in order: a graceful close lets what is queued go out.
    if (client.Close(left(kCloseAtLeastMs)) != INET_SUCCESS && exitCode == kExitOk)
      exitCode = Fail(kExitFailed, "send: %s", client.error().c_str());
  }
  V_InetShutDown();
  return exitCode;
}

}  // namespace vinet::tool
