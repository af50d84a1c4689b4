// Leak-checker suppressions for the inspector tests: fontconfig keeps its
// pattern caches for the life of the process and never frees them, and the
// media player's sound server client and its GLib main context (GStreamer,
// in the preview views) are not torn down at exit either.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpulse.so\nleak:libglib-2.0.so\n";
}
