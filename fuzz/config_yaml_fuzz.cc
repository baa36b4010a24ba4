// Fuzz target: the standalone YAML files. The first byte chooses the file:
// config.yaml (LoadConfig) or credentials.yaml (LoadCredentials, with an
// empty keychain); the rest is its content. Loading succeeds or returns an
// error; a loaded configuration names a valid transport and has no "~/" left
// in its paths.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "parleyd/config/config.h"
#include "parleyd/keychain/keychain.h"

namespace {

using namespace parleyd::config;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "config_yaml_fuzz: %s\n", what.c_str());
    abort();
  }
}

struct Home {
  std::string dir;
  Home() {
    char tmpl[] = "/tmp/parleyd-config-fuzz-XXXXXX";
    Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir = tmpl;
    setenv("HOME", dir.c_str(), 1);
    for (const char* v : {"PARLEYD_TRANSPORT", "PARLEYD_CODING_AGENT_BIN", "PARLEYD_LOG_LEVEL", "PARLEYD_LOG_FILE",
                          "PARLEYD_CONVERSATION_CWD", "PARLEYD_STATE", "PARLEYD_LOGS_DIR"}) {
      unsetenv(v);
    }
    for (const std::string& v : CredentialEnvNames()) unsetenv(v.c_str());
  }
};

void Write(const std::string& path, std::string_view content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Check(fd >= 0, "open " + path);
  Check(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "write");
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Home* home = new Home();
  if (size < 1) return 0;
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    base::Result<std::string> path = CredentialsPath();
    Check(path.ok(), "credentials path");
    std::string dir = path->substr(0, path->rfind('/'));
    (void)mkdir((home->dir + "/.orlix").c_str(), 0700);
    (void)mkdir(dir.c_str(), 0700);
    Write(*path, content);
    parleyd::keychain::MapKeychain kc;
    FILE* warn = fopen("/dev/null", "w");
    (void)LoadCredentials(kc, warn);
    fclose(warn);
    return 0;
  }
  const std::string path = home->dir + "/config.yaml";
  Write(path, content);
  base::Result<Config> cfg = LoadConfig(path);
  if (!cfg.ok()) {
    Check(!cfg.error().message().empty(), "empty error text");
    return 0;
  }
  const auto& names = ValidTransportNames();
  Check(std::find(names.begin(), names.end(), cfg->Transport.Name) != names.end(),
        "loaded an invalid transport name: " + cfg->Transport.Name);
  for (const std::string* p : {&cfg->Paths.ConversationCwd, &cfg->Paths.State, &cfg->Paths.LogsDir}) {
    Check(*p != "~" && p->rfind("~/", 0) != 0, "path left unexpanded: " + *p);
  }
  return 0;
}
