// The media facts plugin: the facts of an audio or video file read with the
// FFmpeg libraries. Built as a shared object of its own (the only part of
// the program that links them) and loaded by mediaDetails() the first time
// it is asked, so that a start does not load and relocate them.
#include "media_plugin.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pw::browser {
namespace {

// What is read, handed to the caller at the end.
struct FileDetails {
  std::vector<std::string> lines;
  std::vector<float> peaks;
};

// The caller's cancellation, asked through the request.
class Cancellation {
 public:
  // Keeps a reference only, so the request must outlive this object. Each question goes back to
  // the caller through its context, and nothing is remembered in between.
  explicit Cancellation(const MediaRequest& request) : request_(request) {}
  bool isCancelled() const { return request_.cancelled(request_.context); }

 private:
  const MediaRequest& request_;
};

constexpr int kPeaks = 64;
constexpr int kFramesPerPeak = 1024;

// FFmpeg's free functions take the address of a pointer and null it. Here that is the deleter's
// own copy, which is enough because unique_ptr drops its pointer itself.
struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ResamplerFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// Text beyond 127 bytes is cut off by snprintf, so this suits only short patterns with numbers,
// not tags of unknown length.
std::string format(const char* pattern, auto... values) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

// The first `limit` characters of UTF-8 `text`.
std::string firstCharacters(const std::string& text, size_t limit) {
  size_t count = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls only before the first byte
    // of a character. With limit 1, "éa" (C3 A9 61) stops at index 2 and keeps both bytes of "é".
    if ((uint8_t(text[i]) & 0xC0) != 0x80 && count++ == limit) break;
  }
  return text.substr(0, i);
}

void videoLines(const AVStream& stream, std::vector<std::string>& lines) {
  const AVCodecParameters& codec = *stream.codecpar;
  double width = codec.width, height = codec.height;
  if (const auto* matrix = reinterpret_cast<const int32_t*>(
          av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr))) {
    const double rotation = av_display_rotation_get(matrix);
    // A quarter turn either way swaps the sides: 1920 × 1080 with a rotation of -90 is reported as
    // 1080 × 1920. The finite check comes first because FFmpeg gives NaN for a matrix it cannot
    // interpret, and rounding that has no defined result.
    if (std::isfinite(rotation) && std::lround(std::abs(rotation)) % 180 == 90) {
      std::swap(width, height);
    }
  }
  // A zero numerator means the average is unknown, so the stream's base rate stands in. The
  // denominator is checked before dividing; 30000/1001 prints as 29.97.
  AVRational rate = stream.avg_frame_rate.num ? stream.avg_frame_rate : stream.r_frame_rate;
  const double fps = rate.den ? av_q2d(rate) : 0;
  if (width > 0 && height > 0) {
    lines.push_back(format("%.0f × %.0f 像素 · %.2f fps", width, height, fps));
  }
  std::string code;
  // The container's four-character tag is preferred, such as "avc1"; a file without one gets
  // FFmpeg's codec name, such as "h264".
  if (codec.codec_tag != 0) {
    char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
    av_fourcc_make_string(tag, codec.codec_tag);
    code = tag;
  } else {
    code = avcodec_get_name(codec.codec_id);
  }
  lines.push_back("视频编码  " + code);
}

