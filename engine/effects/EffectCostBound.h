#pragma once
// EffectCostBound: decides which effects of one chain have cost too much per frame to stay on, so
// that a heavy effect may slow the output but never stop it.
//
// Rules, by chain position (entry), from the costs the chain measured (EffectCost: what one
// entry's passes took in one frame):
//   - plane bound: an entry whose passes took longer than planeBoundNs in framesInARow measured
//     frames in a row is switched off. A frame in which the entry was not measured (switched off
//     by its state, or no measurement was taken) neither counts nor breaks the run.
//   - chain bound: when the entries measured in a frame took longer than chainBoundNs together,
//     in framesInARow frames in a row, the entry that cost most in that frame is switched off;
//     while the frames stay over the bound, one more entry each frame.
// An entry switched off stays off until reset(), which the chain calls when its structure changes
// (its entries are made anew). What the chain does with a switch-off (skip the entry, log it,
// send a status reply) is its own.
//
// Pure logic: no GL and no clock (the chain's meter measures, EffectCostMeter.h), so tests hand it
// costs. Render queue; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane {

// What one entry's passes took in one frame.
struct EffectCost {
  size_t entry = 0;
  uint64_t costNs = 0;
};

// An entry the bound switched off: its cost in the frame that decided it, and which rule did.
struct EffectSwitchOff {
  size_t entry = 0;
  uint64_t costNs = 0;
  bool byChainBound = false;
};

class EffectCostBound {
 public:
  struct Limits {
    // Generous: a blur at quality 8 on a 1280 x 720 picture takes about 100 ms on the software
    // renderer and must stay on.
    uint64_t planeBoundNs = 250'000'000;
    // A frame slower than this leaves the output still for longer than a second.
    uint64_t chainBoundNs = 1'000'000'000;
    int32_t framesInARow = 3;
  };

  EffectCostBound() : EffectCostBound(Limits()) {}
  explicit EffectCostBound(Limits limits) : limits_(limits) {}

  // A new structure of `entries` entries: every entry on again, every run forgotten.
  void reset(size_t entries);
  // One measured frame's costs (entries outside the structure are ignored); returns the entries
  // switched off by it, in the order decided.
  std::vector<EffectSwitchOff> takeFrame(const std::vector<EffectCost>& frame);

  bool switchedOff(size_t entry) const { return entry < entries_.size() && entries_[entry].off; }
  size_t entries() const { return entries_.size(); }
  const Limits& limits() const { return limits_; }

 private:
  struct Entry {
    int32_t slowFrames = 0;  // measured frames in a row over the plane bound
    bool off = false;
  };

  Limits limits_;
  std::vector<Entry> entries_;
  int32_t slowChainFrames_ = 0;  // measured frames in a row over the chain bound
};

}  // namespace tolvane
