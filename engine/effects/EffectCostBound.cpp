/*
 * Counts per-entry and whole-chain runs of slow frames and switches entries off once a run reaches
 * framesInARow. reset sizes the entry table and must come before takeFrame, or every cost is
 * ignored.
 */
#include "engine/effects/EffectCostBound.h"

namespace tolvane {

void EffectCostBound::reset(size_t entries) {
  entries_.assign(entries, Entry());
  slowChainFrames_ = 0;
}

std::vector<EffectSwitchOff> EffectCostBound::takeFrame(const std::vector<EffectCost>& frame) {
  std::vector<EffectSwitchOff> off;
  uint64_t total = 0;
  bool measured = false;
  for (const EffectCost& cost : frame) {
    if (cost.entry >= entries_.size() || entries_[cost.entry].off) continue;
    Entry& entry = entries_[cost.entry];
    measured = true;
    entry.slowFrames = cost.costNs > limits_.planeBoundNs ? entry.slowFrames + 1 : 0;
    if (entry.slowFrames >= limits_.framesInARow) {
      entry.off = true;
      off.push_back(EffectSwitchOff{cost.entry, cost.costNs, false});
      continue;
    }
    total += cost.costNs;
  }
  // A frame with no measured entry leaves the chain run as it was.
  if (!measured) return off;

  // The chain bound counts what stays on: an entry switched off just now no longer slows it.
  slowChainFrames_ = total > limits_.chainBoundNs ? slowChainFrames_ + 1 : 0;
  if (slowChainFrames_ < limits_.framesInARow) return off;
  const EffectCost* costliest = nullptr;
  for (const EffectCost& cost : frame) {
    if (cost.entry >= entries_.size() || entries_[cost.entry].off) continue;
    // The strict comparison keeps the first listed entry on a tie. While totals stay over the
    // bound the run keeps growing, so each further frame switches one more entry off.
    if (costliest == nullptr || cost.costNs > costliest->costNs) costliest = &cost;
  }
  if (costliest != nullptr) {
    entries_[costliest->entry].off = true;
    off.push_back(EffectSwitchOff{costliest->entry, costliest->costNs, true});
  }
  return off;
}

}  // namespace tolvane
