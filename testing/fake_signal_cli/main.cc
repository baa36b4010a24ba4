// fake-signal-cli: stands in for the signal-cli program in tests. It answers
// the command lines the gateway runs:
//
//   [java -D... arguments] [--config DIR] --output=json listAccounts
//   [...] [--config DIR] link -n NAME
//   [...] [--config DIR] [-a ACCOUNT] daemon --http 127.0.0.1:PORT
//   --version / version
//
// Its state lives in the configuration directory (else $FAKE_SIGNAL_DIR):
//   accounts          linked numbers, one a line (listAccounts prints them as
//                     signal-cli's JSON list)
//   listAccounts.fail listAccounts writes four stderr lines and exits 1
//   link.mode         "ok NUMBER" (default ok +15550001111), "twice NUMBER"
//                     (two URIs), "fail" (stderr, exit 1, no URI), "nouri"
//                     (exit 0 without URI), "hang" (URI, then waits to be killed)
//   daemon.mode       "ok" (default), "exit" (stderr lines, exit 3 at once),
//                     "silent" (never answers)
//   invocations.log   every command line, one a line
//   daemon.port       written once the daemon listens
// The daemon serves testing/fake_signal's FakeSignalDaemon on the given port;
// received attachments are written into DIR/attachments.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "testing/fake_signal/fake_signal.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void AppendLine(const std::string& path, const std::string& line) {
  std::ofstream f(path, std::ios::app);
  f << line << "\n";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

[[noreturn]] void WaitToBeKilled() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, account, command, listen;
  std::vector<std::string> rest;
  std::string invocation;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    invocation += (i > 1 ? " " : "") + a;
    if (!command.empty()) {
      rest.push_back(a);
    } else if (a.rfind("-D", 0) == 0 || a == "--output=json") {
      continue;
    } else if (a == "--config" && i + 1 < argc) {
      dir = argv[++i];
      invocation += std::string(" ") + dir;
    } else if (a == "-a" && i + 1 < argc) {
      account = argv[++i];
      invocation += std::string(" ") + account;
    } else {
      command = a;
    }
  }
  if (dir.empty()) {
    const char* env = std::getenv("FAKE_SIGNAL_DIR");
    dir = env ? env : ".";
  }
  (void)base::MakeDirs(dir, 0700);
  AppendLine(base::Join(dir, "invocations.log"), invocation);

  if (command == "--version" || command == "version") {
    std::printf("signal-cli 0.13.22\n");
    return 0;
  }
  if (command == "listAccounts") {
    if (::access(base::Join(dir, "listAccounts.fail").c_str(), F_OK) == 0) {
      std::fprintf(stderr, "a\nb\nc\nd\n");
      return 1;
    }
    std::string out = "[";
    bool first = true;
    for (const auto& n : Lines(ReadText(base::Join(dir, "accounts")))) {
      out += std::string(first ? "" : ",") + "{\"number\":\"" + n + "\"}";
      first = false;
    }
    std::printf("%s]\n", out.c_str());
    return 0;
  }
  if (command == "link") {
    std::string mode = ReadText(base::Join(dir, "link.mode"));
    std::string word = mode.substr(0, mode.find_first_of(" \n"));
    std::string number = mode.find(' ') != std::string::npos ? Lines(mode.substr(mode.find(' ') + 1))[0] : "+15550001111";
    const char* uri = "sgnl://linkdevice?uuid=Zm9vYmFy&pub_key=QmFzZTY0S2V5";
    if (word == "fail") {
      std::fprintf(stderr, "Failed to connect\nConnection closed!\nLink request error: Connection closed!\n");
      return 1;
    }
    if (word == "nouri") return 0;
    std::printf("%s\n", uri);
    std::fflush(stdout);
    if (word == "hang") WaitToBeKilled();
    if (word == "twice") {
      std::printf("%s&refresh=1\n", uri);
      std::fflush(stdout);
    }
    AppendLine(base::Join(dir, "accounts"), number);
    std::printf("Associated with: %s\n", number.c_str());
    return 0;
  }
  if (command == "daemon") {
    for (size_t i = 0; i + 1 < rest.size(); i++) {
      if (rest[i] == "--http") listen = rest[i + 1];
    }
    std::string mode = Lines(ReadText(base::Join(dir, "daemon.mode")) + "ok\n")[0];
    std::fprintf(stderr, "INFO  DaemonCommand - Starting daemon for %s\n", account.c_str());
    if (mode == "exit") {
      std::fprintf(stderr, "WARN  line two\nERROR  line three\nERROR  User %s is not registered.\n", account.c_str());
      return 3;
    }
    if (mode == "silent") WaitToBeKilled();
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "bad --http address\n");
      return 2;
    }
    fake_signal::FakeSignalDaemon::Options opts;
    opts.account = account;
    opts.attachments_dir = base::Join(dir, "attachments");
    opts.on_exit = [](int code) { std::_Exit(code); };
    fake_signal::FakeSignalDaemon daemon(opts);
    if (base::Error e = daemon.Start(std::atoi(listen.substr(colon + 1).c_str()))) {
      std::fprintf(stderr, "listen: %s\n", e.message().c_str());
      return 1;
    }
    (void)base::WriteFileAtomic(base::Join(dir, "daemon.port"), std::to_string(daemon.port()), 0600, 0700);
    std::fprintf(stderr, "INFO  HttpServerHandler - Started HTTP server on %s\n", listen.c_str());
    WaitToBeKilled();
  }
  std::fprintf(stderr, "unknown command: %s\n", command.c_str());
  return 1;
}
