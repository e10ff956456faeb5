// The renderer table, the GPU rule and the start-up choice, with the machine's real renderer
// (Mesa's llvmpipe here) and with made-up device lists.

#include <gtest/gtest.h>

#include "engine/platform/NotificationCenter.h"
#include "engine/platform/UserNotification.h"
#include "engine/render/SharedOpenGL.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// Builds a made-up device for createRendererInfo and for the fixture's device provider. A nullopt
// vendor marks the device unreachable (no GL context could be made on it), so its renderer and
// vendor texts stay unset. Any given vendor, even an empty one, makes it reachable with renderer
// text "GPU " plus the key. Every device reports 1024 MB.
GPUDeviceInfo device(int index, std::string key, std::optional<std::string> vendor, bool removable = false,
                     bool software = false) {
  GPUDeviceInfo info;
  info.index = index;
  info.stableKey = std::move(key);
  info.removable = removable;
  info.software = software;
  info.videoMemoryMB = 1024;
  // Reachability follows whether a vendor was passed, not whether it is empty: device(2, ..., "")
  // is reachable with an empty vendor, which TableFromDevices relies on.
  info.reachable = vendor.has_value();
  if (vendor) {
    info.renderer = "GPU " + info.stableKey;
    info.vendor = *vendor;
  }
  return info;
}

// Builds a table row directly, without going through devices. The ID comes from
// rendererIDForKey(key) so tests can compare chosen IDs with keys, the name is the key itself, and
// a null vendor leaves vendor unset. Every row sits on virtual screen 0.
RendererInfo renderer(const char* key, const char* vendor, bool removable = false, bool accelerated = true) {
  RendererInfo info;
  info.rendererID = rendererIDForKey(key);
  info.removable = removable;
  info.accelerated = accelerated;
  info.virtualScreen = 0;
  info.name = key;
  if (vendor != nullptr) info.vendor = vendor;
  return info;
}

