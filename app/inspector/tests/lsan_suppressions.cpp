// Leak-checker suppressions for the inspector tests: fontconfig keeps its
// pattern caches for the life of the process and never frees them.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
