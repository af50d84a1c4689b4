// The X server as bench_startup's desktop mode sees it: the windows a window
// manager takes in (the clients it reparents into its frames), the moments
// their pixels arrive (DAMAGE events, timed as they are read), which window
// has the keyboard, and keys typed through XTEST as a keyboard would.
#pragma once

#include <poll.h>
#include <time.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pw::bench {

inline int64_t monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class XDesktop {
 public:
  // One batch of damage to a managed window: when it was read, and its area.
  struct Damage {
    int64_t at = 0;
    uint32_t window = 0;
    uint64_t area = 0;        // pixels of the damaged rectangle
    uint64_t windowArea = 0;  // pixels of the window
  };

  XDesktop() {
    conn_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn_)) return;
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(conn_, &xcb_damage_id);
    const xcb_query_extension_reply_t* test = xcb_get_extension_data(conn_, &xcb_test_id);
    if (!damage || !damage->present || !test || !test->present) return;
    damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
    free(xcb_damage_query_version_reply(conn_, xcb_damage_query_version(conn_, 1, 1), nullptr));
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    symbols_ = xcb_key_symbols_alloc(conn_);
    xcb_flush(conn_);
    ok_ = true;
  }
  ~XDesktop() {
    if (symbols_) xcb_key_symbols_free(symbols_);
    xcb_disconnect(conn_);
  }
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  bool ok() const { return ok_; }

  // Forgets what was seen: the next start begins with no windows.
  void reset() {
    pump(0);
    for (const auto& [window, damage] : watched_) xcb_damage_destroy(conn_, damage);
    xcb_flush(conn_);
    watched_.clear();
    clients_.clear();
    damages_.clear();
  }

  // Reads the server's events for up to `ms` milliseconds (0: what is queued).
  void pump(int ms) {
    const int64_t until = monotonicNow() + int64_t(ms) * 1'000'000;
    while (true) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        handle(event);
        free(event);
      }
      const int64_t left = (until - monotonicNow()) / 1'000'000;
      if (left <= 0) return;
      pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&fd, 1, int(left));
    }
  }

  const std::vector<Damage>& damages() const { return damages_; }

  // Whether the keyboard's focus is on a managed window (or inside it).
  bool clientFocused() {
    auto* reply = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    if (!reply) return false;
    const uint32_t focus = reply->focus;
    free(reply);
    for (uint32_t w = focus; w && w != root_;) {
      if (clients_.count(w)) return true;
      auto* tree = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, w), nullptr);
      if (!tree) return false;
      w = tree->parent;
      free(tree);
    }
    return false;
  }

  // Presses `key` (an ASCII letter or digit) with Control held, as a
  // shortcut is typed.
  bool control(char key) {
    const xcb_keycode_t ctrl = keycode(kControlL), code = keycode(xcb_keysym_t(key));
    if (!ctrl || !code) return false;
    fake(XCB_KEY_PRESS, ctrl);
    fake(XCB_KEY_PRESS, code);
    fake(XCB_KEY_RELEASE, code);
    fake(XCB_KEY_RELEASE, ctrl);
    xcb_flush(conn_);
    return true;
  }

  // Types `text` (ASCII letters, digits and spaces) as key presses and
  // releases, one after the other with no pause, as a fast typist's burst.
  bool type(const std::string& text) {
    for (const char c : text) {
      const xcb_keycode_t code = keycode(xcb_keysym_t(c));
      if (!code) return false;
      fake(XCB_KEY_PRESS, code);
      fake(XCB_KEY_RELEASE, code);
    }
    xcb_flush(conn_);
    return true;
  }

 private:
  void handle(xcb_generic_event_t* event) {
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_CREATE_NOTIFY) {
      // Every new window on the root: the manager reparents the ones it
      // manages into frames of its own, so until then it may be a client.
      auto* created = reinterpret_cast<xcb_create_notify_event_t*>(event);
      watch(created->window);
    } else if (type == XCB_REPARENT_NOTIFY) {
      auto* moved = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
      if (moved->parent != root_) {
        clients_.insert(moved->window);
        unwatch(moved->parent);  // a frame: its own drawing is the manager's
      }
    } else if (type == damageEvent_) {
      auto* damaged = reinterpret_cast<xcb_damage_notify_event_t*>(event);
      if (!clients_.count(damaged->drawable)) return;
      damages_.push_back(Damage{monotonicNow(), damaged->drawable,
                                uint64_t(damaged->area.width) * damaged->area.height,
                                uint64_t(damaged->geometry.width) * damaged->geometry.height});
    }
  }

  static constexpr xcb_keysym_t kControlL = 0xffe3;

  // The key that gives `symbol` on the server's keyboard; 0 when none does.
  xcb_keycode_t keycode(xcb_keysym_t symbol) {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, symbol);
    const xcb_keycode_t code = codes && codes[0] != XCB_NO_SYMBOL ? codes[0] : 0;
    free(codes);
    return code;
  }
  void fake(uint8_t type, xcb_keycode_t code) {
    xcb_test_fake_input(conn_, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  void watch(uint32_t window) {
    if (watched_.count(window)) return;
    const xcb_damage_damage_t damage = xcb_generate_id(conn_);
    xcb_damage_create(conn_, damage, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    watched_[window] = damage;
    xcb_flush(conn_);
  }
  void unwatch(uint32_t window) {
    auto it = watched_.find(window);
    if (it == watched_.end()) return;
    xcb_damage_destroy(conn_, it->second);
    watched_.erase(it);
    xcb_flush(conn_);
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_key_symbols_t* symbols_ = nullptr;
  uint32_t root_ = 0;
  uint8_t damageEvent_ = 0;
  bool ok_ = false;
  std::map<uint32_t, uint32_t> watched_;  // window -> its damage object
  std::set<uint32_t> clients_;
  std::vector<Damage> damages_;
};

}  // namespace pw::bench
