// `vinet serve`: the receiving end for other processes and machines.
#include <cstdio>

#include "cli.h"
#include "files.h"
#include "loop.h"
#include "net.h"
#include "server.h"

namespace vinet::tool {
namespace {

// The limits are repeated from RunServe by hand: 256 MiB is its 256L << 20, and 2^31 - 10 is the
// upper bound it gives to ParseInt.
const char kHelp[] =
    "usage: vinet serve --port PORT [--out DIR] [--max-frame BYTES] [--once] [--stats] [-q|-v]\n"
    "\n"
    "Listens on PORT on every local IPv4 address (0: any free port) and prints\n"
    "'listening on port N' first. Accepts every client, logs its events, and answers the\n"
    "remote-window commands (see 'vinet send --help'). With --out, what arrives is saved\n"
    "into DIR under names of its own, never replacing a file: image-N.bmp, .png or .jpg\n"
    "(in the format the image came in; a JPEG is encoded again at quality 90),\n"
    "sound-N.wav, user1-N.bin .. user4-N.bin, mmdata-N.bin, and raw-N.bin for a\n"
    "connection's unframed bytes; the save command writes saved-N.bmp, .png or .jpg.\n"
    "Names and paths sent by clients are never used as file names.\n"
    "\n"
    "Runs until interrupted (Ctrl-C, SIGTERM) or, with --once, until its first client\n"
    "has gone.\n"
    "\n"
    "  --port PORT   the TCP port (required)\n"
    "  --out DIR     the folder to save into (made if missing)\n"
    "  --max-frame BYTES  the largest frame body a client may send (default 256 MiB,\n"
    "                0: up to 2^31 - 10); a larger one ends that client's connection\n"
    "  --once        serve one client, then exit\n"
    "  --stats       when a client goes, show its connection's statistics: bytes and\n"
    "                frames each way by type, the send queue, frames given up\n"
    "  -q, -v        fewer or more log lines\n";

}  // namespace

// Settles the command line and the output folder before the socket layer starts, so the early
// returns have nothing to undo. After that, every path runs through V_InetShutDown.
int RunServe(const Args& args) {
  Verbosity verbosity = Verbosity::kNormal;
  bool help = false, once = false, havePort = false, stats = false;
  std::uint16_t port = 0;
  std::string outDir, value;
  long maxFrame = 256L << 20;  // more than any image serve keeps, far less than memory
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (CommonOption(a, &verbosity, &help)) continue;
    if (a == "--once") {
      once = true;
    } else if (a == "--stats") {
      stats = true;
    } else if (a == "--port") {
      if (!OptionValue(args, &i, &value)) return UsageError("serve", "--port needs a value");
      // The true lets port 0 through, which asks the system for any free port.
      if (!ParsePort(value, true, &port)) return UsageError("serve", "'" + value + "' is not a port (0 to 65535)");
      havePort = true;
    } else if (a == "--max-frame") {
      // The upper bound is 2147483638. It fits a 32-bit long, and the later cast to uint32_t loses
      // nothing.
      if (!OptionValue(args, &i, &value) || !ParseInt(value, 0, 0x7fffffff - 9, &maxFrame))
        return UsageError("serve", "--max-frame needs a byte count from 0 to 2147483638");
    } else if (a == "--out") {
      if (!OptionValue(args, &i, &outDir)) return UsageError("serve", "--out needs a folder");
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("serve", "unknown option '" + a + "'");
    } else {
      return UsageError("serve", "unexpected argument '" + a + "'");
    }
  }
  if (help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  // A separate flag is needed because 0 is a valid port, so the value alone cannot show that the
  // option is missing.
  if (!havePort) return UsageError("serve", "--port is required (0 picks a free one)");
  std::string error;
  outDir = WithoutTrailingSlash(outDir);
  // An empty outDir means that nothing is saved, and both tests are skipped. Otherwise the folder
  // is made and tried now, rather than when the first frame arrives; error comes from whichever
  // test failed.
  if (!outDir.empty() && (!MakeDirectories(outDir, &error) || !IsWritableDirectory(outDir, &error)))
    return Fail(kExitFailed, "serve: cannot save into %s: %s", outDir.c_str(), error.c_str());

  Log log(verbosity);
  if (V_InetStartUp() != INET_SUCCESS) return Fail(kExitFailed, "serve: the socket layer cannot start");
  int exitCode = kExitOk;
  {
    // The block destroys the server before V_InetShutDown.
    Server server(log, outDir);
    // Set before Listen, because Server::Accept applies the limit to each connection as it is
    // taken.
    server.SetMaxFrameSize(static_cast<std::uint32_t>(maxFrame));
    if (stats) server.ShowStatistics();
    const std::int32_t r = server.Listen(port);
    if (r != INET_SUCCESS) {
      // Asks for a more specific explanation first and falls back on the library's result text
      // when there is none.
      const std::string why = PortProblem(port);
      exitCode = Fail(kExitFailed, "serve: cannot listen on port %u: %s", port,
                      why.empty() ? ResultText(r).c_str() : why.c_str());
    } else {
      // Printed whatever the verbosity: scripts read the port from it.
      log.Always("listening on port %u", server.port());
      // From here on a stop signal ends RunUntil instead of the process, so the summary and the
      // close below still happen.
      CatchStopSignals();
      // The accepted count is needed because no client is open before the first one arrives
      // either. With --once, further clients that connect meanwhile are served too, until none is
      // open. Without it the condition stays false, and -1 sets no time limit, so only a stop
      // request ends the wait.
      RunUntil([&] { return once && server.clientsAccepted() > 0 && server.clientsOpen() == 0; }, -1);
      if (StopRequested()) log.Line("server", "stopping: closing %d connection(s)", server.clientsOpen());
      log.Line("server", "served %d client(s): %zu arrival(s), %d command(s) answered",
               server.clientsAccepted(), server.arrivals().size(), server.commandsAnswered());
      server.Close();
    }
  }
  V_InetShutDown();
  return exitCode;
}

}  // namespace vinet::tool
