// vinet: the command-line program of the vinet library. `vinet demo` shows a whole
// session in one process; `serve` and `send` are the two ends of one across processes
// or machines; `uu` encodes and decodes UU files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "cli.h"

namespace vinet::tool {

namespace {

// Reads the command from the first argument and passes the remaining ones to the function that
// runs it, whose return value becomes the exit status. The parsing helpers are shared by the
// commands: they return false when they cannot use the text, and write their outputs only when
// they can. Run is called inside main's try block, so an exception that escapes a command still
// ends in Fail.
const char kUsage[] =
    "usage: vinet COMMAND [ARG...]\n"
    "\n"
    "Two programs exchange images, data, sound and remote-window commands with vinet.\n"
    "\n"
    "Commands:\n"
    "  demo                 a whole session on loopback in one process, checked end to end\n"
    "  serve --port PORT    accept clients, save what they send, answer their commands\n"
    "  send HOST:PORT ITEM  send images, data, raw bytes or commands to a server\n"
    "  uu encode|decode IN OUT   UU-encode a file (UTF-16 text), or decode one\n"
    "\n"
    "Options: -h, --help (also after a command), --version\n"
    "Exit status: 0 success, 1 failure, 2 bad arguments.\n";

}  // namespace

int UsageError(const char* command, const std::string& text) {
  return Fail(kExitUsage, "%s: %s (see 'vinet %s --help')", command, text.c_str(), command);
}

// Moves `*i` onto the value, so a caller's loop steps past it: with {"--port", "8080"} and `*i` at
// 0, the value is "8080" and `*i` becomes 1. When the option is last, neither output changes.
bool OptionValue(const Args& args, std::size_t* i, std::string* value) {
  if (*i + 1 >= args.size()) return false;
  *value = args[++*i];
  return true;
}

bool ParseInt(const std::string& text, long min, long max, long* value) {
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // `end` must reach the terminator, which refuses "80x" as well as text without digits. The
  // bounds are inclusive.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

bool CommonOption(const std::string& arg, Verbosity* verbosity, bool* help) {
  if (arg == "-q" || arg == "--quiet") *verbosity = Verbosity::kQuiet;
  else if (arg == "-v" || arg == "--verbose") *verbosity = Verbosity::kVerbose;
  else if (arg == "-h" || arg == "--help") *help = true;
  else return false;
  // False means the argument is none of these, leaving the caller to try its own options.
  return true;
}

}  // namespace vinet::tool

namespace {

int Run(int argc, char** argv) {
  using namespace vinet::tool;
  // Skips the program name and the command. With argc of 1 or 0 both ends of the range meet, so
  // `args` is empty.
  const Args args(argv + (argc > 1 ? 2 : argc), argv + argc);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command.empty() || command == "-h" || command == "--help" || command == "help") {
    // Help that was asked for is a result on stdout; a missing command is an error on stderr.
    std::fputs(kUsage, command.empty() ? stderr : stdout);
    return command.empty() ? kExitUsage : kExitOk;
  }
  if (command == "--version" || command == "-V") {
    std::printf("vinet %s\n", VINET_VERSION);
    return kExitOk;
  }
  if (command == "demo") return RunDemo(args);
  if (command == "serve") return RunServe(args);
  if (command == "send") return RunSend(args);
  if (command == "uu") return RunUu(args);
  return Fail(kExitUsage, "unknown command '%s' (see 'vinet --help')", command.c_str());
}

}  // namespace

// Whatever goes wrong ends in one line and exit status 1, never in an abort.
int main(int argc, char** argv) {
  using vinet::tool::Fail;
  using vinet::tool::kExitFailed;
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler has to come before the general one.
    return Fail(kExitFailed, "out of memory");
  } catch (const std::exception& e) {
    return Fail(kExitFailed, "%s", e.what());
  } catch (...) {
    return Fail(kExitFailed, "unexpected error");
  }
}
