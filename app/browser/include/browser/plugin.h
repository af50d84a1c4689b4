// The program's plugins: shared objects beside the program (as installed),
// else where this build made them, loaded the first time a view needs what
// they hold. Each keeps large libraries (FFmpeg, Qt Multimedia, poppler) out
// of the program's start: they are loaded and relocated only in a process
// that uses them.
#pragma once

#include <string>

namespace pw::browser {

// The entry `entry` of the plugin file `file` (`built` is where this build
// made it), loaded on the first call; null when it cannot be loaded, which is
// said once on the error stream with `what` ("media facts"). The plugin stays
// loaded to the end of the process. Safe from any thread.
void* pluginEntry(const std::string& file, const std::string& built, const char* entry,
                  const char* what);

}  // namespace pw::browser
