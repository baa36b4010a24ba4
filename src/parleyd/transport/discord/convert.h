// The pure text and layout rules of the Discord transport: the shortening
// rule for message content, captions, button labels and custom IDs; button
// rows to message components; the removal of the bot's own mention; and the
// hint for a gateway refusal that retrying cannot fix.
//
// Thread safety: pure functions, no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "parleyd/transport/transport.h"

namespace parleyd::discord {

inline constexpr size_t kMaxContent = 2000;
inline constexpr size_t kMaxButtonLabel = 80;
inline constexpr size_t kMaxCustomID = 100;

// At most n code points; a cut text ends before its last line feed when that
// line feed lies beyond half of the cut prefix (in bytes).
std::string Shorten(std::string_view text, size_t n);

// Action rows (type 1) of primary buttons (type 2, style 1); at most 5 rows
// of at most 5 buttons, empty rows skipped. An empty array for no buttons.
nlohmann::json ButtonsToComponents(const std::vector<std::vector<transport::Button>>& rows);

// The content without every "<@!ID>" and then every "<@ID>" of the bot.
std::string StripUserMention(std::string content, const std::string& bot_id);

// " (hint)" for a refusal that is final, "" for an error worth retrying.
std::string OpenFailureHint(const base::Error& err);

}  // namespace parleyd::discord
