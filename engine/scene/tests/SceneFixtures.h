#pragma once
// Media files for the player choice, made once per test process with the ffmpeg command line
// (movies come from the sources' movie fixtures).

#include <filesystem>

namespace tolvane::testing {

struct SceneFixtures {
  std::filesystem::path png;           // 64 x 48
  std::filesystem::path jpeg;          // 64 x 48
  std::filesystem::path widePng;       // 16385 x 4: too wide
  std::filesystem::path tallPng;       // 4 x 16385: too high
  std::filesystem::path edgePng;       // 16384 x 4: exactly the largest side allowed
  std::filesystem::path wav;           // audio only
  std::filesystem::path text;          // plain text
  std::filesystem::path hap;           // 'Hap1'
  std::filesystem::path hapAlpha;      // 'Hap5'
  std::filesystem::path hapQ;          // 'HapY'
  std::filesystem::path mp3WithCover;  // audio with an attached picture
};

// The process's fixtures; made on first use (a test fails when ffmpeg cannot make one).
const SceneFixtures& sceneFixtures();

}  // namespace tolvane::testing
