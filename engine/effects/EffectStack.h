#pragma once
// Per-frame description of an effect chain: made on the render queue by Effects (a track's or
// the master's registry), read by the Scene and the effect-chain renderers of that frame.
// A stack is never changed after it has been handed out.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tolvane {

// The values of one effect, or of the track transform (type 0), for one frame.
// Element 0 of an effect's parameters is its on/off state: 1 when the state word the device
// sent reads as true, else 0. The other elements are in the handler's parameter index order.
struct DeviceParameters {
  int32_t type = 0;
  std::vector<double> parameters;

  // "DeviceParameters type:%u params:[...]" for logs.
  std::string description() const;
};

// Set-up information of a chain entry whose handler has some (an ISF effect's shader
// description); defined by the handler that makes it. Built-in effects have none.
struct EffectInitInfo;

// One entry of a chain for one frame.
struct EffectInfo {
  DeviceParameters deviceParameters;
  // Filled only in the first snapshot after the chain's structure changed, and only for
  // handlers that have set-up information; empty otherwise.
  std::shared_ptr<const EffectInitInfo> info;
};

struct EffectStack {
  std::vector<EffectInfo> effects;           // chain order
  bool effectStackStructureChanged = false;  // the chain's structure changed since the last frame
};

}  // namespace tolvane
