/*
 * Turns a system-wide key press into a call of openSearch_, with a HotKeyGrab doing the platform
 * work. configure() installs the grab once, then takes or gives back the key; the grab answers
 * through two callbacks that lead to pressed() and failed(). installed_ and armed_ record how far
 * this has got, and error_ holds the text of the last failure. sessionHotKey() picks the grab that
 * suits the running session.
 */
#include "platform/search_shortcut.h"

#include <QMetaObject>
#include <QPointer>
#include <cstdlib>

namespace pw::platform {

SearchShortcut& SearchShortcut::shared() {
  static SearchShortcut* instance = new SearchShortcut();  // lives until the process ends
  return *instance;
}

SearchShortcut::SearchShortcut(std::unique_ptr<HotKeyGrab> grab, QObject* parent)
    : QObject(parent), grab_(std::move(grab)) {}

SearchShortcut::~SearchShortcut() {
  if (armed_ && grab_) grab_->release();
}

void SearchShortcut::setGrab(std::unique_ptr<HotKeyGrab> grab) {
  if (armed_ && grab_) grab_->release();
  armed_ = false;
  installed_ = false;
  grab_ = std::move(grab);
}

void SearchShortcut::setError(std::optional<QString> text) {
  if (error_ == text) return;
  error_ = std::move(text);
  emit errorChanged();
}

void SearchShortcut::configure(bool enabled) {
  // Cleared first, so a call that succeeds or disables leaves no old error. A failure that repeats
  // therefore emits errorChanged twice: once for the clearing, once for the text.
  setError(std::nullopt);
  if (!enabled) {
    if (armed_) grab_->release();
    armed_ = false;
    return;
  }
  if (armed_) return;
  if (!installed_) {
    // The grab keeps these callbacks, so they hold a QPointer, which turns null once this object
    // is destroyed.
    QPointer<SearchShortcut> self(this);
    HotKeyEvents events;
    events.pressed = [self] {
      if (self) self->pressed();
    };
    events.failed = [self](HotKeyFailure failure) {
      if (self) self->failed(failure);
    };
    installed_ = grab_ && grab_->install(std::move(events));
    if (!installed_) {
      setError(QString::fromUtf8(kInstallFailed));
      return;
    }
  }
  // After a refusal installed_ stays true, so the next configure(true) only retries the grab.
  armed_ = grab_->grab();
  if (!armed_) setError(QString::fromUtf8(kGrabRefused));
}

void SearchShortcut::failed(HotKeyFailure failure) {
  armed_ = false;
  if (failure == HotKeyFailure::unavailable) {
    // The next configure(true) tries the installation again.
    installed_ = false;
    setError(QString::fromUtf8(kInstallFailed));
  } else {
    setError(QString::fromUtf8(kGrabRefused));
  }
}

HotKeyMechanism hotKeyMechanism(std::string_view qtPlatform, std::string_view waylandDisplay,
                                bool haveX11Connection) {
  if (qtPlatform == "wayland" || qtPlatform.starts_with("wayland-")) {
    return HotKeyMechanism::portal;
  }
  if (qtPlatform != "xcb") return HotKeyMechanism::none;  // offscreen, minimal, ...
  // Under XWayland a grab on the X11 root sees keys only while one of our
  // own windows has focus: that is no system-wide hot key.
  if (!waylandDisplay.empty()) return HotKeyMechanism::portal;
  return haveX11Connection ? HotKeyMechanism::x11 : HotKeyMechanism::none;
}

std::unique_ptr<HotKeyGrab> sessionHotKey(std::string_view qtPlatform, xcb_connection_t* x11) {
  // getenv gives null for an unset variable, and a string_view must not be built from null. Unset
  // and empty both count as no Wayland display.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  switch (hotKeyMechanism(qtPlatform, wayland ? wayland : "", x11 != nullptr)) {
    case HotKeyMechanism::portal:
      return portalHotKey();
    case HotKeyMechanism::x11:
      return x11HotKey(x11);
    case HotKeyMechanism::none:
      break;
  }
  return nullptr;
}

void SearchShortcut::pressed() {
  // The action runs after the event that carried the press is handled.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (openSearch_) openSearch_();
      },
      Qt::QueuedConnection);
}

}  // namespace pw::platform
