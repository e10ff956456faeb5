// The effect-chain registry: chain messages, the change check, refresh and reset, the
// structure versions, parameter updates by key and the snapshot per frame.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "engine/effects/BuiltinEffects.h"
#include "engine/effects/Effects.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// The unit step for snapshot times; the frames below advance by 16 of these per snapshot.
constexpr uint64_t kMs = 1'000'000;
// A start time well above zero, 3'000 * kMs = 3'000'000'000, so that stepping back by whole frames
// never goes below zero.
constexpr uint64_t kStart = 3'000 * kMs;

// Builds an update_chain message: the address, "fx", "update_chain", then the given words, which
// are meant as pairs of device name and key. The address is part of what the change check
// compares, so sending the same pairs to "/device2" counts as a new chain.
Words chain(std::vector<std::string> pairs, const std::string& address = "/device1") {
  Words words{address, "fx", "update_chain"};
  words.insert(words.end(), pairs.begin(), pairs.end());
  return words;
}

// The two trailing "0" words complete the tagged value; a message that stops at the parameter name
// is too short and gives error 1.
Words update(const std::string& key, const std::string& name, const std::string& value) {
  return {"/device1", "fx", "update_parameter", key, name, value, "0", "0"};
}

// The error code as the chain's number.
int32_t send(Effects& fx, const Words& words) {
  // Starts at kNone because handleMessage leaves the code untouched on success, as the last check
  // of UpdateParameterErrors shows.
  FxError error = FxError::kNone;
  fx.handleMessage(words, error);
  return static_cast<int32_t>(error);
}

// Device type numbers in chain order; for example, FxBlur then FxGlow gives {1, 9}.
std::vector<int32_t> types(const EffectStack& stack) {
  std::vector<int32_t> out;
  for (const auto& e : stack.effects) out.push_back(e.deviceParameters.type);
  return out;
}

TEST(Effects, DeviceNameTable) {
  // The transparent comparator matches the map type that sDeviceTypes returns, which EXPECT_EQ
  // needs in order to compare the two. Types 10 and 35 are absent from the table.
  const std::map<std::string, int32_t, std::less<>> expected{
      {"FxBlur", 1},        {"FxBrCoSa", 2},     {"FxRotaZoom", 3},   {"FxChroma", 4},      {"FxEdgeDetect", 5},
      {"FxPointilize", 6},  {"FxRGB", 7},        {"FxMedian", 8},     {"FxGlow", 9},        {"FxKaleido", 11},
      {"FxLevels", 12},     {"FxCrop", 13},      {"FxLoFi", 14},      {"FxDanpix", 15},     {"FxGlutch", 16},
      {"FxWaveGlass", 17},  {"FxHueRotate", 18}, {"FxOneHue", 19},    {"FxHSBShift", 20},   {"FxNoise", 21},
      {"FxSlitscan", 22},   {"FxBend", 23},      {"FxSineThreshold", 24}, {"FxRGBShift", 25}, {"FxShape", 26},
      {"FxSlitglow", 27},   {"FxKaputt", 28},    {"FxWave", 29},      {"FxHueSat", 30},     {"FxFade", 31},
      {"FxCrossHatch", 32}, {"FxPolygonize", 33}, {"FxBulgeTwist", 34}, {"FxDevShader", 36},
  };
  EXPECT_EQ(Effects::sDeviceTypes(), expected);
  for (const auto& [name, type] : expected) {
    FxError error = FxError::kNone;
    auto handler = Effects::createDevice(name, error);
    ASSERT_TRUE(handler) << name;
    EXPECT_EQ(handler->getDeviceType(), type);
  }
  // Names match exactly: a different case, a trailing space, a bare prefix, an empty name and a
  // bare "ISF" all give kUnknownDevice.
  for (const char* name : {"fxblur", "Fx", "", "FxBlur ", "ISF"}) {
    FxError error = FxError::kNone;
    EXPECT_FALSE(Effects::createDevice(name, error)) << name;
    EXPECT_EQ(error, FxError::kUnknownDevice) << name;
  }
}