// The cases fix the default rule's order. A removable renderer beats all others. Otherwise the
// rule takes the first accelerated renderer whose vendor is not the passed-over one, with
// upper-case and mixed-case spellings of that vendor both counting as it. Only then does it take
// the first renderer of that vendor. A non-accelerated renderer is taken only when it is alone,
// and an empty table gives nothing.
TEST(SharedOpenGLRuleTest, DefaultRendererChoice) {
  struct Case {
    const char* what;
    std::vector<RendererInfo> table;
    std::optional<const char*> expected;  // the key (name) of the chosen renderer
  };
  const Case cases[] = {
      {"Intel and another GPU: the other", {renderer("igpu", "Intel"), renderer("dgpu", "NVIDIA Corporation")}, "dgpu"},
      {"a removable GPU wins whatever its vendor",
       {renderer("dgpu", "AMD"), renderer("igpu", "Intel"), renderer("egpu", "Intel Inc.", true)}, "egpu"},
      {"a removable non-Intel GPU wins", {renderer("dgpu", "AMD"), renderer("egpu", "AMD", true)}, "egpu"},
      {"only Intel: the first", {renderer("igpu1", "INTEL open source"), renderer("igpu2", "Intel")}, "igpu1"},
      {"no vendor text counts as not Intel", {renderer("igpu", "Intel"), renderer("odd", nullptr)}, "odd"},
      {"software only when nothing else", {renderer("soft", "Mesa", false, false), renderer("igpu", "Intel")}, "igpu"},
      {"software renders when it is all there is", {renderer("soft", "Mesa", false, false)}, "soft"},
      {"empty table", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<RendererInfo> chosen = SharedOpenGL::chooseDefaultRenderer(c.table);
    // ASSERT ends the whole test on a presence mismatch, so *c.expected is only read when both
    // sides hold a value.
    ASSERT_EQ(chosen.has_value(), c.expected.has_value()) << c.what;
    if (chosen) {
      EXPECT_EQ(chosen->name, std::string(*c.expected)) << c.what;
    }
  }
}

// rendererToUse keeps a saved nonzero ID that is present in the table. Otherwise (unset, 0, or an
// ID absent from the table) it applies the default rule. An empty table gives nothing even when an
// ID is saved.
TEST(SharedOpenGLRuleTest, RendererToUseAtStartUp) {
  // On this table the default rule picks dgpu, so every fallback case expects dgpu.
  const std::vector<RendererInfo> table = {renderer("igpu", "Intel"), renderer("dgpu", "AMD")};
  struct Case {
    const char* what;
    std::optional<int64_t> saved;  // the "kivRendererID" setting, nullopt: not set
    std::vector<RendererInfo> table;
    std::optional<const char*> expected;
  };
  const Case cases[] = {
      {"nothing saved: the default rule", std::nullopt, table, "dgpu"},
      {"a saved renderer that is present", rendererIDForKey("igpu"), table, "igpu"},
      {"a saved renderer that is gone: the default rule", 12345, table, "dgpu"},
      {"a saved 0 means no choice", 0, table, "dgpu"},
      {"no renderers at all", rendererIDForKey("igpu"), {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh directory per case keeps one case's saved setting out of the next.
    testing::TempDir dir;
    Settings settings(dir / "settings");
    // The key is written only when the case has a value, so the first case tests a truly absent
    // key rather than one holding 0.
    if (c.saved) settings.setInt("kivRendererID", *c.saved);
    std::optional<RendererInfo> chosen = SharedOpenGL::rendererToUse(c.table, settings);
    ASSERT_EQ(chosen.has_value(), c.expected.has_value()) << c.what;
    if (chosen) {
      EXPECT_EQ(chosen->name, std::string(*c.expected)) << c.what;
    }
    // Choosing leaves the setting as it was.
    EXPECT_EQ(settings.getInt("kivRendererID"), c.saved) << c.what;
  }
}

// createRendererInfo turns each device, unreachable ones included, into one row in the same order.
TEST(SharedOpenGLRuleTest, TableFromDevices) {
  // No vendor, so device() marks this one unreachable.
  GPUDeviceInfo silent = device(1, "pci:0000:02:00.0", std::nullopt);
  GPUDeviceInfo noText = device(2, "drm:/dev/dri/renderD130", "");
  // Clears the renderer text device() filled in, so this device is reachable but has neither
  // renderer nor vendor text.
  noText.renderer = "";
  std::vector<RendererInfo> table = SharedOpenGL::createRendererInfo(
      {device(0, "software", "Mesa", false, true), silent, noText});
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].rendererID, rendererIDForKey("software"));
  // The software device becomes a non-accelerated row. The reachable device at index 0 gets
  // virtual screen 0, and its vendor text is passed through.
  EXPECT_FALSE(table[0].accelerated);
  EXPECT_EQ(table[0].virtualScreen, 0);
  EXPECT_EQ(table[0].vendor, "Mesa");
  // A device no context could be made on keeps only the ID, removable, accelerated and memory.
  EXPECT_TRUE(table[1].accelerated);
  EXPECT_EQ(table[1].videoMemoryMB, 1024);
  // An unreachable device gets no virtual screen, name or vendor.
  EXPECT_FALSE(table[1].virtualScreen.has_value());
  EXPECT_FALSE(table[1].name.has_value());
  EXPECT_FALSE(table[1].vendor.has_value());
  // GL gave no texts.
  EXPECT_EQ(table[2].name, "unsupported device");
  EXPECT_EQ(table[2].vendor, "unsupported device");
  // IDs are stable, positive and distinct.
  EXPECT_EQ(rendererIDForKey("software"), rendererIDForKey("software"));
  // Different keys give different IDs, and an unreachable device still gets a positive one.
  EXPECT_GT(table[1].rendererID, 0);
  EXPECT_NE(table[1].rendererID, table[2].rendererID);
}

// Runs on the GLTest context and records each UserNotice as a (title, informative text) pair while
// a test runs, so tests can count the start-up notices.
class SharedOpenGLTest : public testing::GLTest {
 protected:
  void SetUp() override {
    testing::GLTest::SetUp();
    token_ = NotificationCenter::shared().addObserver<UserNotice>(
        [this](const UserNotice& notice) { notices_.emplace_back(notice.title, notice.informativeText); });
  }
  void TearDown() override {
    // Unsubscribing here keeps the observer, which captures this, from being called after the
    // fixture is gone.
    NotificationCenter::shared().removeObserver(token_);
    // SharedOpenGL leaves its context current; the fixture's context takes over again.
    context()->makeCurrent();
    testing::GLTest::TearDown();
  }
  // Builds SharedOpenGL with a device provider that returns the given list instead of the
  // machine's devices. The lambda holds its own copy of the list, so the list outlives this call.
  std::unique_ptr<SharedOpenGL> make(std::vector<GPUDeviceInfo> devices) {
    return std::make_unique<SharedOpenGL>(settings_, [devices] { return devices; });
  }

  testing::TempDir dir_;
  // Declared after dir_ because members are built in declaration order: the directory must exist
  // before the settings path is taken from it.
  Settings settings_{dir_ / "settings"};
  int token_ = 0;
  std::vector<std::pair<std::string, std::string>> notices_;
};

// Without a provider, the real devices are enumerated, and construction leaves the shared context
// current.
TEST_F(SharedOpenGLTest, RunsOnTheMachinesRealRenderer) {
  SharedOpenGL gl(settings_);
  ASSERT_TRUE(gl.initialised());
  ASSERT_NE(gl.sharedContext(), nullptr);
  EXPECT_EQ(GLContext::current(), gl.sharedContext());
  std::vector<RendererInfo> table = gl.renderers();
  ASSERT_FALSE(table.empty());
  // The chosen ID must map back to a row that has a name.
  std::optional<std::string> name = gl.rendererNameForID(gl.currentRendererID());
  ASSERT_TRUE(name.has_value());
  // Without a GPU the software renderer is chosen and renders.
  EXPECT_EQ(*name, reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
  // Nothing was saved and a renderer was found, so no notice is posted.
  EXPECT_TRUE(notices_.empty());
}

TEST_F(SharedOpenGLTest, NoSavedChoicePrefersTheGPUThatIsNotIntel) {
  auto gl = make({device(0, "igpu", "Intel"), device(1, "dgpu", "NVIDIA Corporation")});
  EXPECT_EQ(gl->currentRendererID(), rendererIDForKey("dgpu"));
  // dgpu is the reachable device at index 1, so it sits on virtual screen 1.
  EXPECT_EQ(gl->virtualScreenForRendererID(gl->currentRendererID()), 1);
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(gl->initialised());
}

TEST_F(SharedOpenGLTest, ASavedGPUThatIsPresentIsKept) {
  // Written before construction, because the constructor makes the choice.
  settings_.setInt("kivRendererID", rendererIDForKey("igpu"));
  auto gl = make({device(0, "igpu", "Intel"), device(1, "dgpu", "NVIDIA Corporation")});
  EXPECT_EQ(gl->currentRendererID(), rendererIDForKey("igpu"));
  EXPECT_TRUE(notices_.empty());
}

TEST_F(SharedOpenGLTest, AMissingSavedGPUFallsBackWithOneNoticeAndKeepsTheSetting) {
  // A saved ID matching neither device in the list.
  settings_.setInt("kivRendererID", 12345);
  auto gl = make({device(0, "igpu", "Intel"), device(1, "dgpu", "NVIDIA Corporation")});
  EXPECT_EQ(gl->currentRendererID(), rendererIDForKey("dgpu"));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].first, "Saved GPU not available");
  // The text carries the fallback row's name, which comes from the device's renderer text: "GPU "
  // + "dgpu" gives "Switching to GPU dgpu".
  EXPECT_EQ(notices_[0].second, "Switching to GPU dgpu");
  // The fallback is not written back; the setting still holds the missing ID.
  EXPECT_EQ(settings_.getInt("kivRendererID"), 12345);
}

