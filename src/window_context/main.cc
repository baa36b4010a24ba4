// window-context: captures the frontmost window of another application (its
// screenshot, icon, names, title, document and visible text) and prints the
// result as one JSON object on standard output. See capture.h.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "window_context/capture.h"
#include "window_context/platform.h"

int main(int argc, char** argv) {
  std::vector<std::string> all(argv, argv + argc);
  std::unique_ptr<window_context::Platform> platform = window_context::MakeNativePlatform();
  window_context::ReexecDisclaimedIfNeeded(*platform, all);
  std::vector<std::string> args;
  if (!all.empty()) args.assign(all.begin() + 1, all.end());
  window_context::Output out = window_context::Run(*platform, args);
  platform.reset();
  (void)base::WriteAll(STDOUT_FILENO, out.text, base::Background());
  return out.exit_code;
}
