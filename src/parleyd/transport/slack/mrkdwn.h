// The Slack transport's format converter: the agent's Markdown as Slack
// mrkdwn, and the Block Kit blocks that carry buttons.
//
// MarkdownToMrkdwn protects code (fenced ```...``` parts, line feeds included,
// and inline `...` parts that never cross a line feed; fenced first where
// both could start) and converts the rest: [label](url) becomes <url|label>,
// then **bold** (not across a line feed) becomes *bold*. Nothing else changes.
// EscapeMrkdwn escapes & < > as Slack asks of every text it is sent, so that
// agent text can never ping (<!channel>, <@U...>) or forge links; the
// transport applies it to the whole text, code included, before converting.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "parleyd/transport/transport.h"

namespace parleyd::slack {

std::string MarkdownToMrkdwn(std::string_view md);

// & as &amp;, < as &lt;, > as &gt;.
std::string EscapeMrkdwn(std::string_view text);

// Longest text of one section block (Slack refuses longer ones).
inline constexpr size_t kMaxSectionText = 3000;

// Blocks for a message with buttons: section blocks (type "mrkdwn") holding
// the converted text, split at line feeds into parts of at most
// kMaxSectionText bytes (none when the text is empty), then for row k an
// "actions" block "orlix_btn_row_<k>" whose button l has action_id
// "orlix_btn_<k>_<l>", a plain_text text (emoji false) and the button's value.
// Empty rows are left out (their number stays taken).
nlohmann::json BuildButtonBlocks(const std::string& text, const std::vector<std::vector<transport::Button>>& rows);

// The Slack reaction name of an emoji, or nullopt for one outside the table.
std::optional<std::string> EmojiToSlackName(std::string_view emoji);

}  // namespace parleyd::slack