TEST(Effects, EmptyRegistryGivesAnEmptyStack) {
  Effects fx;
  auto stack = fx.allFxParametersForTime(kStart);
  ASSERT_TRUE(stack);
  EXPECT_TRUE(stack->effects.empty());
  // No structure has been installed yet, so the version is still 0, and a registry without
  // setDevice reports kMasterDevice.
  EXPECT_EQ(stack->structureVersion, 0u);
  EXPECT_EQ(stack->device, EffectStack::kMasterDevice);
}

TEST(Effects, BuildRefreshAndResetSequences) {
  struct Step {
    Words message;                 // empty: reset
    int32_t error;
    bool newStructure;             // the next snapshot carries a new structure version
    std::vector<int32_t> chainTypes;
  };
  // An unknown name ("Nope") gives error 4 but still installs the rest as a new structure. An
  // unknown command ("dance") gives error 3 and leaves the chain as it was.
  const std::vector<Step> steps{
      {{"/device1", "fx", "refresh"}, 0, false, {}},       // refresh before any chain: nothing
      {chain({}), 0, false, {}},                           // first chain message of 3 words: stored only
      {{"/device1", "fx", "refresh"}, 0, true, {}},        // ...which refresh installs: an empty chain
      {chain({"FxBlur"}), 0, true, {}},                    // 4 words: an empty chain
      {chain({"FxBlur", "A", "FxGlow", "B"}), 0, true, {1, 9}},
      {chain({"FxBlur", "A", "FxGlow", "B"}), 0, false, {1, 9}},  // identical repeat
      {chain({"FxBlur", "A", "FxGlow", "B"}, "/device2"), 0, true, {1, 9}},  // address differs
      {{}, 0, false, {1, 9}},                              // reset keeps the chain, no flag
      {{"/device1", "fx", "refresh"}, 0, true, {1, 9}},
      {chain({"FxBlur", "A", "Nope", "B", "FxGlow", "C"}), 4, true, {1, 9}},
      {chain({"FxGlow", "A", "FxBlur"}), 0, true, {9}},     // a last word without partner
      {chain({"FxGlow", "A", "FxBlur", "A"}), 0, true, {1, 1}},  // a key twice: its last handler, twice
      {{"/device1", "fx", "dance"}, 3, false, {1, 1}},
      {{"/device1", "fx"}, 0, false, {1, 1}},              // fewer than 3 words: ignored
  };
  Effects fx;
  uint64_t t = kStart;
  // The baseline is the empty registry's version, which is 0, so that the first step can compare
  // against it.
  uint64_t version = fx.allFxParametersForTime(t)->structureVersion;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    // An empty message in the table stands for reset(), which sends no words.
    if (step.message.empty())
      fx.reset();
    else
      EXPECT_EQ(send(fx, step.message), step.error);
    auto stack = fx.allFxParametersForTime(t += 16 * kMs);
    EXPECT_EQ(stack->structureVersion != version, step.newStructure);
    EXPECT_EQ(types(*stack), step.chainTypes);
    version = stack->structureVersion;
    // A second snapshot within the same step shows that taking a snapshot never moves the version.
    EXPECT_EQ(fx.allFxParametersForTime(t += 16 * kMs)->structureVersion, version) << "a snapshot changes no version";
  }
}

