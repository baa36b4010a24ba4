#include "parleyd/transport/imessage/applescript.h"

#include "base/command.h"
#include "base/text.h"

namespace parleyd::imessage {

namespace {

using base::Error;

// Output kept from one osascript run; the rest is read and dropped.
constexpr size_t kMaxOutput = 1 << 20;
std::string Quoted(std::string_view s) { return "\"" + EscapeAppleScript(s) + "\""; }

}  // namespace

std::string EscapeAppleScript(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string SendTextScript(std::string_view text, std::string_view chat_id) {
  return "tell application \"Messages\" to send " + Quoted(text) + " to chat id " + Quoted(chat_id);
}

std::string SendFileScript(std::string_view path, std::string_view chat_id) {
  return "tell application \"Messages\" to send POSIX file " + Quoted(path) + " to chat id " + Quoted(chat_id);
}

base::Result<std::string> OsascriptRunner::Run(const base::Ctx& ctx, const std::string& script) {
  auto failure = [](const Error& run_error, std::string_view output) {
    return Error::WithCause(
        "osascript: " + run_error.message() + " (output: " + std::string(base::TrimSpace(output)) + ")", run_error);
  };
  // The script goes in on standard input ("-"): an argument would be visible
  // to every local user in ps, and is bounded by ARG_MAX.
  base::SpawnOptions opts;
  opts.program = "osascript";
  opts.args = {"-"};
  auto ran = base::RunCommand(ctx, opts, script, kMaxOutput);
  if (!ran.ok()) {
    const auto* partial = ran.error().As<base::CommandError>();
    return failure(ran.error(), partial ? partial->out + partial->err : "");
  }
  std::string output = ran->out + ran->err;
  if (!ran->status.success()) return failure(Error::New(ran->status.String()), output);
  return output;
}

}  // namespace parleyd::imessage
