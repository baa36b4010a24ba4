// Inbox files: how transports store media that arrive with inbound messages.
// Files land in a dated subdirectory (local date YYYY-MM-DD, mode 0700) of the
// transport's inbox directory with mode 0600 (media from chats stay private to
// the owner); a taken name gets "-1", "-2", ... before its extension. Only the last path element of a platform-supplied name
// is used, so a name cannot leave the inbox.
//
// Thread safety: pure functions without shared state; concurrent Persist calls
// with the same name each get a file of their own (exclusive create).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace parleyd::inbox {

// Stores data under dir/<today>/<name>; returns the written file's path.
base::Result<std::string> Persist(const std::string& dir, const std::string& name, std::string_view data);
std::string SanitizeForFilename(std::string_view s);
std::string GuessImageExt(std::string_view data);
std::string MimeFromExt(std::string_view ext);

}  // namespace parleyd::inbox
