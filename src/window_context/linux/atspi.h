// The accessibility tree of a Linux desktop through AT-SPI2 (libatspi),
// mapped onto the attribute names the capture core reads.
//
// An application is found by its process id among the children of the
// accessibility desktop. Its "AXFocusedWindow" is the child window in the
// active state and "AXWindows" its child windows; of an element, "AXTitle" is
// the accessible name, "AXDescription" the description, "AXValue" the text of
// the Text interface, "AXChildren" the children, "AXDocument" the document's
// "DocURL" (or "URI") attribute, and "AXRole" the role name, except that a
// password field reads "AXSecureTextField" so its text is never collected.
// "AXMainWindow", "AXHelp" and "AXSubrole" are never available.
//
// AT-SPI is only touched when an accessibility bus is configured (the
// AT_SPI_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS variable, a session bus
// socket in $XDG_RUNTIME_DIR, or the X root window's AT_SPI_BUS property), so
// no bus is ever started as a side effect. Every call waits at most the
// messaging timeout, and no call is made once the session's time budget is
// spent: attributes then read as missing.
//
// Thread safety: libatspi keeps process-wide state; use AtspiSession from one
// thread, and only one session per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "window_context/platform.h"

namespace window_context::linux_layer {

class AtspiSession {
 public:
  // Null when no accessibility bus is configured or it cannot be reached.
  // x_bus_published: the X root window has the AT_SPI_BUS property.
  static std::unique_ptr<AtspiSession> Connect(bool x_bus_published, std::chrono::milliseconds messaging_timeout,
                                               std::chrono::milliseconds budget);
  ~AtspiSession();

  // True when the desktop's registry answers.
  bool RegistryReachable();
  // The application of the process; null when it has none on the bus.
  AXElementPtr Application(int32_t pid);

  struct State;

 private:
  explicit AtspiSession(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Whether an accessibility bus is configured for this process at all.
bool AccessibilityBusConfigured(bool x_bus_published);

}  // namespace window_context::linux_layer
