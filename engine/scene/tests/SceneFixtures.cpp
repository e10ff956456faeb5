/*
 * Builds, on first use and once per process, the media files the scene tests load. Each file is
 * made by ffmpeg inside one temporary folder. The folder is allocated and never deleted, so the
 * files stay in place for as long as the process runs. A file that ffmpeg fails to make is
 * reported as a test failure, but its path is still stored. The MP3 uses the PNG as its cover, so
 * the PNG must be made before it.
 */
#include "engine/scene/tests/SceneFixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "engine/sources/tests/MovieFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane::testing {
namespace {

std::filesystem::path make(const TempDir& dir, const std::string& name, const std::string& arguments) {
  const std::filesystem::path path = dir / name;
  // ADD_FAILURE does not stop the test, so the caller gets the path even when the file was not
  // made.
  if (!runFFmpeg(arguments + " '" + path.string() + "'")) ADD_FAILURE() << "ffmpeg could not make " << name;
  return path;
}

}  // namespace

const SceneFixtures& sceneFixtures() {
  // Kept to the end of the process; the folder goes with it.
  static TempDir* dir = new TempDir;
  // A function-local static built by a lambda: the first caller runs every ffmpeg command and
  // later callers get the same set.
  static const SceneFixtures fixtures = [] {
    SceneFixtures f;
    const std::string colour = "-f lavfi -i color=c=red:s=";
    f.png = make(*dir, "picture.png", colour + "64x48 -frames:v 1");
    f.jpeg = make(*dir, "picture.jpg", colour + "64x48 -frames:v 1");
    // The lavfi sources stop at 16384 pixels a side; raw grey pixels have no such limit.
    const std::string zeros = "-f rawvideo -pix_fmt gray -i /dev/zero -frames:v 1";
    // One frame read from /dev/zero as raw grey pixels; -s sets the input size, one pixel past
    // 16384 wide, and then past 16384 high.
    f.widePng = make(*dir, "wide.png", "-s 16385x4 " + zeros);
    f.tallPng = make(*dir, "tall.png", "-s 4x16385 " + zeros);
    f.edgePng = make(*dir, "edge.png", "-s 16384x4 " + zeros);
    f.wav = make(*dir, "sound.wav", "-f lavfi -i sine=frequency=440:duration=0.2");
    // 32 × 32 at 10 frames a second for 0.3 s, which is three frames; only the Hap format differs
    // between hap and hapq.
    const std::string movie = "-f lavfi -i testsrc=s=32x32:r=10:d=0.3 -c:v hap -format ";
    f.hap = make(*dir, "hap.mov", movie + "hap");
    // The alpha variant needs RGBA input, so it does not use the shared movie arguments.
    f.hapAlpha = make(*dir, "hapalpha.mov", "-f lavfi -i testsrc=s=32x32:r=10:d=0.3 -pix_fmt rgba -c:v hap -format hap_alpha");
    f.hapQ = make(*dir, "hapq.mov", movie + "hap_q");
    // Audio from a sine tone and video from the PNG made above, stored as an attached picture in
    // an ID3v2.3 tag.
    f.mp3WithCover = make(*dir, "cover.mp3",
                          "-f lavfi -i sine=duration=0.2 -i '" + f.png.string() +
                              "' -map 0:a -map 1:v -c:v png -disposition:v attached_pic -id3v2_version 3");
    f.text = dir->write("notes.txt", "These are notes, not a movie.\nSecond line.\n");
    return f;
  }();
  return fixtures;
}

}  // namespace tolvane::testing
