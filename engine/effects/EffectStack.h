#pragma once
// Per-frame description of an effect chain: made on the render queue by Effects (a track's or
// the master's registry), read by the Scene and the effect-chain renderers of that frame.

#include <cstdint>
#include <memory>
#include <vector>

namespace tolvane {

// The values of one effect, or of the track transform (type 0), for one frame.
struct DeviceParameters {
  int32_t type = 0;
  std::vector<double> parameters;
};

// One entry of a chain for one frame.
struct EffectInfo {
  DeviceParameters deviceParameters;
};

struct EffectStack {
  std::vector<EffectInfo> effects;        // chain order
  bool effectStackStructureChanged = false;  // the chain's structure changed since the last frame
};

}  // namespace tolvane
