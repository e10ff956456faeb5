#pragma once
// Per-frame description of an effect chain: made on the render queue by Effects (a track's or
// the master's registry), read by the Scene and the effect-chain renderers of that frame.
// A stack is never changed after it has been handed out.
//
// Structure versions: every installed chain (and every Effects::markStructureChanged) takes a
// new number from one process-wide counter, so two structures never share a number, whichever
// registry made them. A renderer remembers the number it built its effects from and builds anew
// when a snapshot carries another one; a snapshot it does not use (no plane yet, no renderer
// maker) loses nothing, since the next snapshot still carries the new number.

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
  // The handler's set-up information when it has some (a shared reference, in every snapshot);
  // empty otherwise.
  std::shared_ptr<const EffectInitInfo> info;
  // The entry's key word from "update_chain", as the device sent it (status replies name it).
  std::string key{};
};

struct EffectStack {
  // The device whose chain this is, as status replies name it: the track device's number, -1 for
  // the master chain.
  static constexpr int32_t kMasterDevice = -1;

  std::vector<EffectInfo> effects;  // chain order
  // The structure the entries belong to (see above); 0 before any chain was installed.
  uint64_t structureVersion = 0;
  int32_t device = kMasterDevice;
};

// A structure version no other structure of this process has (never 0). Any thread.
uint64_t newEffectStructureVersion();

}  // namespace tolvane
