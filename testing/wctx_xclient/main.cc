// wctx-xclient: a tiny X11 client for window-context's end-to-end tests. It
// opens one top-level window with the title, class, process id, icon, size,
// position and colour given, maps it, optionally takes the input focus or
// announces itself as the active window (the way a window manager would),
// prints "ready <window id>" and stays until its standard input (a pipe)
// closes, or until it is killed.
//
//   wctx-xclient --title T [--instance I --class C] [--size WxH] [--at X,Y]
//                [--color RRGGBB] [--icon WxH] [--no-pid] [--focus] [--active]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool ParsePair(const char* s, char sep, int* a, int* b) { return std::sscanf(s, sep == 'x' ? "%dx%d" : "%d,%d", a, b) == 2; }

}  // namespace

int main(int argc, char** argv) {
  std::string title = "wctx", instance = "wctx-xclient", klass = "WctxClient";
  int width = 200, height = 100, x = 0, y = 0, icon_w = 0, icon_h = 0;
  unsigned long color = 0x3366cc;
  bool pid = true, focus = false, active = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "wctx-xclient: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    bool ok = true;
    if (a == "--title") title = next();
    else if (a == "--instance") instance = next();
    else if (a == "--class") klass = next();
    else if (a == "--size") ok = ParsePair(next(), 'x', &width, &height);
    else if (a == "--at") ok = ParsePair(next(), ',', &x, &y);
    else if (a == "--icon") ok = ParsePair(next(), 'x', &icon_w, &icon_h);
    else if (a == "--color") color = std::strtoul(next(), nullptr, 16);
    else if (a == "--no-pid") pid = false;
    else if (a == "--focus") focus = true;
    else if (a == "--active") active = true;
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "wctx-xclient: bad argument %s\n", a.c_str());
      return 2;
    }
  }

  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "wctx-xclient: cannot open display\n");
    return 1;
  }
  Window root = DefaultRootWindow(dpy);
  XSetWindowAttributes attrs;
  attrs.background_pixel = color;
  attrs.event_mask = StructureNotifyMask | ExposureMask;
  Window win = XCreateWindow(dpy, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);

  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XStoreName(dpy, win, "legacy name");
  XClassHint hint;
  hint.res_name = instance.data();
  hint.res_class = klass.data();
  XSetClassHint(dpy, win, &hint);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  XChangeProperty(dpy, win, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(host), static_cast<int>(std::strlen(host)));
  if (pid) {
    long p = static_cast<long>(getpid());
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&p), 1);
  }
  if (icon_w > 0 && icon_h > 0) {
    // A 2x2 icon first, then the one asked for: the largest should win.
    std::vector<long> data = {2, 2, static_cast<long>(0xffff0000), static_cast<long>(0xffff0000),
                              static_cast<long>(0xffff0000), static_cast<long>(0xffff0000), icon_w, icon_h};
    for (int k = 0; k < icon_w * icon_h; k++) data.push_back(static_cast<long>(0x8000ff00));
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_ICON", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  }

  XMapWindow(dpy, win);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify && ev.xmap.window == win) break;
  }
  if (focus) XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
  if (active) {
    long w = static_cast<long>(win);
    XChangeProperty(dpy, root, XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&w), 1);
  }
  XSync(dpy, False);
  std::printf("ready %lu\n", static_cast<unsigned long>(win));
  std::fflush(stdout);

  // Tests hold a pipe on standard input and close it to end the client;
  // started from a shell, it runs until it is killed.
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
    char buf[64];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
  } else {
    for (;;) pause();
  }
  XCloseDisplay(dpy);
  return 0;
}
