#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/fd.h"
#include "base/text.h"
#include "parleyd/cmd/handlers.h"
#include "parleyd/host/host.h"

namespace parleyd::cmd {

int RunHost(const Args&) {
  base::IgnoreSigpipe();
  return host::runHostWithIO(STDIN_FILENO, STDOUT_FILENO, host::buildHostTransport, std::chrono::milliseconds(0),
                             std::chrono::milliseconds(0));
}

const std::string& UsageText() {
  static const std::string* text = new std::string(
      "usage: parleyd <command> [args]\n"
      "\n"
      "User mode (driven by desktop-app):\n"
      "  host      Embedded mode: read NDJSON config from stdin, emit events on stdout\n"
      "\n"
      "Developer / debug commands:\n"
      "  init      Generate config + credentials templates at ~/.orlix/parleyd/\n"
      "  start     Run the gateway\n"
      "  status    Show running gateway status\n"
      "  logs      Print or tail the gateway log file (-f to follow)\n"
      "  wechat    Manage WeChat (iLink) account binding (login | status | logout)\n"
      "  feishu    Scan-to-create a Feishu app and print its credentials (register)\n"
      "  pairing   Approve who may talk to the agent (list | approve CODE | revoke CHANNEL USER)\n"
      "  version   Print version and exit\n"
      "  help      Print this message\n");
  return *text;
}

int Main(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err) {
  if (argv.size() < 2) {
    std::fputs(UsageText().c_str(), err);
    return 2;
  }
  const std::string& word = argv[1];
  const Args rest(argv.begin() + 2, argv.end());
  using Handler = int (*)(const Args&);
  struct Entry {
    const char* word;
    Handler handler;
  };
  static const Entry kCommands[] = {
      {"host", RunHost},     {"init", RunInit},     {"start", RunStart}, {"status", RunStatus},
      {"logs", RunLogs},     {"wechat", RunWechat}, {"feishu", RunFeishu},   {"pairing", RunPairing},
  };
  for (const auto& c : kCommands) {
    if (word == c.word) return c.handler(rest);
  }
  if (word == "version" || word == "--version") {
    std::fprintf(out, "%s\n", PARLEY_VERSION);
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    std::fputs(UsageText().c_str(), out);
    return 0;
  }
  std::fprintf(err, "parleyd: unknown subcommand %s\n\n", base::Quote(word).c_str());
  std::fputs(UsageText().c_str(), err);
  return 2;
}

}  // namespace parleyd::cmd
