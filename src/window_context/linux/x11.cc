#include "window_context/linux/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

namespace window_context::linux_layer {

namespace {

// Xlib reports protocol errors to one process-wide handler. The calls below
// run on one thread; a counter tells a call whether an error came in while it
// ran (after XSync).
unsigned long g_error_count = 0;

int OnXError(Display*, XErrorEvent*) {
  g_error_count++;
  return 0;
}

// A lost connection (the server went away, the socket broke): Xlib calls the
// I/O error handler, then the exit handler, which by default ends the
// process. Ours returns instead; Xlib then marks the display dead and every
// later call on it fails at once, so the capture can still answer with an
// error object.
bool g_connection_lost = false;

int OnXIOError(Display*) {
  g_connection_lost = true;
  return 0;
}

void OnXIOErrorExit(Display*, void*) { g_connection_lost = true; }

constexpr long kMaxPropertyUnits = 1L << 22;  // 16 MiB of 32-bit items
constexpr unsigned long kMaxIconSide = 4096;

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};

struct Property {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  std::unique_ptr<unsigned char, XFreeDeleter> data;

  // Format-32 items arrive as longs, whatever the size of long.
  const unsigned long* items() const { return reinterpret_cast<const unsigned long*>(data.get()); }
};

std::string Latin1ToUTF8(const unsigned char* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Scales a colour channel of any width to 8 bits.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  unsigned long max = 0;
  explicit Channel(unsigned long m) : mask(m) {
    if (m == 0) return;
    while (((m >> shift) & 1) == 0) shift++;
    max = m >> shift;
  }
  uint8_t Of(unsigned long pixel) const {
    if (max == 0) return 0;
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
  }
};

}  // namespace

struct X11Display::Impl {
  Display* dpy = nullptr;
  Window root = 0;
  std::map<std::string, Atom> atoms;

  Atom A(const char* name) {
    auto it = atoms.find(name);
    if (it != atoms.end()) return it->second;
    // After a lost connection Xlib's calls only fail (and its locks are
    // left in disorder): make none.
    if (g_connection_lost) return None;
    Atom a = XInternAtom(dpy, name, False);
    atoms.emplace(name, a);
    return a;
  }

  // True when no protocol error arrived since `mark` (and the connection
  // still stands).
  bool Clean(unsigned long mark) {
    if (g_connection_lost) return false;
    XSync(dpy, False);
    return g_error_count == mark && !g_connection_lost;
  }

  std::optional<Property> Get(Window w, Atom property, Atom type, long max_units = kMaxPropertyUnits) {
    if (g_connection_lost) return std::nullopt;
    unsigned long mark = g_error_count;
    Property p;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(dpy, w, property, 0, max_units, False, type, &p.type, &p.format, &p.count,
                                &after, &data);
    p.data.reset(data);
    if (rc != Success || !Clean(mark) || p.type == 0 || data == nullptr) return std::nullopt;
    if (type != AnyPropertyType && p.type != type) return std::nullopt;
    return p;
  }

  std::optional<unsigned long> Cardinal(Window w, const char* name, Atom type) {
    std::optional<Property> p = Get(w, A(name), type, 1);
    if (!p || p->format != 32 || p->count < 1) return std::nullopt;
    return p->items()[0];
  }

  bool Attributes(Window w, XWindowAttributes* attrs) {
    if (g_connection_lost) return false;
    unsigned long mark = g_error_count;
    Status ok = XGetWindowAttributes(dpy, w, attrs);
    return Clean(mark) && ok != 0;
  }

  bool HasWMState(Window w) { return Get(w, A("WM_STATE"), AnyPropertyType, 1).has_value(); }

  // The ancestor of w that is a child of the root window.
  std::optional<Window> TopLevel(Window w) {
    for (int depth = 0; depth < 64; depth++) {
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (g_connection_lost) return std::nullopt;
      unsigned long mark = g_error_count;
      Status ok = XQueryTree(dpy, w, &root_return, &parent, &children, &n);
      if (children) XFree(children);
      if (!Clean(mark) || ok == 0) return std::nullopt;
      if (parent == root || parent == 0) return w;
      w = parent;
    }
    return std::nullopt;
  }

  // The application's window inside a top-level window: a window manager
  // frames clients and marks them with WM_STATE; without one the top-level
  // window is the client.
  Window ClientOf(Window top) {
    if (HasWMState(top)) return top;
    std::deque<std::pair<Window, int>> queue{{top, 0}};
    while (!queue.empty()) {
      auto [w, depth] = queue.front();
      queue.pop_front();
      if (w != top && HasWMState(w)) return w;
      if (depth >= 3 || g_connection_lost) continue;
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      unsigned long mark = g_error_count;
      Status ok = XQueryTree(dpy, w, &root_return, &parent, &children, &n);
      if (Clean(mark) && ok != 0) {
        for (unsigned int i = 0; i < n; i++) queue.emplace_back(children[i], depth + 1);
      }
      if (children) XFree(children);
    }
    return top;
  }

