// The system-wide hot key Ctrl+Alt+Space that opens a search window from any
// application. SearchShortcut registers and releases it as the setting
// "globalSearch" asks, keeps the last failure as a message for the settings
// window, and runs the application's action on every press. The platform's
// mechanism (a key grab on the X11 root window) sits behind HotKeyGrab.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

struct xcb_connection_t;

namespace pw::platform {

// One way of receiving a system-wide key combination.
class HotKeyGrab {
 public:
  virtual ~HotKeyGrab() = default;
  // Starts listening for presses, each reported through `pressed`; false
  // when the platform offers no way to. Called until it succeeds.
  virtual bool install(std::function<void()> pressed) = 0;
  // Takes the combination; false when the system refuses it (another
  // program holds it). Requires a successful install().
  virtual bool grab() = 0;
  // Gives the combination back; failures are ignored.
  virtual void release() = 0;
};

// Ctrl+Alt+Space grabbed on the root window of the first screen of
// `connection` (the application's own X connection, which must outlive the
// grab), also with NumLock and CapsLock held; presses are read from the
// application's event stream by a native event filter.
std::unique_ptr<HotKeyGrab> x11HotKey(xcb_connection_t* connection);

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

  std::unique_ptr<HotKeyGrab> grab_;
  bool installed_ = false;
  bool armed_ = false;
  std::optional<QString> error_;
  std::function<void()> openSearch_;
};

}  // namespace pw::platform
