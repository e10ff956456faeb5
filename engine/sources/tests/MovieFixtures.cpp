/*
 * Builds small test movies by running the ffmpeg program through std::system and remembers each
 * output path by file name in one process-wide store, guarded by a mutex, so each file is made at
 * most once. The store's TempDir is created by whichever of fixture() or folder() runs first,
 * which also registers an atexit handler that resets it and so removes the folder. Every clip's
 * frames come from colourFramesSource, whose lavfi expression paints frame N with frameColour(N),
 * and frameNumberFromPixel turns a decoded colour back into N.
 */
#include "engine/sources/tests/MovieFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "testing/TestSupport.h"

namespace tolvane::testing {
namespace {

// Each channel takes one of six levels, kBase + kStep*d for d 0..5 (20, 63, 106, 149, 192, 235);
// these numbers must match the literal 20 and 43 in colourFramesSource.
constexpr int kBase = 20;
constexpr int kStep = 43;

std::string quoted(const std::filesystem::path& p) {
  std::string out(1, '\'');
  out.append(p.string());
  out.push_back('\'');
  return out;
}

struct Store {
  std::mutex mutex;
  std::unique_ptr<TempDir> dir;
  std::map<std::string, std::filesystem::path> made;
};

Store& store() {
  // The Store is never deleted, so store() can still be used inside the atexit handler that resets
  // its folder.
  static Store* s = new Store;  // the folder is removed by the TempDir at exit (see below)
  return *s;
}

// Makes the file name with the ffmpeg arguments (the output path is appended) on first use.
const std::filesystem::path& fixture(const std::string& name, const std::function<std::string()>& arguments) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  // The first caller creates the folder and registers the handler; folder() repeats the same steps
  // under the same lock.
  if (!s.dir) {
    s.dir = std::make_unique<TempDir>();
    std::atexit([] { store().dir.reset(); });
  }
  auto it = s.made.find(name);
  // A cached name returns at once without calling arguments() or ffmpeg again.
  if (it != s.made.end()) return it->second;
  auto path = s.dir->path() / name;
  // A failed run records a test failure but the path is still cached, so later calls return it
  // without another attempt.
  if (!runFFmpeg(arguments() + " " + quoted(path))) ADD_FAILURE() << "ffmpeg could not make " << name;
  // std::map nodes never move on insert, so the returned reference stays valid.
  return s.made.emplace(name, path).first->second;
}

std::string source() { return colourFramesSource(MovieFixtures::kWidth, MovieFixtures::kHeight, 25); }
std::string frames() { return " -frames:v " + std::to_string(MovieFixtures::kFrames); }
// CRF 4 keeps decoded colours close to frameColour; bframes=3 with keyint 12 and scenecut=0 gives
// a fixed group of 12 frames with reordering.
const char* kX264 =
    " -c:v libx264 -preset veryfast -crf 4 -pix_fmt yuv420p"
    " -x264-params bframes=3:b-adapt=0:keyint=12:min-keyint=12:scenecut=0";

}  // namespace

bool runFFmpeg(const std::string& arguments) {
  std::string command = "ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments;
  return std::system(command.c_str()) == 0;
}

std::string colourFramesSource(int width, int height, int rate, int firstNumber) {
  // firstNumber 5 gives "(N+5)", so the first frame shows frameColour(5).
  const std::string n = firstNumber == 0 ? "N" : "(N+" + std::to_string(firstNumber) + ")";
  // The escaped comma "\\," keeps mod's argument separator from being read as a filter separator.
  return "-f lavfi -i \"color=c=black:s=" + std::to_string(width) + "x" + std::to_string(height) +
         ":r=" + std::to_string(rate) + ",format=rgb24,geq=r='20+43*mod(" + n + "\\,6)':g='20+43*mod(floor(" + n +
         "/6)\\,6)':b='20+43*mod(floor(" + n + "/36)\\,6)'\"";
}

// For n = 7: red 20+43*1 = 63, green 20+43*1 = 63, blue 20+43*0 = 20.
Rgb frameColour(int n) { return Rgb{kBase + kStep * (n % 6), kBase + kStep * ((n / 6) % 6), kBase + kStep * ((n / 36) % 6)}; }

int frameNumberFromPixel(int r, int g, int b) {
  auto digit = [](int c) {
    // Rounds to the nearest level: c = 63 gives (63-20+21)/43 = 1.
    int d = (c - kBase + kStep / 2) / kStep;
    if (c < kBase - kStep / 2 || d < 0 || d > 5) return -1;
    int off = c - (kBase + kStep * d);
    // Accepts only values within 14 of a level: c = 80 gives d = 1 and an offset of 17, so -1.
    return (off < -14 || off > 14) ? -1 : d;
  };
  int dr = digit(r), dg = digit(g), db = digit(b);
  if (dr < 0 || dg < 0 || db < 0) return -1;
  // Inverts frameColour: digits (1, 1, 0) give 1 + 6 + 0 = 7.
  return dr + 6 * dg + 36 * db;
}

const MovieFixtures& movieFixtures() {
  static MovieFixtures fixtures;
  return fixtures;
}

const std::filesystem::path& MovieFixtures::h264() const {
  return fixture("h264 clip.mp4", [] { return source() + frames() + kX264; });
}
const std::filesystem::path& MovieFixtures::prores422() const {
  return fixture("prores422.mov",
                 [] { return source() + frames() + " -c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le"; });
}
const std::filesystem::path& MovieFixtures::prores4444() const {
  return fixture("prores4444.mov",
                 [] { return source() + frames() + " -vf format=yuva444p10le -c:v prores_ks -profile:v 4"; });
}
const std::filesystem::path& MovieFixtures::vfr() const {
  // Frame n starts at n*3000 + ((n*n*7) mod 11)*13 ticks of 1/90000 s: uneven durations.
  return fixture("vfr.mov", [] {
    return source() + frames() +
           " -vf \"settb=1/90000,setpts='N*3000+mod(N*N*7\\,11)*13'\" -fps_mode passthrough -enc_time_base 1/90000"
           " -video_track_timescale 90000 -c:v prores_ks -profile:v 0";
  });
}
const std::filesystem::path& MovieFixtures::withAudio() const {
  return fixture("audio.mp4", [] {
    // The sine source never ends, so -shortest stops the output at the video's 40 frames.
    return source() + " -f lavfi -i sine=frequency=440:sample_rate=48000" + frames() + kX264 + " -c:a aac -shortest";
  });
}
const std::filesystem::path& MovieFixtures::matroska() const {
  return fixture("h264.mkv", [] { return source() + frames() + kX264; });
}
// No fixture here writes this name, so the path names no file.
std::filesystem::path MovieFixtures::missing() const { return folder() / "no such file.mov"; }
const std::filesystem::path& MovieFixtures::folder() const {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  if (!s.dir) {
    s.dir = std::make_unique<TempDir>();
    std::atexit([] { store().dir.reset(); });
  }
  return s.dir->path();
}

}  // namespace tolvane::testing
