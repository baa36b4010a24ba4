// The Telegram transport's format converter: renders the agent's Markdown as
// the HTML subset that the Bot API accepts with parse_mode "HTML". Fenced code
// blocks (with a language class), inline code, **bold**, *italic* and
// [links](url) are converted; everything else is escaped and passed through.
// Emphasis opens only before a non-space character and never spans a line
// break (a "* item" list line stays as written); attribute values (link URLs,
// code languages) are escaped quotes included, so the output is well-formed.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace parleyd::telegram {

std::string MarkdownToHTML(std::string_view md);

// Escapes & < > (not quotes): for element content.
std::string EscapeHTML(std::string_view s);

}  // namespace parleyd::telegram
