// QR codes drawn as text, for commands that show a link a phone should scan
// (WeChat login, Feishu app registration). A module is half a character cell
// tall, so two module rows share one line of Unicode half blocks.
//
// Thread-safe: the functions keep no state (libqrencode is built with
// pthread support on Debian).
#ifndef PARLEYD_TERMQR_TERMQR_H_
#define PARLEYD_TERMQR_TERMQR_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace parleyd::termqr {

// The symbol's modules, row by row: true for a dark module. No quiet zone.
// An error when the text is empty or too long for any QR version.
base::Result<std::vector<std::vector<bool>>> Modules(std::string_view text);

// The symbol with a two-module quiet zone as lines ending in '\n'. Light
// modules are drawn as blocks and dark ones as blanks, which reads correctly
// on the usual dark terminal background (like `qrencode -t UTF8`).
base::Result<std::string> Render(std::string_view text);

// True when fd is a terminal; commands print the code only then.
bool IsTerminal(int fd);

}  // namespace parleyd::termqr

#endif  // PARLEYD_TERMQR_TERMQR_H_
