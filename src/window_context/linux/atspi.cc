#include "window_context/linux/atspi.h"

#include <atspi/atspi.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace window_context::linux_layer {

namespace {

using Clock = std::chrono::steady_clock;

// The walk never visits more elements than this, so no list is read further.
constexpr gint kMaxChildren = 20000;
// Text read from one element, in characters.
constexpr gint kMaxTextChars = 2097152;
// Elements searched below a window for its document.
constexpr size_t kDocumentSearch = 64;

// The program's standard error stays unused: libatspi's and GLib's warnings
// are dropped.
GLogWriterOutput DropLog(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

void SilenceGLib() {
  static bool done = false;
  if (done) return;
  done = true;
  g_log_set_writer_func(DropLog, nullptr, nullptr);
}

bool NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Takes ownership of both; the string when the call succeeded.
std::optional<std::string> TakeString(gchar* s, GError* err) {
  const bool failed = err != nullptr || s == nullptr;
  if (err) g_error_free(err);
  std::optional<std::string> out;
  if (!failed) out = std::string(s);
  g_free(s);
  return out;
}

bool IsWindowRole(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_ALERT:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct AtspiSession::State {
  Clock::time_point deadline;
  bool Spent() const { return Clock::now() >= deadline; }
};

namespace {

class AtspiElement : public AXElement {
 public:
  // Takes the reference held by obj.
  AtspiElement(std::shared_ptr<AtspiSession::State> state, AtspiAccessible* obj, bool is_application)
      : state_(std::move(state)), obj_(obj), is_application_(is_application) {}
  ~AtspiElement() override { g_object_unref(obj_); }
  AtspiElement(const AtspiElement&) = delete;
  AtspiElement& operator=(const AtspiElement&) = delete;

  AXValue Attribute(const std::string& name) override {
    if (state_->Spent()) return AXValue::Missing();
    if (name == "AXTitle") return StringValue(Name(obj_));
    if (name == "AXDescription") {
      GError* err = nullptr;
      gchar* s = atspi_accessible_get_description(obj_, &err);
      return StringValue(TakeString(s, err));
    }
    if (name == "AXValue") return StringValue(Text());
    if (name == "AXRole") return StringValue(Role());
    if (name == "AXChildren") return AXValue::ElementList(Children(nullptr));
    if (name == "AXDocument") return StringValue(Document());
    if (is_application_ && name == "AXWindows") {
      return AXValue::ElementList(Children([](AtspiAccessible* c) { return IsWindowRole(RoleOf(c)); }));
    }
    if (is_application_ && name == "AXFocusedWindow") {
      std::vector<AXElementPtr> active = Children([](AtspiAccessible* c) {
        if (!IsWindowRole(RoleOf(c))) return false;
        AtspiStateSet* states = atspi_accessible_get_state_set(c);
        if (states == nullptr) return false;
        bool on = atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
        g_object_unref(states);
        return on;
      });
      if (active.empty()) return AXValue::Missing();
      return AXValue::Element(active.front());
    }
    return AXValue::Missing();
  }

 private:
  static AXValue StringValue(std::optional<std::string> s) {
    if (!s) return AXValue::Missing();
    return AXValue::String(std::move(*s));
  }

  static std::optional<std::string> Name(AtspiAccessible* obj) {
    GError* err = nullptr;
    gchar* s = atspi_accessible_get_name(obj, &err);
    return TakeString(s, err);
  }

  static AtspiRole RoleOf(AtspiAccessible* obj) {
    GError* err = nullptr;
    AtspiRole role = atspi_accessible_get_role(obj, &err);
    if (err) {
      g_error_free(err);
      return ATSPI_ROLE_INVALID;
    }
    return role;
  }

  std::optional<std::string> Role() {
    AtspiRole role = RoleOf(obj_);
    if (role == ATSPI_ROLE_INVALID) return std::nullopt;
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return std::string("AXSecureTextField");
    GError* err = nullptr;
    gchar* s = atspi_accessible_get_role_name(obj_, &err);
    return TakeString(s, err);
  }

  std::optional<std::string> Text() {
    AtspiText* text = atspi_accessible_get_text_iface(obj_);
    if (text == nullptr) return std::nullopt;
    GError* err = nullptr;
    gint count = atspi_text_get_character_count(text, &err);
    std::optional<std::string> out;
    if (err) {
      g_error_free(err);
    } else if (count >= 0) {
      gchar* s = atspi_text_get_text(text, 0, std::min(count, kMaxTextChars), &err);
      out = TakeString(s, err);
    }
    g_object_unref(text);
    return out;
  }

  static std::optional<std::string> DocumentURL(AtspiAccessible* obj) {
    AtspiDocument* doc = atspi_accessible_get_document_iface(obj);
    if (doc == nullptr) return std::nullopt;
    std::optional<std::string> url;
    for (const char* key : {"DocURL", "URI"}) {
      std::string attribute = key;
      GError* err = nullptr;
      gchar* s = atspi_document_get_document_attribute_value(doc, attribute.data(), &err);
      url = TakeString(s, err);
      if (url && !url->empty()) break;
    }
    g_object_unref(doc);
    return url;
  }

  // The window's document: its own, or that of the first element below it
  // that has one (breadth first, a few dozen elements at most).
  std::optional<std::string> Document() {
    std::deque<AtspiAccessible*> queue{static_cast<AtspiAccessible*>(g_object_ref(obj_))};
    std::optional<std::string> url;
    size_t seen = 0;
    while (!queue.empty()) {
      AtspiAccessible* obj = queue.front();
      queue.pop_front();
      if (!url && seen < kDocumentSearch && !state_->Spent()) {
        seen++;
        url = DocumentURL(obj);
        if (!url) {
          GError* err = nullptr;
          gint n = atspi_accessible_get_child_count(obj, &err);
          if (err) g_error_free(err);
          for (gint i = 0; i < n && queue.size() < kDocumentSearch; i++) {
            GError* cerr = nullptr;
            AtspiAccessible* child = atspi_accessible_get_child_at_index(obj, i, &cerr);
            if (cerr) g_error_free(cerr);
            if (child) queue.push_back(child);
          }
        }
      }
      g_object_unref(obj);
    }
    return url;
  }

  template <typename Filter>
  std::vector<AXElementPtr> Children(Filter keep) {
    std::vector<AXElementPtr> out;
    GError* err = nullptr;
    gint n = atspi_accessible_get_child_count(obj_, &err);
    if (err) {
      g_error_free(err);
      return out;
    }
    n = std::min(n, kMaxChildren);
    for (gint i = 0; i < n && !state_->Spent(); i++) {
      GError* cerr = nullptr;
      AtspiAccessible* child = atspi_accessible_get_child_at_index(obj_, i, &cerr);
      if (cerr) g_error_free(cerr);
      if (child == nullptr) continue;
      if constexpr (!std::is_same_v<Filter, std::nullptr_t>) {
        if (!keep(child)) {
          g_object_unref(child);
          continue;
        }
      }
      out.push_back(std::make_shared<AtspiElement>(state_, child, false));
    }
    return out;
  }

  std::shared_ptr<AtspiSession::State> state_;
  AtspiAccessible* obj_;
  bool is_application_;
};

}  // namespace

bool AccessibilityBusConfigured(bool x_bus_published) {
  if (x_bus_published || NonEmptyEnv("AT_SPI_BUS_ADDRESS") || NonEmptyEnv("DBUS_SESSION_BUS_ADDRESS")) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::unique_ptr<AtspiSession> AtspiSession::Connect(bool x_bus_published, std::chrono::milliseconds messaging_timeout,
                                                     std::chrono::milliseconds budget) {
  if (!AccessibilityBusConfigured(x_bus_published)) return nullptr;
  SilenceGLib();
  atspi_set_timeout(static_cast<gint>(messaging_timeout.count()), -1);
  // Without a bus, the library's calls end the process; make sure it has one.
  if (atspi_get_a11y_bus() == nullptr) return nullptr;
  if (atspi_init() > 1) return nullptr;
  auto state = std::make_shared<State>();
  state->deadline = Clock::now() + budget;
  return std::unique_ptr<AtspiSession>(new AtspiSession(std::move(state)));
}

// The connections stay open until the process ends (one session per run):
// libatspi's teardown takes libdbus's locks in the reverse order of the
// connect, which ThreadSanitizer reports as a potential deadlock.
AtspiSession::~AtspiSession() = default;

bool AtspiSession::RegistryReachable() {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return false;
  GError* err = nullptr;
  atspi_accessible_get_child_count(desktop, &err);
  g_object_unref(desktop);
  if (err) {
    g_error_free(err);
    return false;
  }
  return true;
}

AXElementPtr AtspiSession::Application(int32_t pid) {
  if (pid <= 0) return nullptr;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (desktop == nullptr) return nullptr;
  GError* err = nullptr;
  gint n = atspi_accessible_get_child_count(desktop, &err);
  if (err) {
    g_error_free(err);
    n = 0;
  }
  AXElementPtr found;
  for (gint i = 0; i < n && !found && !state_->Spent(); i++) {
    GError* cerr = nullptr;
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &cerr);
    if (cerr) g_error_free(cerr);
    if (app == nullptr) continue;
    GError* perr = nullptr;
    guint app_pid = atspi_accessible_get_process_id(app, &perr);
    if (perr == nullptr && app_pid == static_cast<guint>(pid)) {
      found = std::make_shared<AtspiElement>(state_, app, true);
    } else {
      if (perr) g_error_free(perr);
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  return found;
}

}  // namespace window_context::linux_layer
