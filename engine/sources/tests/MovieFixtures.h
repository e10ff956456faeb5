#pragma once
// Tiny movie files made with the ffmpeg command line on first use, once per test process, in a
// private temp folder. Every frame is one solid colour that encodes its frame number, so a test
// can tell which frame a decoder gave it.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tolvane::testing {

class MovieFixtures {
 public:
  static constexpr int kWidth = 64;
  static constexpr int kHeight = 48;
  static constexpr int kFrames = 40;  // at 25 frames per second

  // Each file is made the first time it is asked for; a test fails when ffmpeg cannot make it.
  const std::filesystem::path& h264() const;        // MP4, B-frames, GOP of 12, first decode time below zero
  const std::filesystem::path& prores422() const;   // QuickTime, ProRes 422
  const std::filesystem::path& prores4444() const;  // QuickTime, ProRes 4444 with alpha
  const std::filesystem::path& vfr() const;         // QuickTime, ProRes, durations without a common step (1/90000 s)
  const std::filesystem::path& withAudio() const;   // MP4, H.264 and AAC
  const std::filesystem::path& matroska() const;    // Matroska, H.264 with B-frames (read through the demuxer)
  std::filesystem::path missing() const;            // a path with no file
  const std::filesystem::path& folder() const;
};

// The process's fixtures.
const MovieFixtures& movieFixtures();

// Runs the ffmpeg command line with the arguments (quiet, overwriting); true on success.
bool runFFmpeg(const std::string& arguments);

// The lavfi source whose frame n has colour frameColour(firstNumber + n).
std::string colourFramesSource(int width, int height, int rate, int firstNumber = 0);

// The colour of frame n (red, green, blue); 216 numbers (0 to 215), then they repeat.
struct Rgb {
  int r, g, b;
};
Rgb frameColour(int n);
// The frame number whose colour is nearest to the pixel, or -1 when none is near.
int frameNumberFromPixel(int r, int g, int b);

}  // namespace tolvane::testing
