// The start-up line names the pipes the engine uses and the renderer it will take.

#include <gtest/gtest.h>

#include "engine/app/Engine.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

TEST(EngineStartup, LineNamesThePipesAndTheRenderer) {
  testing::TempDir dir;
  MainLoop loop;
  Engine engine(loop, PipePaths::inFolder(dir.path()));
  ASSERT_TRUE(engine.ok());
  const std::string line = engine.startupLine();
  const std::string pipes = "tolvane: reading " + (dir / "lum").string() + ", writing " + (dir / "lum2").string();
  EXPECT_EQ(line.substr(0, pipes.size()), pipes) << line;
  const std::string rendererWord = ", renderer ";
  ASSERT_EQ(line.compare(pipes.size(), rendererWord.size(), rendererWord), 0) << line;
  // Every test machine has at least Mesa's software renderer.
  EXPECT_GT(line.size(), pipes.size() + rendererWord.size()) << line;
  EXPECT_EQ(line.find("none"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

}  // namespace
}  // namespace tolvane
