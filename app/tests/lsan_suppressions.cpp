// Leak-checker suppressions for the application tests: fontconfig keeps the
// patterns of the fallback fonts it found (for a name shown with U+FFFD, say)
// for the life of the process and never frees them.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
