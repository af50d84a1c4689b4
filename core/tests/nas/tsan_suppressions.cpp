// Race-detector suppressions for the tests that run the loopback HTTPS test
// server. cpp-httplib comes from Debian as a shared library built without
// the race detector, so the detector does not see the locks and atomics with
// which its worker pool hands requests between threads, and reports the
// hand-over itself.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\ncalled_from_lib:libcpp-httplib.so\n";
}
