// Ctrl+Alt+Space on X11: a passive grab of the key on the root window, once
// for each state of NumLock and CapsLock (the server matches modifiers
// exactly), and the presses picked out of the application's event stream.
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <array>
#include <cstdlib>

#include "platform/search_shortcut.h"

namespace pw::platform {

namespace {

constexpr xcb_keysym_t kSpace = 0x0020;                                   // XK_space
constexpr xcb_keysym_t kNumLock = 0xff7f;                                 // XK_Num_Lock
constexpr uint16_t kCombination = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;  // Ctrl+Alt

// install() finds the keycode and the NumLock mask that grab(), release() and the filter work
// with, so it has to come first. The filter stays installed after release(); grabbed_ is what
// makes it ignore events then.
class X11HotKey final : public HotKeyGrab, public QAbstractNativeEventFilter {
 public:
  X11HotKey(xcb_connection_t* connection, xcb_window_t root)
      : connection_(connection), root_(root) {}

  ~X11HotKey() override {
    // If the key is still grabbed this sends requests, so the connection has to outlive the
    // object.
    release();
    if (filtering_ && QCoreApplication::instance()) {
      QCoreApplication::instance()->removeNativeEventFilter(this);
    }
  }

  bool install(HotKeyEvents events) override {
    if (!connection_ || root_ == XCB_NONE || xcb_connection_has_error(connection_) ||
        !QCoreApplication::instance()) {
      return false;
    }
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
    if (!symbols) return false;
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, kSpace);
    xcb_keycode_t* numLock = xcb_key_symbols_get_keycode(symbols, kNumLock);
    // Only the first keycode that yields a space is used. With none, keycode_ stays 0 and
    // install() fails before the filter is added.
    if (codes && codes[0] != XCB_NO_SYMBOL) keycode_ = codes[0];
    numLockMask_ = modifierOf(numLock ? numLock[0] : 0);
    std::free(codes);
    std::free(numLock);
    xcb_key_symbols_free(symbols);
    if (keycode_ == 0) return false;
    pressed_ = std::move(events.pressed);
    QCoreApplication::instance()->installNativeEventFilter(this);
    filtering_ = true;
    return true;
  }

  bool grab() override {
    for (uint16_t extra : extras()) {
      auto cookie = xcb_grab_key_checked(connection_, 1, root_, kCombination | extra, keycode_,
                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      // A key that another client has grabbed is refused through an error reply, so each request
      // is checked before the next is sent.
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        std::free(error);
        // release() returns at once while grabbed_ is false, hence the flag is set first. It
        // ungrabs all four states; the server ignores those that were not taken.
        grabbed_ = true;  // give back the states taken so far
        release();
        return false;
      }
    }
    grabbed_ = true;
    return true;
  }

  void release() override {
    if (!grabbed_) return;
    grabbed_ = false;
    for (uint16_t extra : extras()) {
      xcb_ungrab_key(connection_, keycode_, root_, kCombination | extra);
    }
    // xcb buffers requests: without the flush the key could stay taken until something else is
    // sent.
    xcb_flush(connection_);
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (!grabbed_ || type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit only marks events sent by another client, so it is masked off before the type is
    // compared.
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    // With NumLock on Mod2 and both locks on, Ctrl+Alt+Space arrives as state 0x1e; removing 0x12
    // leaves 0x0c, which is kCombination. The next line also drops mouse buttons and the remaining
    // modifiers, while Shift is kept and so prevents a match.
    uint16_t held = key->state & ~(numLockMask_ | XCB_MOD_MASK_LOCK);
    held &= XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
    if (key->detail != keycode_ || held != kCombination || key->event != root_) return false;
    if (pressed_) pressed_();
    return true;
  }

 private:
  // The four lock states the grab covers.
  std::array<uint16_t, 4> extras() const {
    return {0, numLockMask_, XCB_MOD_MASK_LOCK,
            static_cast<uint16_t>(numLockMask_ | XCB_MOD_MASK_LOCK)};
  }

  // The modifier bit the server maps `keycode` to; Mod2 (where NumLock
  // usually sits) when it is mapped to none.
  uint16_t modifierOf(xcb_keycode_t keycode) {
    uint16_t mask = XCB_MOD_MASK_2;
    if (keycode == 0) return mask;
    auto cookie = xcb_get_modifier_mapping(connection_);
    xcb_get_modifier_mapping_reply_t* reply =
        xcb_get_modifier_mapping_reply(connection_, cookie, nullptr);
    if (!reply) return mask;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    int perModifier = reply->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int i = 0; i < perModifier; ++i) {
        // The reply holds eight rows of perModifier keycodes. With four per row, a match at index
        // 17 is row 4, giving 1 << 4 = 0x10, Mod2. If several rows match, the last one wins.
        if (codes[modifier * perModifier + i] == keycode) mask = uint16_t(1u << modifier);
      }
    }
    std::free(reply);
    return mask;
  }

  // Borrowed: the class uses the connection but does not close it.
  xcb_connection_t* connection_;
  xcb_window_t root_;
  xcb_keycode_t keycode_ = 0;
  uint16_t numLockMask_ = XCB_MOD_MASK_2;
  bool grabbed_ = false;
  bool filtering_ = false;
  std::function<void()> pressed_;
};

}  // namespace

std::unique_ptr<HotKeyGrab> x11HotKey(xcb_connection_t* connection) {
  xcb_window_t root = XCB_NONE;
  if (connection && !xcb_connection_has_error(connection)) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The grab covers the first screen's root only. Without a usable connection or screen, root
    // stays XCB_NONE and the returned object's install() reports the failure.
    if (screens.rem > 0) root = screens.data->root;
  }
  return std::make_unique<X11HotKey>(connection, root);
}

}  // namespace pw::platform
