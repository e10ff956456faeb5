// Pass sizes of ISF effects from their WIDTH and HEIGHT expressions.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/effects/isf/ISFDynamicCGSize.h"
#include "engine/effects/isf/IsfDictionary.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// Each row is compiled with input "level", evaluated against a 1920 x 1080 source with a largest
// side of 8192, and compared with its expected size. For example floor(1920/7) = floor(274.3) =
// 274 and ceil(1080/7) = ceil(154.3) = 155; "0" and "-5" come out as 1, and "1e9" is clamped to
// 8192.
TEST(IsfSize, ExpressionTable) {
  // Collects the log lines the failing expressions produce.
  testing::LogCapture quiet;
  struct Case {
    const char* width;
    const char* height;
    double w, h;
  };
  // Source 1920 x 1080, input "level" = 4, largest side 8192.
  const Case cases[] = {
      {"$WIDTH", "$HEIGHT", 1920, 1080},
      {"$WIDTH/2", "$HEIGHT/2", 960, 540},
      {"512", "512", 512, 512},
      {"100.7", "$HEIGHT", 100.7, 1080},
      {"floor($WIDTH/7)", "ceil($HEIGHT/7)", 274, 155},
      {"round(10.5)", "round(10.4)", 11, 10},
      {"pow(2,10)", "sqrt(16)", 1024, 4},
      {"mod(17,5)", "abs(-20)", 2, 20},
      {"min($WIDTH,100)", "max($HEIGHT,2000)", 100, 2000},
      {"clamp($WIDTH,1,64)", "clamp(0,10,20)", 64, 10},
      {"$WIDTH/$level", "$HEIGHT*$level", 480, 4320},
      {"$HEIGHT", "$WIDTH", 1080, 1920},
      {"max(1.0, floor($WIDTH*0.25))", "$HEIGHT > 500 ? 64 : 32", 480, 64},
      // Failures give the source's size; results beyond the range are clamped.
      {"", "$HEIGHT +", 1920, 1080},
      {"nosuchname", "nosuchfn(1)", 1920, 1080},
      {"1/0", "sqrt(-1)", 1920, 1080},
      {"0", "-5", 1, 1},
      {"1e9", "$HEIGHT*100", 8192, 8192},
      {"\xc3\xa9", "$WIDTH\n", 1920, 1920},
  };
  for (const auto& c : cases) {
    // The third argument names the inputs the expressions may read, here as $level.
    ISFDynamicCGSize size(c.width, c.height, {"level"});
    // Set before setSize, which evaluates the expressions, so $level reads 4: "$WIDTH/$level"
    // gives 1920 / 4 = 480 and "$HEIGHT*$level" gives 4320, still below 8192.
    size.setInputValue("level", 4);
    // Arguments: source width, source height, largest allowed side.
    IsfSize s = size.setSize(1920, 1080, 8192);
    EXPECT_NEAR(s.width, c.w, 1e-9) << c.width;
    EXPECT_NEAR(s.height, c.h, 1e-9) << c.height;
    // getSize must return what the last setSize computed.
    EXPECT_EQ(size.getSize(), s);
  }
}

// Expressions compile once at construction: only the broken height logs, and each evaluation falls
// back to the source's height while the width follows each new source, 1280 / 2 = 640 and then 640
// / 2 = 320.
TEST(IsfSize, CompiledOnceAndFollowsTheSource) {
  testing::LogCapture log;
  ISFDynamicCGSize size("$WIDTH/2", "broken(", {});
  EXPECT_TRUE(size.widthCompiled());
  EXPECT_FALSE(size.heightCompiled());
  EXPECT_EQ(log.count("Can't compile equation:broken("), 1u);
  EXPECT_EQ(size.setSize(1280, 720, 4096), (IsfSize{640, 720}));
  EXPECT_EQ(size.setSize(640, 360, 4096), (IsfSize{320, 360}));
  EXPECT_EQ(log.count("Can't compile equation"), 1u);  // evaluating logs nothing more
}

