#include "browser/media_facts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_devices.h"
#include "test_support.h"

namespace pw::browser {
namespace {

using platform::Cancellation;
using platform::testing::TempDir;
namespace fs = std::filesystem;

const Device& kLocal = testing::kComputer;

class MediaFactsTest : public ::testing::Test {
 protected:
  // Makes `name` with ffmpeg from a generated source.
  BrowserFile make(const std::string& name, const std::string& args) {
    const std::string path = root + "/" + name;
    const std::string command = "ffmpeg -nostdin -loglevel error -y " + args + " '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return BrowserFile::listing(path, FileFacts::read(path), kLocal, root);
  }

  TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  Cancellation cancel;
};

TEST_F(MediaFactsTest, AudioDurationTagsFormatAndWaveform) {
  auto audio = make("tone.m4a",
                    "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=59.9 -ac 2 "
                    "-metadata artist=歌手 -metadata album=专辑一 -c:a aac");
  auto details = mediaDetails(audio, cancel);
  EXPECT_EQ(details.lines, (std::vector<std::string>{"时长 00:00:59", "艺术家  歌手",
                                                     "专辑  专辑一", "44100 Hz · 2 声道"}));
  ASSERT_EQ(details.peaks.size(), 64u);
  for (float peak : details.peaks) {
    EXPECT_GT(peak, 0.05f) << "a steady tone";
    EXPECT_LE(peak, 1.0f);
  }
  EXPECT_TRUE(details.members.empty());
  EXPECT_EQ(details.page, std::nullopt);

  Cancellation cancelled;
  cancelled.cancel();
  EXPECT_TRUE(mediaDetails(audio, cancelled).peaks.empty());
}

TEST_F(MediaFactsTest, VideoSizeRateAndCodec) {
  auto video = make("clip.mp4", "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v mpeg4");
  EXPECT_EQ(
      mediaDetails(video, cancel).lines,
      (std::vector<std::string>{"时长 00:00:01", "320 × 240 像素 · 25.00 fps", "视频编码  mp4v"}));
  // A portrait recording: the display matrix turns the picture.
  auto turned = make("turned.mp4", "-i '" + video.path() + "' -metadata:s:v:0 rotate=90 -c copy");
  auto lines = mediaDetails(turned, cancel).lines;
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "240 × 320 像素 · 25.00 fps");
}

TEST_F(MediaFactsTest, WhatCannotBeReadGivesNoLines) {
  const std::string path = root + "/broken.mp3";
  std::ofstream(path) << "not audio at all";
  auto broken = BrowserFile::listing(path, FileFacts::read(path), kLocal, root);
  EXPECT_EQ(mediaDetails(broken, cancel), FileDetails());
}

}  // namespace
}  // namespace pw::browser
