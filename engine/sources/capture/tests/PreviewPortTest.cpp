// The camera source's calls to its preview window, through a fake window: the sequence of title,
// shown/hidden and floating calls, and frames handed over only while the window is shown.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "engine/sources/capture/TextureSourceCaptureDevice.h"
#include "engine/sources/capture/tests/CaptureTestSupport.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// The model factory handed to the source; it gives the source no segmentation model, so these
// tests see only window calls.
std::unique_ptr<SegmentationModel> noModel() { return nullptr; }

// Records what the source asks of its window.
class FakePreviewWindow final : public PreviewWindowPort {
 public:
  // Shared by the fixture and every window the factory makes: calls is guarded by the mutex
  // because the window's methods and the test's reads can run on different threads, and frames is
  // atomic so showFrame takes no lock.
  struct Record {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<uint64_t> frames{0};
  };
  explicit FakePreviewWindow(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  void setTitle(const std::string& title) override { add("title " + title); }
  void setShown(bool shown) override { add(shown ? "show" : "hide"); }
  void setFloating(bool floating) override { add(floating ? "float" : "normal"); }
  // Frames are only counted and never enter calls, so the expected call sequences do not depend on
  // how fast the camera delivers frames.
  void showFrame(const CaptureFrameRef&) override { ++record_->frames; }

 private:
  void add(std::string call) {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back(std::move(call));
  }
  std::shared_ptr<Record> record_;
};

// The provider starts with no camera plugged; a test that wants frames plugs one before make.
struct FakeFixture {
  std::shared_ptr<LavfiCaptureProvider> provider = std::make_shared<LavfiCaptureProvider>();
  std::shared_ptr<FakePreviewWindow::Record> record = std::make_shared<FakePreviewWindow::Record>();
  std::unique_ptr<TextureSourceCaptureDevice> source;

  // The drain after construction puts the creation's title and hide calls into the record before
  // any operation of a case runs.
  void make(const std::string& address) {
    source = std::make_unique<TextureSourceCaptureDevice>(
        address, nullptr, provider, &noModel, [this] { return std::make_unique<FakePreviewWindow>(record); });
    source->drain();
  }
  // Draining first applies whatever the preceding operations queued, so the copy holds every call
  // they caused.
  std::vector<std::string> calls() {
    source->drain();
    std::lock_guard lock(record->mutex);
    return record->calls;
  }
};

using SourceOp = std::function<void(TextureSourceCaptureDevice&)>;

TEST(PreviewPortTest, SourceDrivesItsWindow) {
  struct Case {
    const char* name;
    std::vector<SourceOp> ops;
    std::vector<std::string> expected;  // after the creation's "title tVideoIn", "hide"
  };
  auto show = [](bool on) { return SourceOp([on](TextureSourceCaptureDevice& s) { s.showPreviewWindow(on); }); };
  auto floating = [](bool on) { return SourceOp([on](TextureSourceCaptureDevice& s) { s.setWindowFloating(on); }); };
  auto track = [](std::string name) {
    return SourceOp([name](TextureSourceCaptureDevice& s) { s.setTrackName(name); });
  };
  const SourceOp cleanup = [](TextureSourceCaptureDevice& s) { s.cleanup(); };
  // The repeated show expects two show calls: the source passes every show request to the window,
  // even when the window is already shown.
  const std::vector<Case> cases = {
      {"created closed", {}, {}},
      {"shown then hidden", {show(true), show(false)}, {"show", "hide"}},
      {"shown twice brings it to the front twice", {show(true), show(true)}, {"show", "show"}},
      {"floating on and off", {floating(true), floating(false)}, {"float", "normal"}},
      {"track name before the size is known", {track("Track 1")}, {"title tVideoIn - Track 1"}},
      {"float, show, rename", {floating(true), show(true), track("B")}, {"float", "show", "title tVideoIn - B"}},
      {"clean-up closes it", {show(true), cleanup}, {"show", "hide"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFixture f;
    // No camera is plugged here, so no frames arrive and the title never gains the camera's name
    // and size.
    f.make("CAMERA:///none");
    for (const SourceOp& op : c.ops) op(*f.source);
    // Every source makes two calls at creation, the title "tVideoIn" and then a hide, before the
    // case's own calls.
    std::vector<std::string> expected = {"title tVideoIn", "hide"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(f.calls(), expected);
  }
}

// Frames reach the window only while it is shown; the title follows the camera's size.
TEST(PreviewPortTest, FramesWhileShownAndTitleWithTheSize) {
  FakeFixture f;
  // Plugged before make so that the camera exists when the source is made.
  f.provider->plug(testing::testCamera("Cam A", "a", "model-a"));
  f.make("CAMERA:///Cam%20A");
  f.source->setTrackName("Track 1");
  // Frames may already have arrived, so the target counts three more from the current total.
  const uint64_t target = f.source->framesReceived() + 3;
  ASSERT_TRUE(testing::waitUntil([&] { return f.source->framesReceived() >= target; }, 60s));
  // The window is still hidden, so none of the received frames reached it.
  EXPECT_EQ(f.record->frames.load(), 0u);
  std::vector<std::string> calls = f.calls();
  ASSERT_FALSE(calls.empty());
  // Once frames have arrived, the last title carries the track, the camera's name and testCamera's
  // default size of 160 x 120.
  EXPECT_EQ(calls.back(), "title tVideoIn - Track 1 : Cam A (160 x 120)");
  EXPECT_EQ(f.source->windowTitle(), "tVideoIn - Track 1 : Cam A (160 x 120)");

  f.source->showPreviewWindow(true);
  // Showing the window lets the frames that follow reach it.
  EXPECT_TRUE(testing::waitUntil([&] { return f.record->frames.load() >= 3; }, 60s));
  f.source->cleanup();
}

}  // namespace
}  // namespace tolvane
