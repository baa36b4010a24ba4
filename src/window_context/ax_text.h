// Reading what the frontmost window shows through its accessibility tree: the
// target window, its document path and the visible text.
//
// CollectAXText walks the tree depth-first in document order (an element,
// then its children first to last) and reads "AXTitle", "AXDescription",
// "AXHelp" and "AXValue" of each element, each trimmed of white space; the
// value of a password field ("AXSecureTextField" as role or subrole) is never
// read, though its other texts and its children are. The walk stops after
// `max_elements` visits, at the deadline, or as soon as the collected text
// reaches `max_chars` code points (one more per text for its line feed).
//
// Thread safety: pure functions over the elements given; call them from the
// thread that owns the Platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "window_context/platform.h"

namespace window_context {

struct WalkLimits {
  size_t max_elements = 20000;
  std::chrono::milliseconds max_duration{8000};
  size_t max_chars = 2097152;
};

// The attribute's value when it is a string.
std::optional<std::string> AXString(AXElement& element, const std::string& attribute);

// "AXFocusedWindow" if it is an element, else "AXMainWindow", else the first of
// "AXWindows"; null when none of them gives one.
AXElementPtr ResolveTargetWindow(AXElement& app);

// The window's "AXDocument": a file URL becomes its decoded path, any other
// text is passed through; missing or empty gives nothing.
std::optional<std::string> DocumentPathOf(AXElement& window);
std::string NormalizeDocumentPath(std::string_view document);

// Decodes %XX escapes; nothing when an escape is malformed or the result is
// not valid UTF-8.
std::optional<std::string> PercentDecode(std::string_view s);

// The collected texts joined by line feeds; nothing when no text was found.
// The deadline is measured on clock.Now().
std::optional<std::string> CollectAXText(const AXElementPtr& root, Platform& clock,
                                         const WalkLimits& limits = {});

}  // namespace window_context