// The largest magnitude of the first channel in up to 1024 frames decoded
// from `at` (in stream time base). None when nothing could be read.
std::optional<float> peakAt(AVFormatContext& input, int streamIndex, AVCodecContext& decoder,
                            SwrContext& resampler, int64_t at) {
  // Seeking backward lands on a point at or before `at`, so the frames measured may begin somewhat
  // earlier than asked.
  if (av_seek_frame(&input, streamIndex, at, AVSEEK_FLAG_BACKWARD) < 0) return std::nullopt;
  // After a seek the decoder still holds data from the old position; without the flush it would
  // mix into this peak.
  avcodec_flush_buffers(&decoder);
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  const int channels = decoder.ch_layout.nb_channels;
  // Room for packed samples, one per channel in each frame: stereo needs 1024 × 2 = 2048 floats.
  std::vector<float> samples(size_t(kFramesPerPeak) * std::max(channels, 1));
  int frames = 0;
  float peak = 0;
  bool any = false;
  while (frames < kFramesPerPeak) {
    int read = av_read_frame(&input, packet.get());
    if (read < 0) break;
    if (packet->stream_index != streamIndex) {
      // av_read_frame hands over a reference with each packet, so skipped packets must be released
      // too before the next read.
      av_packet_unref(packet.get());
      continue;
    }
    int sent = avcodec_send_packet(&decoder, packet.get());
    av_packet_unref(packet.get());
    if (sent < 0) return any ? std::optional<float>(peak) : std::nullopt;
    // One packet may give several frames or none yet. Draining them here leaves the decoder ready
    // for the next packet.
    while (frames < kFramesPerPeak && avcodec_receive_frame(&decoder, frame.get()) == 0) {
      uint8_t* out[] = {reinterpret_cast<uint8_t*>(samples.data())};
      // Each call writes from the start of `samples`, since only the running maximum is kept. The
      // output limit shrinks as frames are counted: after 1000 frames at most 24 more come out,
      // and the surplus stays in the resampler until the caller resets it.
      int got = swr_convert(&resampler, out, kFramesPerPeak - frames,
                            const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
      av_frame_unref(frame.get());
      if (got < 0) return any ? std::optional<float>(peak) : std::nullopt;
      for (int i = 0; i < got; ++i) {
        // In packed data, stepping by the channel count stays on the first channel. Float audio
        // may exceed full scale, hence the cap at 1.
        peak = std::max(peak, std::min(std::abs(samples[size_t(i) * channels]), 1.0f));
      }
      frames += got;
      any = true;
    }
  }
  // A file ending before 1024 frames still gives the peak of what was decoded. Silence yields 0,
  // which differs from none.
  return any ? std::optional<float>(peak) : std::nullopt;
}

// Lines are added as soon as they are known, so each early return keeps the tags and format
// already found and only leaves out the peaks.
void audioLines(AVFormatContext& input, int streamIndex, FileDetails& details,
                const Cancellation& cancel) {
  const AVDictionaryEntry* tag = nullptr;
  // An empty key with the ignore-suffix flag matches every entry, and passing the last entry back
  // moves on to the next. Lines therefore follow the order of the file's tags.
  while ((tag = av_dict_get(input.metadata, "", tag, AV_DICT_IGNORE_SUFFIX))) {
    const std::string key = tag->key, value = tag->value ? tag->value : "";
    if (value.empty()) continue;
    if (av_strcasecmp(key.c_str(), "artist") == 0) {
      details.lines.push_back("艺术家  " + firstCharacters(value, 200));
    } else if (av_strcasecmp(key.c_str(), "album") == 0) {
      details.lines.push_back("专辑  " + firstCharacters(value, 200));
    }
  }
  AVStream& stream = *input.streams[streamIndex];
  const AVCodecParameters& codec = *stream.codecpar;
  const AVCodec* decoderKind = avcodec_find_decoder(codec.codec_id);
  if (!decoderKind || codec.sample_rate <= 0) return;
  details.lines.push_back(
      format("%.0f Hz · %d 声道", double(codec.sample_rate), codec.ch_layout.nb_channels));

  std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(decoderKind));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), &codec) < 0 ||
      avcodec_open2(decoder.get(), decoderKind, nullptr) < 0) {
    return;
  }
  SwrContext* raw = nullptr;
  // Layout and rate are the same on both sides; only the sample format changes, to packed float,
  // so peakAt() can read any decoder's output the same way.
  if (swr_alloc_set_opts2(&raw, &decoder->ch_layout, AV_SAMPLE_FMT_FLT, decoder->sample_rate,
                          &decoder->ch_layout, decoder->sample_fmt, decoder->sample_rate, 0,
                          nullptr) < 0) {
    return;
  }
  std::unique_ptr<SwrContext, ResamplerFree> resampler(raw);
  if (swr_init(resampler.get()) < 0) return;
  // Seeking works in the stream's time base, while the container's duration is in microseconds and
  // has to be rescaled.
  const int64_t length = stream.duration != AV_NOPTS_VALUE
                             ? stream.duration
                             : av_rescale_q(input.duration, AV_TIME_BASE_Q, stream.time_base);
  if (length < 1) return;
  const int64_t start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
  for (int i = 0; i < kPeaks; ++i) {
    if (cancel.isCancelled()) break;
    // A length of 64000 units gives steps of 1000 and positions 0 to 63000 after `start`. Below 64
    // units the step is 0, and each read begins at `start`.
    auto peak = peakAt(input, streamIndex, *decoder, *resampler, start + i * (length / kPeaks));
    // The first position that cannot be read ends the waveform, so there may be fewer than 64
    // peaks, but no gaps between them.
    if (!peak) break;
    details.peaks.push_back(*peak);
    swr_init(resampler.get());  // drop what the last read left buffered
  }
}

FileDetails read(const MediaRequest& request) {
  const Cancellation cancel(request);
  FileDetails details;
  // This level applies to the FFmpeg libraries of the whole process, not just to this file.
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* raw = nullptr;
  // On failure FFmpeg frees the context itself, so ownership is taken only after a successful
  // open.
  if (avformat_open_input(&raw, request.path, nullptr, nullptr) < 0) return details;
  std::unique_ptr<AVFormatContext, InputCloser> input(raw);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return details;
  if (input->duration != AV_NOPTS_VALUE) {
    const double seconds = double(input->duration) / AV_TIME_BASE;
    // The bounds keep the conversion to an integer in range. 3725 seconds gives 3725 / 3600 = 1,
    // 62 % 60 = 2 and 3725 % 60 = 5, shown as 01:02:05.
    if (std::isfinite(seconds) && seconds >= 0 && seconds < 1e9) {
      const int64_t s = int64_t(seconds);
      details.lines.push_back(format("时长 %02lld:%02lld:%02lld", (long long)(s / 3600),
                                     (long long)(s / 60 % 60), (long long)(s % 60)));
    }
  }
  if (request.kind == kMediaVideo) {
    int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video >= 0) videoLines(*input->streams[video], details.lines);
  } else if (request.kind == kMediaAudio) {
    int audio = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio >= 0) audioLines(*input, audio, details, cancel);
  }
  return details;
}

}  // namespace
}  // namespace pw::browser

// C linkage and default visibility let the loader find this entry by its plain name. Results are
// handed over after reading has ended, lines before peaks. The strings die with `details`, so a
// receiver that keeps them must copy them during the call.
extern "C" __attribute__((visibility("default"))) void pw_media_details(
    const pw::browser::MediaRequest* request) {
  const pw::browser::FileDetails details = pw::browser::read(*request);
  for (const std::string& line : details.lines) request->line(request->out, line.c_str());
  for (const float peak : details.peaks) request->peak(request->out, peak);
}
