// The subcommand handlers of the gateway's command line. Each takes the
// arguments after the command word and returns the process exit status.
//
// Thread safety: called once, from the main thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace parleyd::cmd {

using Args = std::vector<std::string>;

int RunHost(const Args& args);
int RunInit(const Args& args);
int RunStart(const Args& args);
int RunStatus(const Args& args);
int RunLogs(const Args& args);
int RunWechat(const Args& args);
int RunFeishu(const Args& args);
int RunPairing(const Args& args);

// The entry point: selects the subcommand from argv[1]. Writes usage and
// version texts to the given streams (stdout, stderr in the program).
int Main(const std::vector<std::string>& argv, std::FILE* out, std::FILE* err);

// Usage text, each line ended by a newline.
const std::string& UsageText();

}  // namespace parleyd::cmd
