// The inspector's facts of an audio or video file, read with the FFmpeg
// libraries: its duration, the picture size, frame rate and codec of the
// first video stream, the artist and album tags, sample rate and channels
// of audio, and a small waveform. Blocks on disk: run it in the background.
#pragma once

#include <string>

#include "browser/file_details.h"

namespace pw::browser {

// Lines (and, for audio, up to 64 peaks) of the media file `file`. Never
// fails: what cannot be read yields fewer lines; stops reading peaks when
// cancelled.
FileDetails mediaDetails(const BrowserFile& file, const platform::Cancellation& cancel);

}  // namespace pw::browser
