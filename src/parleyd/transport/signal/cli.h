// Everything the gateway does with the signal-cli program itself, short of
// running its daemon (daemon.h): finding the executable, the Java proxy
// arguments that precede every command line, listing the linked accounts,
// linking the gateway as a new Signal device, and where signal-cli keeps
// received attachments.
//
// Every command runs in a process group of its own; listAccounts and link are
// bound to the caller's context (the group is killed when it ends). A failed
// run reports the last three lines signal-cli wrote to standard error.
//
// Thread safety: all functions may be called from any thread. Link calls its
// URI callback from its reader threads, one call at a time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace parleyd::signalcli {

struct CLIOptions {
  std::string Path;       // signal-cli executable; empty: DiscoverCLI
  std::string ConfigDir;  // --config; empty: signal-cli's own default
  std::string ProxyURL;   // empty: taken from the environment
};

// A log operation: level ("debug", "info", "warn", "error"), a fixed message
// and the fields as one JSON object.
using LogOp = std::function<void(const std::string& level, const std::string& message, const base::Json& fields)>;

struct ManagedOptions {
  CLIOptions CLI;
  LogOp Log;  // may be empty
};

// Sentinels, compared by identity.
const base::Error& errCLINotFound();      // "signal: signal-cli executable not found"
const base::Error& errNoLinkURI();        // "signal: signal-cli produced no device-link URI (...)"
const base::Error& errNoLinkedAccount();  // "signal: no linked signal-cli account"

struct proxySetting {
  bool socks = false;
  std::string host;
  int port = 0;
};

// A proxy URL ("host:port" gets "http://" in front) as host, port and kind;
// nullopt when it does not parse or has no host name.
std::optional<proxySetting> parseProxyURL(std::string_view raw);
// "localhost|127.0.0.1|[::1]" followed by the NO_PROXY and no_proxy entries.
std::string nonProxyHosts();
// The Java system-property arguments for a proxy URL (empty: the first
// non-empty of HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy, ALL_PROXY,
// all_proxy).
std::vector<std::string> jvmProxyArgs(std::string_view proxy_url);
// The proxy arguments, then "--config" and the directory when one is set.
std::vector<std::string> globalArgs(const CLIOptions& opts);

// One signal-cli command line: the arguments after the executable and the
// environment entries that replace inherited ones.
struct cliCommand {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
// True when the executable is a script ("#!" first): signal-cli's JVM start
// script hands every argument to signal-cli's own parser, which refuses
// "-D..." arguments, so Java system properties go in JAVA_OPTS instead. A
// native build takes them as arguments.
bool isStartScript(const std::string& bin);
// The global arguments followed by rest, with the proxy properties placed
// for the kind of executable bin is.
cliCommand commandFor(const std::string& bin, const CLIOptions& opts, const std::vector<std::string>& rest);

// The last three lines of captured output joined with " | "; "no output".
std::string tail(std::string_view output);
// Account numbers from listAccounts output: its JSON list, or else every
// distinct phone number in the text, in order of first appearance.
std::vector<std::string> parseAccounts(std::string_view output);
// The first device-link URI in a line, or "".
std::string findLinkURI(std::string_view line);

// Well-known install locations, in the order they are tried.
std::vector<std::string> cliCandidatePaths();
// The given path when it is an executable file, else "%w: %s is not an
// executable file"; without a path the first signal-cli on PATH or among
// cliCandidatePaths, else errCLINotFound().
base::Result<std::string> DiscoverCLI(const std::string& path);

// Lists the linked accounts. signal-cli waits without end while another
// instance holds the configuration's lock, so the run is bounded (30 s, or
// the context's deadline): "signal: listAccounts timed out (another
// signal-cli may hold the account lock) (<stderr tail>)".
base::Result<std::vector<std::string>> ListAccounts(const base::Ctx& ctx, const std::string& path,
                                                    const std::string& config_dir, const std::string& proxy_url);
inline constexpr std::chrono::seconds kListAccountsTimeout{30};

// Removes the account's local data ("-a ACCOUNT deleteLocalAccountData
// --ignore-registered"): after it signal-cli no longer lists the account.
// Bounded like ListAccounts. Error: "signal: deleteLocalAccountData failed:
// %v (%s)".
base::Error DeleteLocalAccountData(const base::Ctx& ctx, const std::string& path, const std::string& config_dir,
                                   const std::string& account);

// Runs "link -n <device name>" ("Orlix" when empty) and passes every
// device-link URI the program prints to on_uri; on success the last listed
// account is the result.
base::Result<std::string> Link(const base::Ctx& ctx, const std::string& path, const std::string& config_dir,
                               const std::string& proxy_url, const std::string& device_name,
                               const std::function<void(const std::string& uri)>& on_uri);

// Where signal-cli stores received attachments for a configuration
// directory; "" when no home directory is known.
std::string defaultAttachmentsDir(const std::string& config_dir);

// The user's home directory ($HOME, else the password database), or "".
std::string homeDir();

}  // namespace parleyd::signalcli
