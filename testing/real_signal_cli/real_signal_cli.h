// Where the real signal-cli for tests lives: installed by
// scripts/real_signal_cli.sh into a cache (never system-wide). Tests that
// need it skip, saying why, when it is not there.
//
// Thread safety: a pure lookup.
#pragma once

#include <string>

namespace real_signal_cli {

// $PARLEY_REAL_SIGNAL_CLI when set; else bin/signal-cli of
// $PARLEY_SIGNAL_CLI_CACHE (default ~/.cache/parley/signal-cli). "" when
// that is not an executable file.
std::string Path();

// The reason a test skips when Path() is "".
std::string SkipReason();

}  // namespace real_signal_cli