  // Without a window manager nothing says which window is in front: the
  // topmost viewable top-level window (the root's children come bottom to
  // top) that is an ordinary window, not a menu or tooltip.
  std::optional<Window> TopmostViewable() {
    if (g_connection_lost) return std::nullopt;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    unsigned long mark = g_error_count;
    Status ok = XQueryTree(dpy, root, &root_return, &parent, &children, &n);
    std::vector<Window> stack;
    if (ok != 0 && children != nullptr) stack.assign(children, children + n);
    if (children) XFree(children);
    if (!Clean(mark) || ok == 0) return std::nullopt;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      XWindowAttributes attrs;
      if (!Attributes(*it, &attrs)) continue;
      if (attrs.map_state != IsViewable || attrs.c_class != InputOutput || attrs.override_redirect) continue;
      return *it;
    }
    return std::nullopt;
  }

  int64_t Layer(Window w, const XWindowAttributes& attrs) {
    if (attrs.override_redirect) return 101;  // menus, tooltips, pop-ups
    std::optional<Property> type = Get(w, A("_NET_WM_WINDOW_TYPE"), XA_ATOM, 1);
    if (!type || type->format != 32 || type->count < 1) return 0;
    Atom t = type->items()[0];
    if (t == A("_NET_WM_WINDOW_TYPE_NORMAL") || t == A("_NET_WM_WINDOW_TYPE_DIALOG")) return 0;
    if (t == A("_NET_WM_WINDOW_TYPE_DESKTOP")) return -1;
    if (t == A("_NET_WM_WINDOW_TYPE_DOCK")) return 20;
    return 3;
  }
};

X11Display::X11Display(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Display::~X11Display() {
  // Also a dead connection: Xlib skips the requests and frees its memory.
  if (impl_ && impl_->dpy) XCloseDisplay(impl_->dpy);
}

bool X11Display::ConnectionLost() const { return g_connection_lost; }

void X11Display::BreakConnectionForTest() { ::shutdown(ConnectionNumber(impl_->dpy), SHUT_RDWR); }

std::unique_ptr<X11Display> X11Display::Open() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  XSetErrorHandler(OnXError);
  XSetIOErrorHandler(OnXIOError);
  Display* dpy = XOpenDisplay(name);
  if (dpy == nullptr) return nullptr;
  XSetIOErrorExitHandler(dpy, OnXIOErrorExit, nullptr);
  auto impl = std::make_unique<Impl>();
  impl->dpy = dpy;
  impl->root = DefaultRootWindow(dpy);
  return std::unique_ptr<X11Display>(new X11Display(std::move(impl)));
}

std::optional<X11Display::WindowId> X11Display::ActiveWindow() {
  Impl& x = *impl_;
  if (std::optional<Property> p = x.Get(x.root, x.A("_NET_ACTIVE_WINDOW"), XA_WINDOW, 1)) {
    // The window manager keeps track of the active window: trust it, also
    // when it says there is none.
    if (p->format != 32 || p->count < 1 || p->items()[0] == 0) return std::nullopt;
    Window w = p->items()[0];
    XWindowAttributes attrs;
    if (!x.Attributes(w, &attrs)) return std::nullopt;
    return w;
  }
  if (g_connection_lost) return std::nullopt;
  Window focus = 0;
  int revert = 0;
  unsigned long mark = g_error_count;
  XGetInputFocus(x.dpy, &focus, &revert);
  if (!x.Clean(mark)) return std::nullopt;
  if (focus == None || focus == PointerRoot || focus == x.root) {
    std::optional<Window> top = x.TopmostViewable();
    if (!top) return std::nullopt;
    return x.ClientOf(*top);
  }
  std::optional<Window> top = x.TopLevel(focus);
  if (!top) return std::nullopt;
  return x.ClientOf(*top);
}

std::optional<int32_t> X11Display::WindowPid(WindowId w) {
  std::optional<unsigned long> pid = impl_->Cardinal(w, "_NET_WM_PID", XA_CARDINAL);
  if (!pid || *pid == 0 || *pid > 0x7fffffffUL) return std::nullopt;
  return static_cast<int32_t>(*pid);
}

