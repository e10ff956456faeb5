// The texture-source base: start values, soft base operations, resource notices.

#include <gtest/gtest.h>

#include <set>

#include "engine/platform/NotificationCenter.h"
#include "engine/render/TextureSource.h"

namespace tolvane {
namespace {

TEST(TextureSourceTest, StartValues) {
  TextureSource source;
  EXPECT_FALSE(source.isReadyToDraw());
  EXPECT_FALSE(source.flipHorizontal());
  EXPECT_FALSE(source.flipVertical());
  EXPECT_TRUE(source.usesNormalizedCoords());
  EXPECT_FALSE(source.needsAspectFit());
  EXPECT_FALSE(source.codecSupportsAlpha());
  EXPECT_EQ(source.codecSubType(), fourCC("lumn"));
  EXPECT_EQ(source.subType(), TextureSourceSubType::kBase);
  EXPECT_EQ(source.loadStatus(), LoadStatus::kNotSet);
  EXPECT_EQ(static_cast<int>(source.loadStatus()), 6);
  EXPECT_EQ(source.aspect(), 1.0);
  EXPECT_EQ(source.imageSize(), (SizeD{0, 0}));
  EXPECT_EQ(source.textureSize(), (SizeD{0, 0}));
  // fourCC packs the first character into the highest byte: 'R' (0x52) leads and 'A' (0x41) ends
  // the value.
  EXPECT_EQ(fourCC("RGBA"), 0x52474241u);
}

TEST(TextureSourceTest, GuidsAreUUIDsAndNeverShared) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    TextureSource source;
    const std::string& guid = source.guid();
    ASSERT_EQ(guid.size(), 36u);
    // In the 36-character hyphenated UUID form, index 14 holds the version digit, so '4' marks a
    // random (version 4) UUID.
    EXPECT_EQ(guid[14], '4');
    // set::insert reports false in .second for a value already present, so any repeat among the
    // 1000 guids fails here.
    EXPECT_TRUE(seen.insert(guid).second);
  }
}

TEST(TextureSourceTest, BaseOperationsFailSoftly) {
  TextureSource source;
  EXPECT_FALSE(source.updateForTime(MediaTime::make(600, 600)));
  EXPECT_FALSE(source.bindTextureForTime(MediaTime::zero(), GL_TEXTURE0));
  EXPECT_FALSE(source.freeCPUResources());
  EXPECT_FALSE(source.freeUnusedData());
  // The base takes the replacement without opening the file, so even a path that does not exist
  // reports true.
  EXPECT_TRUE(source.replaceFile("/nonexistent/movie.mov"));
  // There is no result to check: the test passes as long as the base call returns.
  source.setRenderer(1);
}

TEST(TextureSourceTest, ResourceNoticesCarryTheSourcesIdentityAndTotal) {
  std::vector<ResourceTrackerNotice> notices;
  // The observer writes into this test's local vector, so it is removed below, before the checks
  // and before that vector goes out of scope.
  int token = NotificationCenter::shared().addObserver<ResourceTrackerNotice>(
      [&](const ResourceTrackerNotice& notice) { notices.push_back(notice); });
  TextureSource source;
  source.setSubType(TextureSourceSubType::kImage);
  source.postGPUAllocNotification(4096);
  source.postDeallocNotification();
  NotificationCenter::shared().removeObserver(token);

  // The notices are checked right after posting, so the center must deliver them synchronously and
  // in the order they were posted.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_FALSE(notices[0].objectDeallocated);
  EXPECT_EQ(notices[0].id, source.guid());
  EXPECT_EQ(static_cast<int32_t>(notices[0].subType), 4);
  EXPECT_EQ(notices[0].gpuAllocBytes, std::optional<uint64_t>(4096u));
  EXPECT_TRUE(notices[1].objectDeallocated);
  EXPECT_EQ(notices[1].id, source.guid());
  EXPECT_FALSE(notices[1].gpuAllocBytes.has_value());
}

}  // namespace
}  // namespace tolvane