TEST(Effects, UnknownEntryIsLeftOutWithOneLogLine) {
  Effects fx;
  testing::LogCapture log;
  // Error 4 marks an unknown device name. The known entries around it are still installed in
  // order, and the unknown name is logged once.
  EXPECT_EQ(send(fx, chain({"FxBlur", "A", "FxSparkle", "B", "FxGlow", "C"})), 4);
  EXPECT_EQ(fx.orderedDeviceKeys(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(log.count("FxSparkle"), 1u);
}

TEST(Effects, IsfEntryThatFailsToLoadIsLeftOutAndLogged) {
  testing::TempDir dir;
  auto shader = dir.write("glow.fs", "/*{\"INPUTS\": [}*/\nvoid main() {}\n");
  struct Case {
    std::string name;
    int32_t status;
  };
  // A path that cannot be read, is a folder or cannot be decoded logs status 2; a file whose JSON
  // header does not parse logs status 3.
  const Case cases[] = {
      {"ISF:" + (dir / "missing.fs").string(), 2},
      {"ISF:" + dir.path().string(), 2},  // a folder
      {"ISF:%2", 2},                      // malformed encoding: no path
      {"ISF:%zz" + shader.string(), 2},
      {"ISF:", 2},
      {"ISF:" + shader.string(), 3},  // a header that does not parse
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Effects fx;
    testing::LogCapture log;
    // A failed ISF load reports chain error 5, which is distinct from the 4 given for an unknown
    // device name.
    EXPECT_EQ(send(fx, chain({"FxBlur", "A", c.name, "B", "FxGlow", "C"})), 5);
    EXPECT_EQ(fx.orderedDeviceKeys(), (std::vector<std::string>{"A", "C"}));
    EXPECT_TRUE(log.contains("Fail to load a shader file, error " + std::to_string(c.status)));
  }
}

TEST(Effects, IdenticalRepeatKeepsHandlersAndValues) {
  Effects fx;
  auto message = chain({"FxGlow", "A"});
  send(fx, message);
  auto handler = fx.handlerForKey("A");
  ASSERT_TRUE(handler);
  EXPECT_EQ(send(fx, update("A", "glowAmount", "0.7")), 0);
  send(fx, message);
  // The identical repeat hits the change check, so the handler object is the same one, and its
  // updated value survives.
  EXPECT_EQ(fx.handlerForKey("A"), handler);
  // glowAmount is index 2 of FxGlow's parameters, so the 0.7 sent above shows there.
  EXPECT_FLOAT_EQ(fx.allFxParametersForTime(kStart)->effects[0].deviceParameters.parameters[2], 0.7f);
}

TEST(Effects, RefreshMakesFreshHandlersWithDefaults) {
  Effects fx;
  send(fx, chain({"FxGlow", "A"}));
  send(fx, update("A", "glowAmount", "0.7"));
  auto before = fx.handlerForKey("A");
  const uint64_t version = fx.allFxParametersForTime(kStart)->structureVersion;
  send(fx, {"/device1", "fx", "refresh"});
  EXPECT_NE(fx.handlerForKey("A"), before);
  auto stack = fx.allFxParametersForTime(kStart + 16 * kMs);
  EXPECT_NE(stack->structureVersion, version);
  // FxGlow's defaults; the 0.7 set before the refresh is gone because the handler was made anew.
  EXPECT_EQ(stack->effects[0].deviceParameters.parameters, (std::vector<double>{0, 1, 0, 2}));
}

TEST(Effects, ResetPutsValuesBackWithoutAStructureChange) {
  Effects fx;
  send(fx, chain({"FxGlow", "A", "FxRGB", "B"}));
  const uint64_t version = fx.allFxParametersForTime(kStart)->structureVersion;
  send(fx, update("A", "state", "1"));
  send(fx, update("B", "red", "0.5"));
  // reset() restores every handler's defaults but installs nothing, so the snapshot keeps the old
  // version. FxRGB's defaults are {0, 1, 0, 0, 0, 1}.
  fx.reset();
  auto stack = fx.allFxParametersForTime(kStart + 16 * kMs);
  EXPECT_EQ(stack->structureVersion, version);
  EXPECT_EQ(stack->effects[0].deviceParameters.parameters, (std::vector<double>{0, 1, 0, 2}));
  EXPECT_EQ(stack->effects[1].deviceParameters.parameters, (std::vector<double>{0, 1, 0, 0, 0, 1}));
}

TEST(Effects, UpdateParameterErrors) {
  Effects fx;
  send(fx, chain({"FxGlow", "A"}));
  testing::LogCapture log;
  struct Case {
    Words words;
    int32_t error;
  };
  // The expected codes are 2 for an unknown key, 1 for too few words and 3 for a parameter name
  // that differs only in case; each of the four failures logs one line.
  const Case cases[] = {
      {update("B", "glowAmount", "1"), 2},
      {{"/device1", "fx", "update_parameter", "A"}, 1},
      {{"/device1", "fx", "update_parameter", "A", "glowAmount"}, 1},  // too short for a tagged value
      {update("A", "GlowAmount", "1"), 3},
      {update("A", "glowAmount", "1"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(send(fx, c.words), c.error) << joinWords(c.words, 0, 8);
  EXPECT_EQ(log.lines().size(), 4u);
  // kShaderLoadFailed serves only as a seed other than kNone; a successful update must leave it as
  // it is.
  FxError untouched = FxError::kShaderLoadFailed;  // anything but kNone
  fx.handleMessage(update("A", "glowAmount", "0.5"), untouched);
  EXPECT_EQ(untouched, FxError::kShaderLoadFailed);
}

// Every install and every markStructureChanged takes a version no structure had before, in any
// registry; snapshots carry the version of the structure installed when they are taken, with the
// entries' keys and the registry's device, and change nothing, so a snapshot nobody uses loses no
// change.
TEST(Effects, EachStructureTakesAVersionOfItsOwnAndEverySnapshotCarriesIt) {
  Effects fx;
  Effects other;
  // A registry with device 3 must still draw its versions from the same sequence, so the two never
  // collide.
  other.setDevice(3);
  send(fx, chain({"FxGlow", "A"}));
  send(other, chain({"FxGlow", "A"}));
  const uint64_t first = fx.allFxParametersForTime(kStart)->structureVersion;
  EXPECT_NE(first, 0u);
  EXPECT_NE(other.structureVersion(), first) << "two registries never share a version";
  send(fx, chain({"FxBlur", "A", "FxGlow", "second key"}));
  const uint64_t second = fx.structureVersion();
  EXPECT_GT(second, first);
  // Three snapshots that are thrown away must not consume or hide the second structure's version.
  for (int unused = 0; unused < 3; ++unused) fx.allFxParametersForTime(kStart + unused * 16 * kMs);
  auto stack = fx.allFxParametersForTime(kStart + 64 * kMs);
  EXPECT_EQ(stack->structureVersion, second);
  EXPECT_EQ(types(*stack), (std::vector<int32_t>{1, 9}));
  EXPECT_EQ(stack->effects[0].key, "A");
  EXPECT_EQ(stack->effects[1].key, "second key");
  EXPECT_FALSE(stack->effects[0].info);  // built-in effects carry no set-up information
  EXPECT_EQ(stack->device, EffectStack::kMasterDevice);
  EXPECT_EQ(other.allFxParametersForTime(kStart)->device, 3);

  // Marked from another thread (an entry became ready to draw): a new version, the same entries.
  std::thread([&] { fx.markStructureChanged(); }).join();
  auto marked = fx.allFxParametersForTime(kStart + 80 * kMs);
  EXPECT_GT(marked->structureVersion, second);
  EXPECT_EQ(types(*marked), (std::vector<int32_t>{1, 9}));
}

// Both entries share key "A", so, as with the key-twice step above, the chain holds the last
// handler (FxHueSat) twice, and updates reach that single handler.
TEST(Effects, KeyTwiceIsOneHandlerAskedTwicePerFrame) {
  Effects fx;
  send(fx, chain({"FxGlow", "A", "FxHueSat", "A"}));
  // This earlier snapshot makes the one at kStart + 15 ms a following frame for the handler.
  fx.allFxParametersForTime(kStart);
  send(fx, update("A", "smoothing", "1"));
  send(fx, update("A", "amount", "1"));
  auto stack = fx.allFxParametersForTime(kStart + 15 * kMs);
  ASSERT_EQ(stack->effects.size(), 2u);
  // The second ask in the same frame finds no time elapsed and repeats the last outputs.
  EXPECT_FLOAT_EQ(stack->effects[0].deviceParameters.parameters[2], 1.0f / 71.0f);
  EXPECT_EQ(stack->effects[1].deviceParameters.parameters, stack->effects[0].deviceParameters.parameters);
}

TEST(Effects, ChainMessagesOfAnyLengthNeverCrash) {
  Effects fx;
  Words big{"/device1", "fx", "update_chain"};
  size_t valid = 0;
  // 3000 pairs cycle through the built-in types, with every seventh entry (i % 7 == 3) replaced by
  // an unknown name and keys repeating modulo 500. Only the entries below the bound count toward
  // valid.
  for (int i = 0; i < 3000; ++i) {
    const auto& type = builtinEffectTypes()[static_cast<size_t>(i) % builtinEffectTypes().size()];
    bool bogus = i % 7 == 3;
    // Only the first kMaxChainEntries entries of a chain are used.
    if (static_cast<size_t>(i) < Effects::kMaxChainEntries) valid += bogus ? 0 : 1;
    big.emplace_back(bogus ? std::string("Bogus") : std::string(type.deviceName));
    big.push_back("k" + std::to_string(i % 500));
  }
  testing::LogCapture log;
  // Error 4 comes from the bogus names; despite those and the excess length, the message writes
  // exactly one log line.
  EXPECT_EQ(send(fx, big), 4);
  EXPECT_EQ(log.lines().size(), 1u);
  auto stack = fx.allFxParametersForTime(kStart);
  EXPECT_EQ(stack->effects.size(), valid);
  for (size_t count = 0; count < 12; ++count) {
    // The message is cut to each length from 0 to 11, covering empty keys, a bare "ISF:" and a
    // lone 0xff byte; only the absence of a crash is checked.
    Words words{"/device1", "fx", "update_chain", "FxGlow", "", "", "ISF:", "x", "\xff"};
    words.resize(count);
    send(fx, words);
    fx.allFxParametersForTime(kStart + count * kMs);
  }
}

TEST(Effects, AChainLongerThanTheBoundKeepsItsFirstEntriesInOrder) {
  Effects fx;
  std::vector<std::string> pairs;
  // As the expected log line shows, the bound is 256, so 306 entries are sent and k0 to k255 are
  // kept in order.
  const size_t described = Effects::kMaxChainEntries + 50;
  for (size_t i = 0; i < described; ++i) {
    pairs.emplace_back("FxGlow");
    pairs.push_back("k" + std::to_string(i));
  }
  testing::LogCapture log;
  // Cutting the chain at the bound is not an error: the code stays 0, and only the log records the
  // cut.
  EXPECT_EQ(send(fx, chain(pairs)), 0);
  auto keys = fx.orderedDeviceKeys();
  ASSERT_EQ(keys.size(), Effects::kMaxChainEntries);
  EXPECT_EQ(keys.front(), "k0");
  EXPECT_EQ(keys.back(), "k" + std::to_string(Effects::kMaxChainEntries - 1));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"fx update_chain: a chain of 306 entries; only the first 256 of 306 "
                                                  "entries are used"});
  // A refresh rebuilds the same bounded chain.
  send(fx, {"/device1", "fx", "refresh"});
  EXPECT_EQ(fx.orderedDeviceKeys(), keys);
}

TEST(Effects, DeviceParametersDescription) {
  // The description prints the type and then the values in shortest form, so 0.5 stays "0.5" and 1
  // shows as "1".
  DeviceParameters p{9, {0, 1, 0.5}};
  EXPECT_EQ(p.description(), "DeviceParameters type:9 params:[0, 1, 0.5]");
}

}  // namespace
}  // namespace tolvane