std::optional<std::string> X11Display::WindowTitle(WindowId w) {
  Impl& x = *impl_;
  if (std::optional<Property> p = x.Get(w, x.A("_NET_WM_NAME"), x.A("UTF8_STRING"))) {
    if (p->format == 8) return std::string(reinterpret_cast<const char*>(p->data.get()), p->count);
  }
  std::optional<Property> p = x.Get(w, XA_WM_NAME, AnyPropertyType);
  if (!p || p->format != 8) return std::nullopt;
  if (p->type == XA_STRING) return Latin1ToUTF8(p->data.get(), p->count);
  if (p->type == x.A("UTF8_STRING")) return std::string(reinterpret_cast<const char*>(p->data.get()), p->count);
  // COMPOUND_TEXT and other encodings: let Xlib convert.
  XTextProperty text;
  text.value = p->data.get();
  text.encoding = p->type;
  text.format = p->format;
  text.nitems = p->count;
  char** list = nullptr;
  int n = 0;
  if (Xutf8TextPropertyToTextList(x.dpy, &text, &list, &n) < Success || list == nullptr) return std::nullopt;
  std::string out;
  for (int i = 0; i < n; i++) out += list[i];
  XFreeStringList(list);
  return out;
}

namespace {

// WM_CLASS: instance name NUL class name NUL.
std::optional<std::string> ClassPart(const Property& p, int index) {
  const char* s = reinterpret_cast<const char*>(p.data.get());
  size_t n = p.count;
  size_t start = 0;
  for (int i = 0; i < index; i++) {
    const void* nul = std::memchr(s + start, '\0', n - start);
    if (nul == nullptr) return std::nullopt;
    start = static_cast<size_t>(static_cast<const char*>(nul) - s) + 1;
    if (start >= n) return std::nullopt;
  }
  size_t end = start;
  while (end < n && s[end] != '\0') end++;
  return std::string(s + start, end - start);
}

}  // namespace

std::optional<std::string> X11Display::WindowInstanceName(WindowId w) {
  std::optional<Property> p = impl_->Get(w, XA_WM_CLASS, XA_STRING);
  if (!p || p->format != 8) return std::nullopt;
  return ClassPart(*p, 0);
}

std::optional<std::string> X11Display::WindowClassName(WindowId w) {
  std::optional<Property> p = impl_->Get(w, XA_WM_CLASS, XA_STRING);
  if (!p || p->format != 8) return std::nullopt;
  return ClassPart(*p, 1);
}

std::optional<std::string> X11Display::ClientMachine(WindowId w) {
  std::optional<Property> p = impl_->Get(w, XA_WM_CLIENT_MACHINE, AnyPropertyType);
  if (!p || p->format != 8) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(p->data.get()), p->count);
}

std::vector<WindowRecord> X11Display::Windows(std::optional<WindowId> active) {
  Impl& x = *impl_;
  if (g_connection_lost) return {};
  std::vector<Window> order;  // front to back
  if (active) order.push_back(*active);
  std::vector<Window> stacking;  // bottom to top
  if (std::optional<Property> p = x.Get(x.root, x.A("_NET_CLIENT_LIST_STACKING"), XA_WINDOW)) {
    if (p->format == 32) stacking.assign(p->items(), p->items() + p->count);
  } else if (g_connection_lost) {
    return {};
  } else {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    unsigned long mark = g_error_count;
    Status ok = XQueryTree(x.dpy, x.root, &root_return, &parent, &children, &n);
    if (x.Clean(mark) && ok != 0) stacking.assign(children, children + n);
    if (children) XFree(children);
  }
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
    if (active && *it == *active) continue;
    order.push_back(*it);
  }

  std::vector<WindowRecord> records;
  for (size_t i = 0; i < order.size(); i++) {
    Window w = order[i];
    XWindowAttributes attrs;
    if (!x.Attributes(w, &attrs)) continue;
    const bool is_active = active && i == 0;
    // On-screen windows only, like the list of a compositing window system.
    if (!is_active && attrs.map_state != IsViewable) continue;
    Window client = is_active ? w : x.ClientOf(w);
    if (client != w && !x.Attributes(client, &attrs)) continue;
    if (!is_active && active && client == *active) continue;
    WindowRecord r;
    std::optional<int32_t> pid = WindowPid(client);
    r.owner_pid = pid ? *pid : -1;
    r.layer = x.Layer(client, attrs);
    r.number = static_cast<int64_t>(client);
    records.push_back(r);
  }
  return records;
}