TEST_F(SharedOpenGLTest, AnEmptyTableChoosesNothingAndNotifies) {
  // Captures log output so the logged form of the notice can be checked.
  testing::LogCapture log;
  auto gl = make({});
  // With nothing chosen, the current ID stays 0, and 0 is not an available renderer.
  EXPECT_EQ(gl->currentRendererID(), 0);
  EXPECT_FALSE(gl->rendererAvailable(0));
  // The member form runs the same rule on the instance's own table, which is empty here.
  EXPECT_FALSE(gl->chooseDefaultRenderer().has_value());
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].first, "Saved GPU not available");
  // The notice is also logged, with title and text joined by ": ".
  EXPECT_TRUE(log.contains("Saved GPU not available: Switching to"));
  // The engine still renders on whatever GL the system gives.
  EXPECT_TRUE(gl->initialised());
}

// An unreachable device is in the table, so its ID counts as available. Lookups needing a context
// (name, virtual screen) return nothing or -1 for it, the same as for an ID not in the table at
// all (777).
TEST_F(SharedOpenGLTest, LookupsOfARendererWithoutContext) {
  auto gl = make({device(0, "igpu", "Intel"), device(1, "silent", std::nullopt)});
  const int32_t silent = rendererIDForKey("silent");
  EXPECT_TRUE(gl->rendererAvailable(silent));
  EXPECT_FALSE(gl->rendererNameForID(silent).has_value());
  EXPECT_EQ(gl->virtualScreenForRendererID(silent), -1);
  EXPECT_EQ(gl->virtualScreenForRendererID(777), -1);
  EXPECT_EQ(gl->rendererForVirtualScreen(0)->rendererID, rendererIDForKey("igpu"));
  // Screen 1 would be the silent device's index, but unreachable devices get no screen, so no
  // renderer maps to it.
  EXPECT_FALSE(gl->rendererForVirtualScreen(1).has_value());
}

// loadRendererSettings returns false and leaves the current ID alone when the setting is absent or
// 0. saveRendererSettings writes the current ID under "kivRendererID".
TEST_F(SharedOpenGLTest, SavingAndLoadingTheChoice) {
  auto gl = make({device(0, "igpu", "Intel"), device(1, "dgpu", "AMD")});
  // The constructor chose a renderer but saved nothing, so there is nothing to load yet.
  EXPECT_FALSE(gl->loadRendererSettings());
  gl->setCurrentRendererID(rendererIDForKey("igpu"));
  EXPECT_TRUE(gl->saveRendererSettings());
  EXPECT_EQ(settings_.getInt("kivRendererID"), rendererIDForKey("igpu"));
  // Clearing the current ID lets the next load visibly restore igpu.
  gl->setCurrentRendererID(0);
  EXPECT_TRUE(gl->loadRendererSettings());
  EXPECT_EQ(gl->currentRendererID(), rendererIDForKey("igpu"));
  // A saved 0 means no choice: the load reports false and igpu stays current.
  settings_.setInt("kivRendererID", 0);
  EXPECT_FALSE(gl->loadRendererSettings());
  EXPECT_EQ(gl->currentRendererID(), rendererIDForKey("igpu"));
}

}  // namespace
}  // namespace tolvane
