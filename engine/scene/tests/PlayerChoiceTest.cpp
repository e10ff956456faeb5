// The player choice over generated media files: kind, load status, alpha flag and video track.
// Expected values come from the rules: images by their demuxer and size, movies by the codec
// table, audio decides between status 0 and 1, and what cannot be played gets a placeholder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "engine/scene/PlayerChoice.h"
#include "engine/scene/tests/SceneFixtures.h"
#include "engine/sources/tests/MovieFixtures.h"
#include "engine/sources/tests/SourceTestFiles.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using K = PlayerKind;
using L = LoadStatus;

TEST(PlayerChoiceTest, CodecTable) {
  struct Case {
    const char* code;
    K kind;
    bool alpha;
  };
  const Case cases[] = {
      {"Hap1", K::kHap, false}, {"HapY", K::kHap, false}, {"Hap5", K::kHap, true}, {"HapA", K::kHap, true},
      {"HapM", K::kHap, true},  {"ap4h", K::kVT, true},   {"apch", K::kVT, true},  {"apcn", K::kVT, true},
      {"apco", K::kVT, true},   {"apcs", K::kVT, true},   {"dmb1", K::kVT, false}, {"jpeg", K::kVT, false},
      {"avc1", K::kAVF, false}, {"hvc1", K::kAVF, false}, {"Hap7", K::kAVF, false},  // other Hap variants too
  };
  for (const Case& c : cases) {
    const CodecRule rule = codecRuleFor(fourCC({c.code[0], c.code[1], c.code[2], c.code[3], 0}));
    EXPECT_EQ(rule.kind, c.kind) << c.code;
    EXPECT_EQ(rule.setsAlpha, c.alpha) << c.code;
  }
}

TEST(PlayerChoiceTest, ChoiceOverGeneratedFiles) {
  const auto& f = testing::sceneFixtures();
  const auto& movies = testing::movieFixtures();
  struct Case {
    const char* name;
    std::string address;
    K kind;
    L status;
    bool alpha;
    int32_t track;
  };
  const Case cases[] = {
      {"PNG", f.png.string(), K::kImage, L::kVideoOrImage, false, 0},
      {"JPEG", f.jpeg.string(), K::kImage, L::kVideoOrImage, false, 0},
      {"PNG 16385 wide", f.widePng.string(), K::kNone, L::kImageTooLarge, false, -1},
      {"PNG 16385 high", f.tallPng.string(), K::kNone, L::kImageTooLarge, false, -1},
      {"PNG 16384 wide", f.edgePng.string(), K::kImage, L::kVideoOrImage, false, 0},
      {"WAV", f.wav.string(), K::kPlaceholder, L::kAudioOnly, false, -1},
      {"MP3 with cover art", f.mp3WithCover.string(), K::kPlaceholder, L::kAudioOnly, false, -1},
      {"text file", f.text.string(), K::kNone, L::kNothingPlayable, false, -1},
      {"ProRes 422", movies.prores422().string(), K::kVT, L::kVideoOrImage, true, 0},
      {"ProRes 4444", movies.prores4444().string(), K::kVT, L::kVideoOrImage, true, 0},
      {"Hap", f.hap.string(), K::kHap, L::kVideoOrImage, false, 0},
      {"Hap Alpha", f.hapAlpha.string(), K::kHap, L::kVideoOrImage, true, 0},
      {"Hap Q", f.hapQ.string(), K::kHap, L::kVideoOrImage, false, 0},
      {"H.264", movies.h264().string(), K::kAVF, L::kVideoOrImage, false, 0},
      {"H.264 with audio", movies.withAudio().string(), K::kAVF, L::kVideoWithAudio, false, 0},
      {"H.264 in Matroska", movies.matroska().string(), K::kAVF, L::kVideoOrImage, false, 0},
      {"missing file", movies.missing().string(), K::kPlaceholder, L::kUnreachable, false, -1},
      {"folder", movies.folder().string(), K::kNone, L::kNothingPlayable, false, -1},
      {"camera", "CAMERA:///FaceTime HD Camera,id=1", K::kCaptureDevice, L::kVideoOrImage, false, -1},
      {"frame sharing", "SYPHON:///Resolume Arena - Composition", K::kSyphonInput, L::kVideoOrImage, true, -1},
      {"web address", "http://example.com/movie.mp4", K::kPlaceholder, L::kUnreachable, false, -1},
      {"file URL", "file://" + f.png.string(), K::kPlaceholder, L::kUnreachable, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    const PlayerChoice choice = choosePlayer(c.address);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.status, c.status);
    EXPECT_EQ(choice.codecSupportsAlpha, c.alpha);
    EXPECT_EQ(choice.videoTrackIndex, c.track);
    EXPECT_EQ(log.contains("resource unreachable, error:"), c.status == L::kUnreachable);
  }
}

