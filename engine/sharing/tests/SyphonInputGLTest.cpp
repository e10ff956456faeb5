// The Syphon input showing the frames of a second program through the private test daemon, on a
// headless GL context: the bound rectangle texture holds the producer's pattern; killing the
// producer retires its server and leaves the input unconnected; a new producer of the same names
// is taken up again, and its frames show from the first one that arrives.

#include <gtest/gtest.h>

#include <mutex>

#include "engine/sharing/PipeWireSharing.h"
#include "engine/sharing/TextureSourceSyphonInput.h"
#include "engine/sharing/tests/SharingTestSupport.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace sharingtest;
constexpr auto kGuard = std::chrono::seconds(30);

class StatusDelegate : public TextureSourceSyphonInputDelegate {
 public:
  void serverUpdated(const SyphonServerDescription&, bool) override {}
  void connectionStatus(bool connected) override {
    std::lock_guard lock(mutex_);
    statuses_.push_back(connected);
  }
  void serverRetired(const SyphonServerDescription& s, bool thisClient) override {
    std::lock_guard lock(mutex_);
    if (thisClient) retired_.push_back(s.uuid);
  }
  void serverAnnounced(const SyphonServerDescription& s, bool thisClient) override {
    std::lock_guard lock(mutex_);
    if (thisClient) announced_.push_back(s.uuid);
  }
  void syphonInfo(const std::string&, const std::string&, const std::string&, bool) override {}
  size_t retired() {
    std::lock_guard lock(mutex_);
    return retired_.size();
  }
  size_t announced() {
    std::lock_guard lock(mutex_);
    return announced_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<bool> statuses_;
  std::vector<std::string> retired_;
  std::vector<std::string> announced_;
};

class SyphonInputGLTest : public testing::GLTest {};

// Binds until the input shows a frame of the producer; returns the texture's pixels, top row first.
std::vector<uint8_t> boundPicture(TextureSourceSyphonInput& input, int width, int height) {
  std::vector<uint8_t> topDown;
  const bool shown = testing::waitUntil(
      [&] {
        if (!input.bindTextureForTime(MediaTime::zero(), GL_TEXTURE0)) return false;
        if (input.textureSize() != SizeD{static_cast<double>(width), static_cast<double>(height)}) return false;
        glActiveTexture(GL_TEXTURE0);
        GLint name = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_RECTANGLE, &name);
        topDown.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
        glBindTexture(GL_TEXTURE_RECTANGLE, static_cast<GLuint>(name));
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, GL_UNSIGNED_BYTE, topDown.data());
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        glDisable(GL_TEXTURE_RECTANGLE);
        return true;
      },
      kGuard);
  if (!shown) topDown.clear();
  return topDown;
}

TEST_F(SyphonInputGLTest, ShowsAProducersFramesAndFollowsItThroughAKillAndARestart) {
  std::string whyNot;
  auto backend = PipeWireSharing::connect("Tolvane", &whyNot);
  ASSERT_TRUE(backend) << whyNot;
  EventRecorder recorder(*backend);
  const std::string uuid = makeServerUuid();
  pid_t producer = startProducer("Painter", "Canvas", uuid, 48, 24);
  ASSERT_TRUE(recorder.waitFor(DirectoryEvent::kAnnounce, uuid));

  StatusDelegate delegate;
  TextureSourceSyphonInput input("SYPHON:///Painter;Canvas", nullptr, backend);
  input.setDelegate(&delegate);
  EXPECT_TRUE(input.isReadyToDraw());
  EXPECT_EQ(input.serverUUID(), uuid);
  auto picture = boundPicture(input, 48, 24);
  ASSERT_FALSE(picture.empty());
  // Every pixel but blue (the frame number) is the pattern's.
  const auto expected = patternFrame(48, 24, 0);
  for (size_t i = 0; i < picture.size(); ++i) {
    if (i % 4 == 2) continue;
    ASSERT_EQ(picture[i], expected[i]) << "byte " << i;
  }
  EXPECT_DOUBLE_EQ(input.aspect(), 2.0);

  killProducer(producer);
  ASSERT_TRUE(testing::waitUntil([&] { return delegate.retired() == 1; }, kGuard));
  EXPECT_FALSE(input.isReadyToDraw());
  EXPECT_FALSE(input.clientIsValid());
  EXPECT_FALSE(input.bindTextureForTime(MediaTime::zero(), GL_TEXTURE0));
  glDisable(GL_TEXTURE_RECTANGLE);

  producer = startProducer("Painter", "Canvas", makeServerUuid(), 32, 32);
  ASSERT_TRUE(testing::waitUntil([&] { return delegate.announced() == 1; }, kGuard));
  EXPECT_TRUE(input.isReadyToDraw());
  picture = boundPicture(input, 32, 32);
  EXPECT_FALSE(picture.empty());
  killProducer(producer);
  input.setDelegate(nullptr);
}

// An input that has shown many frames of one producer, whose server then goes and comes back from
// another program under the same names, shows the new program's frames as they come: the new
// receiver's frames are counted afresh. The new program sends slowly (a frame every 400 ms), so
// an input that waited for it to send as many frames as the old one did would show nothing new
// for a minute and more.
TEST_F(SyphonInputGLTest, AServerThatComesBackShowsItsNewFramesAtOnce) {
  std::string whyNot;
  auto backend = PipeWireSharing::connect("Tolvane", &whyNot);
  ASSERT_TRUE(backend) << whyNot;
  EventRecorder recorder(*backend);
  const std::string first = makeServerUuid();
  // A name of its own: the other input test's producer may run beside it on the shared daemon.
  pid_t producer = startProducer("Painter", "Easel", first, 48, 24);
  ASSERT_TRUE(recorder.waitFor(DirectoryEvent::kAnnounce, first));
  StatusDelegate delegate;
  TextureSourceSyphonInput input("SYPHON:///Painter;Easel", nullptr, backend);
  input.setDelegate(&delegate);
  // Many frames of the first program: blue, the frame number, changes with every one.
  int framesSeen = 0;
  int lastBlue = -1;
  while (framesSeen < 150) {
    const auto picture = boundPicture(input, 48, 24);
    ASSERT_FALSE(picture.empty());
    if (picture[2] != lastBlue) ++framesSeen;
    lastBlue = picture[2];
  }
  killProducer(producer);
  ASSERT_TRUE(testing::waitUntil([&] { return delegate.retired() == 1; }, kGuard));

  const std::string second = makeServerUuid();
  producer = startProducer("Painter", "Easel", second, 32, 32, 400);
  ASSERT_TRUE(testing::waitUntil([&] { return delegate.announced() == 1; }, kGuard));
  const auto picture = boundPicture(input, 32, 32);
  EXPECT_FALSE(picture.empty()) << "the new program's frames are not shown";
  killProducer(producer);
  input.setDelegate(nullptr);
}

}  // namespace
}  // namespace tolvane
