// X11Display answers window-context's window questions on an X11 desktop
// through Xlib: the window the user works in, its process, title, class,
// icon and pixels, and the on-screen window list.
//
// The active window is the window manager's _NET_ACTIVE_WINDOW; only where
// the window manager does not publish one (or there is none) is it the
// top-level client window holding the input focus, and where the focus
// follows the pointer or is nowhere (PointerRoot, None: no window manager
// at all) the topmost viewable top-level window. The window list puts the
// active window first and then the others from top to bottom of the stacking
// order; ordinary application windows are layer 0, docks, desktops, menus and
// other helper windows another layer. X protocol errors (a window that went
// away meanwhile) never end the process: they make the call fail. Nor does a
// lost connection (the server went away mid-capture): every later call
// fails and ConnectionLost() says why.
//
// Thread safety: one X11Display is used by one thread. Open installs
// process-wide Xlib error handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window_context/linux/png.h"
#include "window_context/platform.h"

namespace window_context::linux_layer {

class X11Display {
 public:
  using WindowId = unsigned long;

  // The display named by $DISPLAY; null when there is none or it cannot be
  // reached.
  static std::unique_ptr<X11Display> Open();
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  std::optional<WindowId> ActiveWindow();
  // _NET_WM_PID.
  std::optional<int32_t> WindowPid(WindowId w);
  // _NET_WM_NAME, else WM_NAME, as UTF-8.
  std::optional<std::string> WindowTitle(WindowId w);
  // The two strings of WM_CLASS.
  std::optional<std::string> WindowInstanceName(WindowId w);
  std::optional<std::string> WindowClassName(WindowId w);
  // WM_CLIENT_MACHINE.
  std::optional<std::string> ClientMachine(WindowId w);
  // Front to back, the active window (if any) first. Windows without
  // _NET_WM_PID report pid -1.
  std::vector<WindowRecord> Windows(std::optional<WindowId> active);
  // The part of the window that lies on the screen.
  std::optional<RgbaImage> Capture(WindowId w);
  // The largest image of _NET_WM_ICON.
  std::optional<RgbaImage> Icon(WindowId w);
  // Whether the root window has the property (e.g. "AT_SPI_BUS").
  bool RootHasProperty(const char* name);
  // True once the connection to the server is gone.
  bool ConnectionLost() const;
  // Breaks the connection's socket, as a server that goes away would (for
  // tests of what follows).
  void BreakConnectionForTest();

 private:
  struct Impl;
  explicit X11Display(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace window_context::linux_layer