// Paths that are not regular files are answered at once without being read: a FIFO nobody writes
// (opening it for reading would wait for a writer), devices (one never ends, one is empty) and a
// link to a FIFO. A link to a picture is a picture. A PNG whose header declares a picture far
// over the limit (FFmpeg will not name its size) is too large, like one just over it.
TEST(PlayerChoiceTest, WhatIsNotARegularFileIsNotPlayableAndAHugePictureIsTooLarge) {
  testing::TempDir dir;
  const auto fifo = dir / "clip.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto fifoLink = dir / "link-to-fifo.mov";
  std::filesystem::create_symlink(fifo, fifoLink);
  const auto pictureLink = dir / "link.png";
  std::filesystem::create_symlink(testing::sceneFixtures().png, pictureLink);
  const auto huge = dir / "huge.png";
  ASSERT_TRUE(sourcetest::writePngDeclaring(huge, 30000, 30000));
  const auto hugeWide = dir / "huge-wide.png";
  ASSERT_TRUE(sourcetest::writePngDeclaring(hugeWide, 30000, 8));
  struct Case {
    std::string path;
    K kind;
    L status;
    int32_t track;
  };
  const Case cases[] = {
      {fifo.string(), K::kNone, L::kNothingPlayable, -1},
      {fifoLink.string(), K::kNone, L::kNothingPlayable, -1},
      {"/dev/zero", K::kNone, L::kNothingPlayable, -1},
      {"/dev/null", K::kNone, L::kNothingPlayable, -1},
      {pictureLink.string(), K::kImage, L::kVideoOrImage, 0},
      {huge.string(), K::kNone, L::kImageTooLarge, -1},
      {hugeWide.string(), K::kNone, L::kImageTooLarge, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testing::LogCapture log;
    const PlayerChoice choice = choosePlayer(c.path);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.status, c.status);
    EXPECT_EQ(choice.videoTrackIndex, c.track);
    EXPECT_EQ(log.contains("Not a media file: "), c.status == L::kNothingPlayable);
  }
}

// Files that name other files (an "ffconcat" list, an HLS playlist) are read as themselves only:
// nothing they name is opened, not a FIFO that nobody writes (opening it would wait for a
// writer), nor a playable movie beside them. Each is nothing playable, answered without waiting.
TEST(PlayerChoiceTest, FilesNamingOtherFilesAreReadAsThemselvesOnly) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.mov").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.ts").c_str(), 0600), 0);
  std::filesystem::copy_file(testing::movieFixtures().h264(), dir / "movie.mov");
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"concat-fifo.mov", "ffconcat version 1.0\nfile fifo.mov\n"},
      {"concat-movie.mov", "ffconcat version 1.0\nfile movie.mov\n"},
      {"playlist-fifo.mov", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfifo.ts\n#EXT-X-ENDLIST\n"},
      {"playlist-movie.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nmovie.mov\n#EXT-X-ENDLIST\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(c.name, c.text);
    const PlayerChoice choice = choosePlayer(path.string());
    EXPECT_EQ(choice.kind, K::kNone);
    EXPECT_EQ(choice.status, L::kNothingPlayable);
    EXPECT_EQ(choice.videoTrackIndex, -1);
  }
}

// The choice hands out the file it checked and probed; a path swapped for a FIFO after the check
// does not change what that file is.
TEST(PlayerChoiceTest, TheCheckedFileIsHandedOut) {
  testing::TempDir dir;
  const auto path = dir / "clip.mov";
  std::filesystem::copy_file(testing::movieFixtures().h264(), path);
  std::shared_ptr<const MediaFile> opened;
  const PlayerChoice choice = choosePlayer(path.string(), &opened);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(choice.kind, K::kAVF);
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const PlayerChoice again = choosePlayer(opened);
  EXPECT_EQ(again.kind, K::kAVF);
  EXPECT_EQ(again.status, L::kVideoOrImage);
  EXPECT_EQ(again.videoTrackIndex, 0);
  // What is not a file to read hands out nothing.
  EXPECT_EQ(choosePlayer(path.string(), &opened).status, L::kNothingPlayable);
  EXPECT_EQ(opened, nullptr);
  EXPECT_EQ(choosePlayer("CAMERA:///Cam", &opened).kind, K::kCaptureDevice);
  EXPECT_EQ(opened, nullptr);
}

// A path with a colon in it is still a plain file path (not read as a protocol address).
TEST(PlayerChoiceTest, APathWithAColonIsAFile) {
  testing::TempDir dir;
  const auto path = dir / "take:1.png";
  ASSERT_TRUE(testing::runFFmpeg("-f lavfi -i color=c=blue:s=8x8 -frames:v 1 'file:" + path.string() + "'"));
  const PlayerChoice choice = choosePlayer(path.string());
  EXPECT_EQ(choice.kind, K::kImage);
  EXPECT_EQ(choice.status, L::kVideoOrImage);
}

}  // namespace
}  // namespace tolvane
