// Media that a test plays reaches no audio device, whatever the machine has.
// Qt Multimedia plays through GStreamer, whose automatic audio sink tries
// every audio sink installed until one opens a device: a sound server on a
// desktop, a sound card, or OpenAL's sink, whose probe of a machine without
// a sound card leaks. Here GStreamer loads only the plugin sets the project
// installs (scripts/packages.txt), none of their audio sinks may be chosen
// automatically, and no sound server is reached, so the player's audio goes
// to GStreamer's null sink on every machine alike.
//
// Linked into every test program that can show a live preview; the variables
// are set before main, before GStreamer starts, and replace any the test was
// started with.
#include <stdlib.h>

namespace {

[[maybe_unused]] const bool silent = [] {
  ::setenv("GST_PLUGIN_LOADING_WHITELIST", "gstreamer:gst-plugins-base:gst-plugins-good:gst-libav",
           1);
  ::setenv("GST_PLUGIN_FEATURE_RANK",
           "pulsesink:NONE,alsasink:NONE,jackaudiosink:NONE,oss4sink:NONE,osssink:NONE", 1);
  // Qt asks the sound server for the default output, and would open it by name.
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pulse/native", 1);
  return true;
}();

}  // namespace