// The header's passes, persistent buffers and imported images become one plan.
TEST(IsfSize, PassPlanFromTheHeader) {
  auto d = IsfDictionary::parse(R"({
    "PERSISTENT_BUFFERS": {"P": {"WIDTH": 16, "HEIGHT": "$HEIGHT/4", "FLOAT": true}},
    "IMPORTED": {"k": {"PATH": "a.png"}, "m": {"NAME": "named", "PATH": "b.png"}},
    "PASSES": [{"TARGET":"A","WIDTH":"$WIDTH/2","HEIGHT":"$HEIGHT/2"},{"TARGET":"P"},{"TARGET":"B","FLOAT":1},
               {"TARGET":"A"},{"TARGET":"C","PERSISTENT":"true"},{"PERSISTENT":true},{"TARGET":"resultImage"},{"WIDTH:":64}]})");
  const IsfPassPlan plan = isfPassPlan(d);
  // Every entry of PASSES makes a pass, with or without a target.
  ASSERT_EQ(plan.passes.size(), 8u);
  // A target drawn twice is listed once, in order of first use; "resultImage" and persistent
  // targets are not temporary buffers.
  EXPECT_EQ(plan.tempBufferNames, (std::vector<std::string>{"A", "B"}));
  // P comes from PERSISTENT_BUFFERS, C from a pass whose PERSISTENT is the string "true".
  EXPECT_EQ(plan.permBufferNames, (std::vector<std::string>{"P", "C"}));
  EXPECT_EQ(plan.passes[0].widthExpression, "$WIDTH/2");
  // A number in a buffer's WIDTH becomes the expression text "16"; the pass targeting P takes the
  // buffer's sizes and FLOAT.
  EXPECT_EQ(plan.passes[1].widthExpression, "16");
  EXPECT_EQ(plan.passes[1].heightExpression, "$HEIGHT/4");
  EXPECT_TRUE(plan.passes[1].persistent);
  EXPECT_TRUE(plan.passes[1].floatingPoint);
  // FLOAT given as 1 counts as true.
  EXPECT_TRUE(plan.passes[2].floatingPoint);
  EXPECT_FALSE(plan.passes[5].persistent);  // persistent without a target has no buffer
  EXPECT_EQ(plan.passes[7].widthExpression, "64");
  EXPECT_EQ(plan.passes[7].heightExpression, "$HEIGHT");
  ASSERT_EQ(plan.imported.size(), 2u);
  EXPECT_EQ(plan.imported[0].samplerName, "k");
  // A NAME entry replaces the key as the sampler name.
  EXPECT_EQ(plan.imported[1].samplerName, "named");
  EXPECT_EQ(plan.textureUnitsNeeded(), 2 + 2 + 2 + 2);
  // No "PASSES": one pass at the source's size.
  const IsfPassPlan one = isfPassPlan(IsfDictionary::object());
  ASSERT_EQ(one.passes.size(), 1u);
  EXPECT_EQ(one.passes[0].widthExpression, "$WIDTH");
  EXPECT_TRUE(one.passes[0].target.empty());
  // An explicit empty PASSES gives no passes at all, unlike a missing key.
  EXPECT_TRUE(isfPassPlan(IsfDictionary::parse(R"({"PASSES":[]})")).passes.empty());
}

// The memory bound on a 100 x 50 picture: a budget of 4 x 100 x 50 x 4 = 80000 bytes. Kept targets
// together (each name once, at its largest pass; 16 bytes a float pixel), the chain's passes each
// alone; over it, sizes shrink by sqrt(budget / bytes), both sides alike.
TEST(IsfSize, PassSizesFitFourPicturesOfMemory) {
  // An empty target stands for the output pass.
  struct Pass {
    const char* target;
    bool floatingPoint;
    // want is the size expected after fitting.
    IsfSize size, want;
  };
  struct Case {
    const char* what;
    std::vector<Pass> passes;
    // scaled is the expected return of fitIsfPassSizesToMemory.
    bool scaled;
  };
  // The float target F takes 100 x 50 x 16 = 80000 bytes and T 100 x 50 x 4 = 20000, together
  // 100000 against 80000, so both shrink by sqrt(0.8), about 0.894.
  const double keep = std::sqrt(80000.0 / 100000.0);  // 80000 of 20000 + 80000 bytes
  // A lone 16384 x 16384 8-bit output needs 1073741824 bytes, so each side shrinks by the square
  // root of 80000 over that.
  const double huge = std::sqrt(80000.0 / (16384.0 * 16384.0 * 4.0));
  // In the last row the kept T of 1 x 100000 (400000 bytes) keeps width 1 and gets height 80000 /
  // 4 = 20000; the output 100000 x 2 keeps height 1 and gets width 20000.
  const Case cases[] = {
      {"a target and the output at the picture's size",
       {{"T", false, {100, 50}, {100, 50}}, {"", false, {100, 50}, {100, 50}}},
       false},
      {"a float target of the picture's size takes the whole budget",
       {{"F", true, {100, 50}, {100, 50}}, {"", false, {100, 50}, {100, 50}}},
       false},
      {"a float and an 8-bit target over it shrink together",
       {{"F", true, {100, 50}, {100 * keep, 50 * keep}}, {"T", false, {100, 50}, {100 * keep, 50 * keep}},
        {"", false, {100, 50}, {100, 50}}},
       true},
      {"the output pass alone over the budget shrinks alone",
       {{"T", false, {10, 10}, {10, 10}}, {"", false, {16384, 16384}, {16384 * huge, 16384 * huge}}},
       true},
      {"a name drawn twice counts once, at its larger pass",
       {{"T", false, {200, 100}, {200, 100}}, {"T", false, {100, 50}, {100, 50}}},
       false},
      {"a side never below 1: the other takes the whole reduction",
       {{"T", false, {1, 100000}, {1, 20000}}, {"", false, {100000, 2}, {20000, 1}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<IsfPassBuffer> buffers;
    // Buffers follow pass order and are resized in place.
    for (const auto& p : c.passes) buffers.push_back({p.size, p.target, p.floatingPoint});
    // The return says whether any size was reduced.
    EXPECT_EQ(fitIsfPassSizesToMemory(buffers, 100, 50), c.scaled);
    for (size_t i = 0; i < c.passes.size(); ++i) {
      EXPECT_NEAR(buffers[i].size.width, c.passes[i].want.width, 1e-6) << i;
      EXPECT_NEAR(buffers[i].size.height, c.passes[i].want.height, 1e-6) << i;
    }
  }
}

}  // namespace
}  // namespace tolvane
