// The system-wide hot key Ctrl+Alt+Space that opens a search window from any
// application. SearchShortcut registers and releases it as the setting
// "globalSearch" asks, keeps the last failure as a message for the settings
// window, and runs the application's action on every press. The platform's
// mechanism (a key grab on the X11 root window, or the desktop portal's
// global shortcuts in a Wayland session) sits behind HotKeyGrab.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct xcb_connection_t;

namespace pw::platform {

// What a mechanism finds out after it answered: a system-wide listener that
// turned out not to exist (the portal lacks the interface), or a
// combination the system refused after all (the portal or its user said no).
enum class HotKeyFailure { unavailable, refused };

// What a mechanism reports, on the main thread.
struct HotKeyEvents {
  std::function<void()> pressed;
  // A later failure of install() (unavailable) or of the last grab()
  // (refused); never for a grab that was released since.
  std::function<void(HotKeyFailure)> failed;
};

// One way of receiving a system-wide key combination.
class HotKeyGrab {
 public:
  virtual ~HotKeyGrab() = default;
  // Starts listening for presses; false when the platform offers no way to.
  // A mechanism that only learns later that it cannot listen reports
  // HotKeyFailure::unavailable. Called until it succeeds.
  virtual bool install(HotKeyEvents events) = 0;
  // Takes the combination; false when the system refuses it (another
  // program holds it). A mechanism that asks the system asynchronously
  // answers true and reports HotKeyFailure::refused if the answer is no.
  // Requires a successful install().
  virtual bool grab() = 0;
  // Gives the combination back; failures are ignored.
  virtual void release() = 0;
};

// The mechanisms a desktop session may offer the hot key.
enum class HotKeyMechanism { none, x11, portal };

// Which mechanism to use: the portal in a Wayland session (the Qt platform
// "wayland", or "xcb" with WAYLAND_DISPLAY set, as under XWayland, where a
// grab on the X11 root sees keys only while our own windows have focus),
// the X11 grab on a plain X server, else none (offscreen and the like).
HotKeyMechanism hotKeyMechanism(std::string_view qtPlatform, std::string_view waylandDisplay,
                                bool haveX11Connection);

// Ctrl+Alt+Space grabbed on the root window of the first screen of
// `connection` (the application's own X connection, which must outlive the
// grab), also with NumLock and CapsLock held; presses are read from the
// application's event stream by a native event filter.
std::unique_ptr<HotKeyGrab> x11HotKey(xcb_connection_t* connection);

// Ctrl+Alt+Space through the desktop portal's GlobalShortcuts interface:
// install() checks that the portal offers the interface (its version
// property), grab() opens a session and binds the shortcut with Ctrl+Alt+Space
// as the preferred trigger, release() closes the session; presses are the
// portal's Activated signals for that session. `busAddress` names the
// session bus to use; empty is the process's session bus.
std::unique_ptr<HotKeyGrab> portalHotKey(std::string busAddress = {});

// The mechanism of this session (hotKeyMechanism() over `qtPlatform`, the
// environment's WAYLAND_DISPLAY and `x11`, the application's X connection
// or null); null when there is none.
std::unique_ptr<HotKeyGrab> sessionHotKey(std::string_view qtPlatform, xcb_connection_t* x11);

class SearchShortcut : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kInstallFailed = "无法启用全局搜索快捷键。";
  static constexpr const char* kGrabRefused =
      "无法使用 Ctrl+Alt+空格，请检查是否与其他快捷键冲突。";

  // The application's one instance, made on first use, without a mechanism
  // until setGrab() gives it one.
  static SearchShortcut& shared();

  explicit SearchShortcut(std::unique_ptr<HotKeyGrab> grab = nullptr, QObject* parent = nullptr);
  ~SearchShortcut() override;

  // The mechanism to use from now on; a registered key is released first.
  void setGrab(std::unique_ptr<HotKeyGrab> grab);
  // Brings the registration in line with `enabled`: clears the message,
  // then installs the listener once and grabs the key (enabled), or
  // releases a grabbed key (disabled). A failure leaves its message.
  void configure(bool enabled);
  // What a press runs, on a later turn of the event loop; none does nothing.
  void setOpenSearch(std::function<void()> action) { openSearch_ = std::move(action); }

  // The message of the last failed configure(); none after a success.
  const std::optional<QString>& error() const { return error_; }
  bool installed() const { return installed_; }
  bool armed() const { return armed_; }

 signals:
  void errorChanged();

 private:
  void setError(std::optional<QString> text);
  void pressed();
  void failed(HotKeyFailure failure);

  std::unique_ptr<HotKeyGrab> grab_;
  bool installed_ = false;
  bool armed_ = false;
  std::optional<QString> error_;
  std::function<void()> openSearch_;
};

}  // namespace pw::platform