std::optional<RgbaImage> X11Display::Capture(WindowId w) {
  Impl& x = *impl_;
  if (g_connection_lost) return std::nullopt;
  XWindowAttributes attrs;
  if (!x.Attributes(w, &attrs) || attrs.map_state != IsViewable) return std::nullopt;
  if (attrs.visual == nullptr || (attrs.visual->c_class != TrueColor && attrs.visual->c_class != DirectColor)) {
    return std::nullopt;
  }
  // A window may reach beyond the screen; XGetImage wants the part on it.
  int rx = 0, ry = 0;
  Window child = 0;
  unsigned long mark = g_error_count;
  XTranslateCoordinates(x.dpy, w, x.root, 0, 0, &rx, &ry, &child);
  if (!x.Clean(mark)) return std::nullopt;
  const int sw = WidthOfScreen(attrs.screen);
  const int sh = HeightOfScreen(attrs.screen);
  const int x0 = std::max(0, -rx);
  const int y0 = std::max(0, -ry);
  const int x1 = std::min(attrs.width, sw - rx);
  const int y1 = std::min(attrs.height, sh - ry);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  const unsigned width = static_cast<unsigned>(x1 - x0);
  const unsigned height = static_cast<unsigned>(y1 - y0);

  mark = g_error_count;
  XImage* image = XGetImage(x.dpy, w, x0, y0, width, height, AllPlanes, ZPixmap);
  if (!x.Clean(mark) || image == nullptr) {
    if (image) XDestroyImage(image);
    return std::nullopt;
  }
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t{width} * height * 4);
  const Channel red(attrs.visual->red_mask), green(attrs.visual->green_mask), blue(attrs.visual->blue_mask);
  const bool fast = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                    attrs.visual->red_mask == 0xff0000 && attrs.visual->green_mask == 0xff00 &&
                    attrs.visual->blue_mask == 0xff;
  uint8_t* dst = out.pixels.data();
  for (unsigned y = 0; y < height; y++) {
    const auto* row = reinterpret_cast<const uint8_t*>(image->data) + size_t{y} * image->bytes_per_line;
    for (unsigned col = 0; col < width; col++) {
      if (fast) {
        const uint8_t* p = row + size_t{col} * 4;  // B G R X
        dst[0] = p[2];
        dst[1] = p[1];
        dst[2] = p[0];
      } else {
        unsigned long pixel = XGetPixel(image, static_cast<int>(col), static_cast<int>(y));
        dst[0] = red.Of(pixel);
        dst[1] = green.Of(pixel);
        dst[2] = blue.Of(pixel);
      }
      dst[3] = 0xff;
      dst += 4;
    }
  }
  XDestroyImage(image);
  return out;
}

std::optional<RgbaImage> X11Display::Icon(WindowId w) {
  Impl& x = *impl_;
  std::optional<Property> p = x.Get(w, x.A("_NET_WM_ICON"), XA_CARDINAL);
  if (!p || p->format != 32) return std::nullopt;
  const unsigned long* d = p->items();
  const unsigned long n = p->count;
  // Several sizes may follow each other: width, height, then the pixels.
  unsigned long best = 0, best_w = 0, best_h = 0;
  bool found = false;
  for (unsigned long i = 0; i + 2 <= n;) {
    unsigned long iw = d[i] & 0xffffffffUL, ih = d[i + 1] & 0xffffffffUL;
    if (iw == 0 || ih == 0 || iw > kMaxIconSide || ih > kMaxIconSide || iw * ih > n - i - 2) break;
    if (!found || iw * ih > best_w * best_h) {
      best = i + 2;
      best_w = iw;
      best_h = ih;
      found = true;
    }
    i += 2 + iw * ih;
  }
  if (!found) return std::nullopt;
  RgbaImage out;
  out.width = static_cast<uint32_t>(best_w);
  out.height = static_cast<uint32_t>(best_h);
  out.pixels.resize(best_w * best_h * 4);
  uint8_t* dst = out.pixels.data();
  for (unsigned long k = 0; k < best_w * best_h; k++) {
    unsigned long argb = d[best + k];
    dst[0] = static_cast<uint8_t>(argb >> 16);
    dst[1] = static_cast<uint8_t>(argb >> 8);
    dst[2] = static_cast<uint8_t>(argb);
    dst[3] = static_cast<uint8_t>(argb >> 24);
    dst += 4;
  }
  return out;
}

bool X11Display::RootHasProperty(const char* name) {
  Impl& x = *impl_;
  if (g_connection_lost) return false;
  Atom atom = XInternAtom(x.dpy, name, True);
  if (atom == None) return false;
  return x.Get(x.root, atom, AnyPropertyType, 1).has_value();
}

}  // namespace window_context::linux_layer
