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
// Longest text of one message (Slack answers msg_too_long beyond it).
inline constexpr size_t kMaxMessageText = 40000;
// Most blocks in one message (Slack answers invalid_blocks beyond it).
inline constexpr size_t kMaxBlocks = 50;

// The length of a text as Slack counts characters, taken as UTF-16 code
// units (a character beyond U+FFFF counts two), which is never less.
size_t SlackLength(std::string_view s);

// Splits converted (escaped) mrkdwn into parts of at most max characters
// (SlackLength). A part ends after a line feed when one lies in its second
// half; a cut never falls inside a character, an entity (&amp; &lt; &gt;) or
// a <...> link. The parts joined give the text back; an empty text gives
// no part.
std::vector<std::string> SplitMrkdwn(std::string_view text, size_t max);

// Blocks for a message with buttons: section blocks (type "mrkdwn") holding
// the converted text, split by SplitMrkdwn into parts of at most
// kMaxSectionText characters (none when the text is empty), then for row k an
// "actions" block "orlix_btn_row_<k>" whose button l has action_id
// "orlix_btn_<k>_<l>", a plain_text text (emoji false) and the button's value.
// Empty rows are left out (their number stays taken).
nlohmann::json BuildButtonBlocks(const std::string& text, const std::vector<std::vector<transport::Button>>& rows);

// One Slack message of a text that may need several.
struct MessagePart {
  std::string text;
  nlohmann::json blocks;  // null: a plain text message
};

// The messages that carry a converted text and its button rows, in order:
// every part's text within kMaxMessageText characters, and the last part,
// when there are buttons, with its text as sections and the buttons as
// actions, kMaxBlocks blocks at most (rows beyond that are dropped). Always
// at least one part.
std::vector<MessagePart> PlanMessages(const std::string& text,
                                      const std::vector<std::vector<transport::Button>>& rows);

// The Slack reaction name of an emoji, or nullopt for one outside the table.
std::optional<std::string> EmojiToSlackName(std::string_view emoji);

}  // namespace parleyd::slack
