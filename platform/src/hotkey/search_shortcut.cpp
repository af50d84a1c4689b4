#include "platform/search_shortcut.h"

#include <QMetaObject>
#include <QPointer>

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
  setError(std::nullopt);
  if (!enabled) {
    if (armed_) grab_->release();
    armed_ = false;
    return;
  }
  if (armed_) return;
  if (!installed_) {
    QPointer<SearchShortcut> self(this);
    installed_ = grab_ && grab_->install([self] {
      if (self) self->pressed();
    });
    if (!installed_) {
      setError(QString::fromUtf8(kInstallFailed));
      return;
    }
  }
  armed_ = grab_->grab();
  if (!armed_) setError(QString::fromUtf8(kGrabRefused));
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
