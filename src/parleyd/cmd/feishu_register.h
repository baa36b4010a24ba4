// `parleyd feishu <action>`: the developer command that creates a Feishu bot
// app by registration link from a terminal ("register") and prints the new
// app's ID and secret for the standalone credential store. It stores nothing.
//
// Thread safety: runs on the main thread; the registration polls on it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"

namespace parleyd::cmd {

struct FeishuCommandIO {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // True when out is a terminal: the link is also drawn as a QR code.
  bool out_is_terminal = false;
};

// `parleyd feishu <args...>` on the given context (the run context that an
// interrupt or termination signal ends); returns the exit status.
int Feishu(const std::vector<std::string>& args, const base::Ctx& ctx, const FeishuCommandIO& io);

}  // namespace parleyd::cmd
