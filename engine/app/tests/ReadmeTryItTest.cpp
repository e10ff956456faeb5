// The README's "Try it by hand" steps, run as they stand: the sh blocks between the README's
// try-it markers are taken from the README itself (never copied here), joined into one bash
// script and run from the checkout with the engine program this build made, headless (no
// display) and with a folder of the test's own for the pipes, the private PipeWire daemon the
// steps start and the pictures they write. The steps must end without an error (the engine
// leaving with status 0), and their pictures, taken from the engine's shared output, must show
// what the README says: the clip in colour, then in black and white with the effect on, then in
// colour again.
//
// The run is bounded by a failure guard; its process group (the engine and the daemon included)
// is ended after it, whatever happened.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/sources/ImageDecoder.h"
#include "testing/TestSupport.h"

extern char** environ;

namespace tolvane {
namespace {

using testing::TempDir;

// A failure guard: the steps take seconds alone, tens of seconds under the sanitizers on a busy
// machine (the engine's start and the clip's first frame).
constexpr std::chrono::seconds kStepsWait{240};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The lines of every block fenced as "```sh" between the two markers, in order; empty when the
// markers or the blocks are missing.
std::string stepsFromReadme(const std::string& readme) {
  std::istringstream in(readme);
  std::string line, script;
  bool between = false, inBlock = false;
  int blocks = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("<!-- try-it:begin")) {
      between = true;
    } else if (line.starts_with("<!-- try-it:end")) {
      between = false;
    } else if (between && !inBlock && line == "```sh") {
      inBlock = true;
      ++blocks;
    } else if (inBlock && line == "```") {
      inBlock = false;
    } else if (inBlock) {
      script += line + "\n";
    }
  }
  return blocks > 0 && !inBlock ? script : std::string();
}

struct StepsRun {
  int status = -1;  // the script's exit status; -1 when the guard ran out
};

// Runs `bash script` in its own process group with the environment given, output to logPath.
StepsRun runSteps(const std::filesystem::path& script, const std::filesystem::path& logPath,
             const std::vector<std::string>& env) {
  std::vector<std::string> args{"bash", script.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "bash", &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  StepsRun run;
  if (spawned != 0) return run;
  int status = 0;
  const bool ended = testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kStepsWait);
  // Whatever is left of the steps (an engine or a daemon after a failed step) goes with them.
  ::kill(-pid, SIGKILL);
  if (!ended) {
    ::waitpid(pid, &status, 0);
    return run;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The environment of the steps: this process's, without a display or another PipeWire daemon,
// with the engine binary, the steps' folder and a settings folder of the test's own.
std::vector<std::string> stepsEnvironment(const TempDir& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR",
                             "TOLVANE_PIPE_DIR", "TOLVANE", "TRY", "XDG_CONFIG_HOME"})
      dropped = dropped || entry.starts_with(std::string(name) + "=");
    if (!dropped) env.push_back(entry);
  }
  env.push_back(std::string("TOLVANE=") + TOLVANE_BINARY);
  env.push_back("TRY=" + (dir / "try").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  return env;
}

struct Rgb {
  int r = 0, g = 0, b = 0;
  int spread() const { return std::max({r, g, b}) - std::min({r, g, b}); }
  double luma() const { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }
};

// A picture the steps wrote, as RGB pixels (alpha left out).
struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<Rgb> pixels;
};

std::optional<Picture> readPicture(const std::filesystem::path& file, std::string& error) {
  auto image = decodeImageFile(file, error);
  if (!image) return std::nullopt;
  if (image->alphaFirst) moveAlphaLast(*image);
  if (image->samplesPerPixel < 3 || image->bitsPerPixel != 8 * image->samplesPerPixel) {
    error = "not an 8-bit RGB or RGBA picture";
    return std::nullopt;
  }
  Picture picture{image->width, image->height, {}};
  const auto samples = static_cast<size_t>(image->samplesPerPixel);
  for (uint32_t y = 0; y < image->height; ++y) {
    const uint8_t* row = image->pixels.data() + y * image->bytesPerRow;
    for (uint32_t x = 0; x < image->width; ++x) {
      const uint8_t* p = row + x * samples;
      picture.pixels.push_back(Rgb{p[0], p[1], p[2]});
    }
  }
  return picture;
}

// The share of pixels whose channels lie more than 60 apart: the colour bars make most of the
// test clip's picture; a black and white picture has none.
double colourfulShare(const Picture& p) {
  const auto n = std::count_if(p.pixels.begin(), p.pixels.end(), [](const Rgb& c) { return c.spread() > 60; });
  return p.pixels.empty() ? 0.0 : static_cast<double>(n) / static_cast<double>(p.pixels.size());
}

TEST(ReadmeTryIt, TheStepsShowTheClipAndTheEffectInTheSharedOutput) {
  const std::filesystem::path source = TOLVANE_SOURCE_DIR;
  const std::string steps = stepsFromReadme(readFile(source / "README.md"));
  ASSERT_FALSE(steps.empty()) << "README.md has no sh blocks between its try-it markers";

  TempDir dir;
  // Only the shell's strictness and the folder are added: the steps themselves are the README's.
  const auto script =
      dir.write("try-it.sh", "set -euo pipefail\ncd '" + source.string() + "'\n" + steps);
  const auto log = dir / "steps.log";
  const StepsRun run = runSteps(script, log, stepsEnvironment(dir));
  const auto report = [&] {
    return "the steps' output:\n" + readFile(log) + "\nthe engine's log:\n" + readFile(dir / "try" / "engine.log");
  };
  ASSERT_EQ(run.status, 0) << (run.status < 0 ? "the steps did not end in time\n" : "") << report();

  std::string error;
  const auto clip = readPicture(dir / "try" / "clip.png", error);
  ASSERT_TRUE(clip) << "clip.png: " << error << "\n" << report();
  const auto effect = readPicture(dir / "try" / "effect.png", error);
  ASSERT_TRUE(effect) << "effect.png: " << error << "\n" << report();
  const auto off = readPicture(dir / "try" / "off.png", error);
  ASSERT_TRUE(off) << "off.png: " << error << "\n" << report();
  ASSERT_GT(clip->width, 0u);
  EXPECT_TRUE(effect->width == clip->width && effect->height == clip->height && off->width == clip->width &&
              off->height == clip->height);

  // The clip: the colour bars.
  EXPECT_GT(colourfulShare(*clip), 0.5) << report();
  // The effect on (saturation -1): every pixel grey, and the clip's picture still there (bright
  // and dark bars, not a flat or black frame).
  int notGrey = 0;
  double darkest = 255, brightest = 0;
  for (const Rgb& c : effect->pixels) {
    if (c.spread() > 6) ++notGrey;
    darkest = std::min(darkest, c.luma());
    brightest = std::max(brightest, c.luma());
  }
  EXPECT_EQ(notGrey, 0) << "effect.png should be black and white\n" << report();
  EXPECT_GT(brightest - darkest, 100) << "effect.png should still show the clip\n" << report();
  // The effect off: the colours again.
  EXPECT_GT(colourfulShare(*off), 0.5) << report();
}

}  // namespace
}  // namespace tolvane
