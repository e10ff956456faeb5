// Named buffer pools. Pool operations make no GL objects, so these tests need no context.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/render/TextureSourcePoolFBO.h"

namespace tolvane {
namespace {

// Returns a sorted copy for comparisons where the tests do not rely on the order of names().
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A pool made with count n holds n buffers named tmp-0 to tmp-(n-1), each 640×360, 8-bit, and
// described by its name. A default pool is empty and has no working buffer.
TEST(TextureSourcePoolFBOTest, PoolsMadeWithACount) {
  EXPECT_EQ(TextureSourcePoolFBO(0).size(), 0u);
  EXPECT_EQ(TextureSourcePoolFBO().size(), 0u);
  EXPECT_EQ(TextureSourcePoolFBO().workingFBO(), nullptr);
  TextureSourcePoolFBO pool(3);
  EXPECT_EQ(pool.names(), (std::vector<std::string>{"tmp-0", "tmp-1", "tmp-2"}));
  for (const std::string& name : pool.names()) {
    // Buffers are shared pointers and compare by identity throughout these tests.
    auto buffer = pool.getFBO(name);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->Width(), 640u);
    EXPECT_EQ(buffer->Height(), 360u);
    EXPECT_FALSE(buffer->floatingPoint());
    EXPECT_EQ(buffer->description(), name);
  }
}

// addFBO makes and returns a new buffer, or returns nullptr when the name is taken. replaceFBO
// acts only on an existing name. swapFBONamed stores the buffer and returns the previous one,
// adding the name when absent and returning nullptr then. removeFBO returns the removed buffer, or
// nullptr when the name is absent.
TEST(TextureSourcePoolFBOTest, AddingGettingAndReplacing) {
  TextureSourcePoolFBO pool;
  auto a = pool.addFBO("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(pool.bufferExists("a"));
  EXPECT_EQ(pool.getFBO("a"), a);
  EXPECT_EQ(pool.addFBO("a"), nullptr);  // taken: pool unchanged
  EXPECT_EQ(pool.getFBO("a"), a);
  EXPECT_EQ(pool.getFBO("b"), nullptr);
  EXPECT_FALSE(pool.bufferExists("b"));

  auto other = std::make_shared<TextureSourceFBO>(8, 8, false);
  pool.replaceFBO("b", other);  // absent: nothing
  EXPECT_FALSE(pool.bufferExists("b"));
  // The pool now holds other under "a"; the first buffer survives through the local a.
  pool.replaceFBO("a", other);
  EXPECT_EQ(pool.getFBO("a"), other);

  auto third = std::make_shared<TextureSourceFBO>(8, 8, false);
  EXPECT_EQ(pool.swapFBONamed("c", third), nullptr);  // absent: added
  EXPECT_EQ(pool.getFBO("c"), third);
  EXPECT_EQ(pool.swapFBONamed("c", a), third);
  EXPECT_EQ(pool.getFBO("c"), a);

  EXPECT_EQ(pool.removeFBO("c"), a);
  EXPECT_FALSE(pool.bufferExists("c"));
  EXPECT_EQ(pool.removeFBO("c"), nullptr);
}

// swapWorkingFBOWith exchanges the working buffer with the named one. The working buffer is not
// counted by size(), so the count stays 2.
TEST(TextureSourcePoolFBOTest, TheWorkingBufferSwapsWithANamedOne) {
  TextureSourcePoolFBO pool(2);
  auto working = std::make_shared<TextureSourceFBO>(8, 8, false);
  pool.setWorkingFBO(working);
  auto named = pool.getFBO("tmp-1");
  pool.swapWorkingFBOWith("tmp-1");
  EXPECT_EQ(pool.getFBO("tmp-1"), working);
  EXPECT_EQ(pool.workingFBO(), named);
  EXPECT_EQ(pool.size(), 2u);
}

TEST(TextureSourcePoolFBOTest, RenamingOneBuffer) {
  TextureSourcePoolFBO pool(2);
  auto buffer = pool.getFBO("tmp-0");
  // renameFBO moves the same buffer to the new name. An absent old name is ignored.
  pool.renameFBO("tmp-0", "feedback");
  EXPECT_EQ(pool.getFBO("feedback"), buffer);
  EXPECT_FALSE(pool.bufferExists("tmp-0"));
  pool.renameFBO("absent", "x");
  EXPECT_EQ(sorted(pool.names()), (std::vector<std::string>{"feedback", "tmp-1"}));
}

// renameSetTo gives the pool's buffers the listed names. Buffers beyond the list keep their tmp
// names, and names beyond the buffer count are ignored. A repeated name still leaves all three
// buffers in the pool under the names shown. Each buffer's description follows its new name.
TEST(TextureSourcePoolFBOTest, RekeyingTheWholeSet) {
  struct Case {
    const char* what;
    uint32_t count;
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"two names for three buffers", 3, {"first", "second"}, {"first", "second", "tmp-2"}},
      {"as many names as buffers", 2, {"x", "y"}, {"x", "y"}},
      {"more names than buffers", 1, {"x", "y"}, {"x"}},
      {"no names", 2, {}, {"tmp-0", "tmp-1"}},
      {"a repeated name loses no buffer", 3, {"same", "same", "tmp-1"}, {"same", "tmp-1", "tmp-2"}},
  };
  for (const Case& c : cases) {
    TextureSourcePoolFBO pool(c.count);
    std::vector<TextureSourcePoolFBO::Buffer> before;
    // Records the buffers before renaming, so identity can be compared afterwards.
    for (const auto& name : pool.names()) before.push_back(pool.getFBO(name));
    pool.renameSetTo(c.names);
    EXPECT_EQ(sorted(pool.names()), sorted(c.expected)) << c.what;
    // The same buffers, each described by its new name.
    std::vector<TextureSourcePoolFBO::Buffer> after;
    for (const auto& name : pool.names()) {
      after.push_back(pool.getFBO(name));
      EXPECT_EQ(pool.getFBO(name)->description(), name) << c.what;
    }
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    // Equal sorted pointer lists show that renaming only rebinds names, without making or dropping
    // buffers.
    EXPECT_EQ(before, after) << c.what;
  }
}

// resizeToBounds sets every named buffer to the bounds' width and height with the fraction dropped
// (1920.9 gives 1920, 1080.2 gives 1080) and flags each for rebuild. The working buffer keeps its
// own size.
TEST(TextureSourcePoolFBOTest, ResizingTheSetToBounds) {
  TextureSourcePoolFBO pool(2);
  auto working = std::make_shared<TextureSourceFBO>(8, 8, false);
  pool.setWorkingFBO(working);
  pool.resizeToBounds({0, 0, 1920.9, 1080.2});
  for (const auto& name : pool.names()) {
    EXPECT_EQ(pool.getFBO(name)->Width(), 1920u);
    EXPECT_EQ(pool.getFBO(name)->Height(), 1080u);
    EXPECT_TRUE(pool.getFBO(name)->needsRebuild());
  }
  EXPECT_EQ(working->Width(), 8u);
  // A negative width and a NaN height both become 0 rather than wrapping around when converted to
  // unsigned.
  pool.resizeToBounds({0, 0, -5.0, std::nan("")});
  EXPECT_EQ(pool.getFBO("tmp-0")->Width(), 0u);
  EXPECT_EQ(pool.getFBO("tmp-0")->Height(), 0u);
}

}  // namespace
}  // namespace tolvane
