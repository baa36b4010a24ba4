#include "parleyd/keychain/security_tool.h"

#include "base/text.h"

namespace parleyd::keychain {

namespace {

using base::Error;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<std::string> ParsePasswordLine(std::string_view text) {
  constexpr std::string_view kPrefix = "password: ";
  std::string_view line;
  bool found = false;
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.rfind(kPrefix, 0) == 0 || l == "password:") {
      line = l.size() > kPrefix.size() ? l.substr(kPrefix.size()) : std::string_view();
      found = true;
      break;
    }
    pos = end + 1;
  }
  if (!found) return Error::New("security: no password line in its output");
  if (line.empty()) return std::string();
  if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
    return std::string(line.substr(1, line.size() - 2));
  }
  if (line.rfind("0x", 0) == 0) {
    std::string_view hex = line.substr(2);
    hex = hex.substr(0, hex.find(' '));
    if (hex.empty() || hex.size() % 2 != 0) return Error::New("security: malformed hex password");
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
      const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) return Error::New("security: malformed hex password");
      out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
  }
  return Error::New("security: unrecognised password line");
}

base::Result<std::optional<std::string>> InterpretSecurityRun(const base::CommandResult& run) {
  if (run.status.code == kSecurityItemNotFound) return std::optional<std::string>();
  if (!run.status.success()) {
    std::string msg = "security: " + run.status.String();
    const std::string_view detail = base::TrimSpace(run.err);
    if (!detail.empty()) msg += ": " + std::string(detail);
    return Error::New(msg);
  }
  auto secret = ParsePasswordLine(run.err);
  if (!secret.ok()) return secret.error();
  return std::optional<std::string>(std::move(*secret));
}

base::Result<std::optional<std::string>> SecurityToolKeychain::Get(const std::string& service,
                                                                   const std::string& account) {
  base::SpawnOptions opts;
  opts.program = program_;
  opts.args = {"find-generic-password", "-s", service, "-a", account, "-g"};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout_);
  auto run = base::RunCommand(ctx, opts, "", 1 << 20);
  cancel();
  if (!run.ok()) {
    if (base::IsContextError(run.error())) {
      return Error::WithCause("security: timed out after " + base::FormatDuration(timeout_) +
                                  " (is the keychain locked?)",
                              run.error());
    }
    return Error::Wrap("security", run.error());
  }
  return InterpretSecurityRun(*run);
}

}  // namespace parleyd::keychain
