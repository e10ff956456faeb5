/*
 * Checks ArrClip, which reads an arrangement clip from the words of an "arr" message. Each word
 * after the two leading ones fills one field, and missing words read as zero. Percent-escaped
 * words, the path and the optional fourteenth word of warp markers, come back unescaped. Copies
 * and assignments keep the clip's identity and video, read their fields again from the stored
 * message and drop the preload position. ArrPreloadEvent is checked as a holder of three values
 * that a copy keeps.
 */
#include "engine/playback/ArrClip.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/playback/Video.h"

namespace tolvane {
namespace {

Words clipMessage(bool withMarkers) {
  // After "/device3" and "arr" the words are, in order: start and end time, looping, loop start
  // and end, length, start and end marker, the escaped file path, muted and warping. A fourteenth
  // word, when present, is the escaped warp marker text.
  Words w = {"/device3", "arr", "4", "8.5", "1", "0.5", "2.5", "4", "0.25", "3.75", "%2Fclips%2Fmy%20clip.mov", "0", "1"};
  if (withMarkers) w.push_back("0%200%204%202");
  return w;
}

TEST(ArrClip, ReadsTheWordsOfAClipMessage) {
  ArrClip clip(clipMessage(false));
  EXPECT_DOUBLE_EQ(clip.start_time, 4);
  EXPECT_DOUBLE_EQ(clip.end_time, 8.5);
  EXPECT_TRUE(clip.looping);
  EXPECT_DOUBLE_EQ(clip.loop_start, 0.5);
  EXPECT_DOUBLE_EQ(clip.loop_end, 2.5);
  EXPECT_DOUBLE_EQ(clip.length, 4);
  EXPECT_DOUBLE_EQ(clip.start_marker, 0.25);
  EXPECT_DOUBLE_EQ(clip.end_marker, 3.75);
  EXPECT_EQ(clip.file_path, "/clips/my clip.mov");
  EXPECT_FALSE(clip.muted);
  EXPECT_TRUE(clip.warping);
  EXPECT_FALSE(clip.warp_markers);  // 13 words: no markers
  EXPECT_DOUBLE_EQ(clip.preloadPosition, 0.0);
  EXPECT_EQ(clip.data_message, clipMessage(false));

  ArrClip marked(clipMessage(true));
  ASSERT_TRUE(marked.warp_markers);
  EXPECT_EQ(*marked.warp_markers, "0 0 4 2");
}

TEST(ArrClip, ShortMessagesReadMissingWordsAsZero) {
  ArrClip clip(Words{"/device3", "arr", "4"});
  EXPECT_DOUBLE_EQ(clip.start_time, 4);
  EXPECT_DOUBLE_EQ(clip.end_time, 0);
  EXPECT_EQ(clip.file_path, "");
  EXPECT_FALSE(clip.warp_markers);
}

TEST(ArrClip, CopyKeepsIdentityAndVideoButNotThePreloadPosition) {
  auto video = std::make_shared<Video>(2, nullptr);
  ArrClip clip(clipMessage(true));
  clip.video = video;
  clip.preloadPosition = 1234;
  clip.start_time = 99;  // the copy reads its fields again from the message

  ArrClip copy(clip);
  EXPECT_EQ(copy.randomID, clip.randomID);
  EXPECT_TRUE(copy.isSameClip(clip));
  // The copy holds the very same Video object as the original: the shared pointers compare equal.
  EXPECT_EQ(copy.video, video);
  EXPECT_DOUBLE_EQ(copy.preloadPosition, 0.0);
  EXPECT_DOUBLE_EQ(copy.start_time, 4);
  EXPECT_EQ(*copy.warp_markers, "0 0 4 2");

  ArrClip assigned(clipMessage(false));
  assigned.preloadPosition = 5;
  assigned = clip;
  EXPECT_TRUE(assigned.isSameClip(clip));
  EXPECT_DOUBLE_EQ(assigned.preloadPosition, 0.0);
  EXPECT_TRUE(assigned.warp_markers);
}

TEST(ArrClip, IdentitiesNeverRepeat) {
  // Clips made separately from the same words are different clips, also across threads.
  std::vector<std::vector<int64_t>> ids(4);
  std::vector<std::thread> threads;
  for (auto& list : ids) {
    threads.emplace_back([&list] {
      // Each temporary clip draws a fresh identity, so four threads of 5000 clips must yield 20000
      // distinct values.
      for (int i = 0; i < 5000; ++i) list.push_back(ArrClip(clipMessage(false)).randomID);
    });
  }
  for (auto& t : threads) t.join();
  std::set<int64_t> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), 20000u);
}

TEST(ArrPreloadEvent, HoldsItsThreeValues) {
  auto video = std::make_shared<Video>(1, nullptr);
  ArrPreloadEvent event(16.0, 2500.0, video);
  ArrPreloadEvent copy = event;
  EXPECT_DOUBLE_EQ(copy.start_marker, 16.0);
  EXPECT_DOUBLE_EQ(copy.preloadPosition, 2500.0);
  EXPECT_EQ(copy.video, video);
}

}  // namespace
}  // namespace tolvane
