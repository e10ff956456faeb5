// One registry driven from a message thread (the "Handler Queue" side) while a snapshot thread
// (the render queue side) takes a stack per frame. Run under ThreadSanitizer by `make tsan`.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "engine/effects/BuiltinEffects.h"
#include "engine/effects/Effects.h"
#include "engine/effects/ParamSmoother.h"
#include "engine/effects/TrackTransform.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// Times here count kMs per millisecond, so each snapshot step of 16 * kMs moves the clock 16 ms
// and the first snapshot lands at 1016 ms.
constexpr uint64_t kMs = 1'000'000;

TEST(EffectsThreads, MessagesAndSnapshotsHammerOneRegistry) {
  testing::LogCapture quiet;  // refused messages log a line each
  Effects fx;
  TrackTransform transform;
  ParamSmoother crossfader;
  // started holds the messages back until the first snapshot exists, done ends the snapshot loop,
  // and installs counts the chain and refresh messages, the only sends allowed to raise the
  // structure version.
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::atomic<int> installs{0};

  std::thread snapshots([&] {
    uint64_t t = 1'000 * kMs;
    int flagged = 0;
    uint64_t version = 0;
    while (!done.load(std::memory_order_acquire)) {
      t += 16 * kMs;
      auto stack = fx.allFxParametersForTime(t);
      started.store(true, std::memory_order_release);
      // flagged counts every snapshot whose version differs from the one before, the first
      // snapshot included when its version is above zero; ASSERT_GE then requires each change to
      // be upward.
      if (stack->structureVersion != version) ++flagged;
      ASSERT_GE(stack->structureVersion, version) << "versions only grow";
      version = stack->structureVersion;
      for (const auto& entry : stack->effects) {
        // Looks up the builtin type whose number matches the entry; ASSERT_TRUE below fails on an
        // entry with no builtin type, so chain names that are not builtin types must never reach a
        // stack.
        const auto* type = [&]() -> const BuiltinEffectType* {
          for (const auto& bt : builtinEffectTypes())
            if (bt.type == entry.deviceParameters.type) return &bt;
          return nullptr;
        }();
        ASSERT_TRUE(type);
        ASSERT_EQ(entry.deviceParameters.parameters.size(), static_cast<size_t>(type->numOutputs()));
        for (double v : entry.deviceParameters.parameters) ASSERT_TRUE(std::isfinite(v));
      }
      // The message loop writes the transform and the crossfader with no lock taken in this test,
      // and every value they return must stay finite whatever text the loop fed them.
      for (double v : transform.parametersForTime(t).parameters) ASSERT_TRUE(std::isfinite(v));
      ASSERT_TRUE(std::isfinite(crossfader.updateForTime(static_cast<double>(t))));
    }
    // A new version per snapshot that followed installations, never more than there were
    // installations.
    EXPECT_LE(flagged, installs.load());
  });

  // Every 50th message installs one of these in turn; the second repeats FxBlur under key A, and
  // the third mixes FxCrop with names that are not builtin types.
  const Words chains[] = {
      {"/device1", "fx", "update_chain", "FxGlow", "A", "FxShape", "B", "FxChroma", "C"},
      {"/device1", "fx", "update_chain", "FxBlur", "A", "FxShape", "B", "FxDevShader", "D", "FxBlur", "A"},
      {"/device1", "fx", "update_chain", "FxCrop", "C", "Bogus", "X", "ISF:%zz", "Y"},
  };
  // Messages start once snapshots are being taken, so the two sides overlap.
  while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
  // Values cycle with i % 7 through ordinary numbers, NaN, a large negative, plain text, a literal
  // beyond the double range and zero.
  const char* values[] = {"0.25", "1", "nan", "-3e38", "yes", "1e999", "0"};
  // Branch order decides overlaps: i = 0, 50 and 100 install chains 0, 1 and 2, i = 97 refreshes,
  // i = 31 resets, and i = 1550, a multiple of both 50 and 31, installs. For i = 5 the last branch
  // sends "1e999" to key C's "amount".
  for (int i = 0; i < 4000; ++i) {
    FxError error = FxError::kNone;
    if (i % 50 == 0) {
      fx.handleMessage(chains[(i / 50) % 3], error);
      installs.fetch_add(1);
    } else if (i % 97 == 0) {
      fx.handleMessage({"/device1", "fx", "refresh"}, error);
      installs.fetch_add(1);
    } else if (i % 31 == 0) {
      fx.reset();
      transform.resetParameters();
    } else {
      const char* value = values[i % 7];
      const char* key = (i % 3 == 0) ? "A" : (i % 3 == 1) ? "B" : "C";
      const char* name = (i % 4 == 0) ? "smoothing" : (i % 4 == 1) ? "amount" : (i % 4 == 2) ? "state" : "RGB";
      fx.handleMessage({"/device1", "fx", "update_parameter", key, name, value, "0", "0"}, error);
      fx.handleMessage({"/device1", "fx", "update_parameter", "C", "RGB", value, value, value, "0", "0"}, error);
      transform.updateParameter({"/device1", "track_transform", "scalevalues", value, value, "0", "0"}, error);
      transform.updateParameter({"/device1", "track_transform", "scale_smoothing", value}, error);
      crossfader.setValue(readDouble(value));
      crossfader.setSmoothing(readDouble(value));
    }
  }
  // The release store pairs with the acquire load in the snapshot loop, and join lets that thread
  // finish its last checks before fx, transform and crossfader go out of scope.
  done.store(true, std::memory_order_release);
  snapshots.join();
}

}  // namespace
}  // namespace tolvane
