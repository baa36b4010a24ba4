// The iMessage transport's sending side: the AppleScript texts that tell the
// Messages application to send a text or a file to a chat, the escaping that
// keeps outside text inside one AppleScript string literal, and the runner
// that executes a script. OsascriptRunner, the default, runs the system's
// "osascript" (found through PATH) as "osascript -" with the script on its
// standard input; tests substitute a runner that records the scripts instead.
//
// Thread safety: the functions are pure. ScriptRunner::Run may be called from
// several threads at once; OsascriptRunner starts one process per call and
// shares nothing between calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace parleyd::imessage {

// Backslash -> two backslashes, double quote -> backslash and double quote,
// each line break (CR LF, lone LF, lone CR) -> backslash and "n".
std::string EscapeAppleScript(std::string_view s);

// tell application "Messages" to send "<text>" to chat id "<chat>"
std::string SendTextScript(std::string_view text, std::string_view chat_id);
// tell application "Messages" to send POSIX file "<path>" to chat id "<chat>"
std::string SendFileScript(std::string_view path, std::string_view chat_id);

// Runs one AppleScript text and returns its output.
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // The run is bound to ctx: when it ends, the run is abandoned.
  virtual base::Result<std::string> Run(const base::Ctx& ctx, const std::string& script) = 0;
};

// Runs "osascript -" in a process group of its own and writes the script to
// its standard input (never into argv, where every local user could read it
// in ps); standard output and then standard error are returned (at most 1 MiB
// of each). When ctx ends first, the group is killed. Failure, also for a
// non-zero exit status: "osascript: <run error> (output: <collected output,
// trimmed>)"; success: the collected output.
class OsascriptRunner final : public ScriptRunner {
 public:
  base::Result<std::string> Run(const base::Ctx& ctx, const std::string& script) override;
};

}  // namespace parleyd::imessage
