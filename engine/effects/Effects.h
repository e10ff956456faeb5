#pragma once
// The effect-chain registry of one track or of the master: turns "fx" messages into a chain of
// parameter handlers and yields the chain's EffectStack for a frame time.
//
// "fx" messages (word 0 the address, word 1 "fx"):
//   "update_chain" name1 key1 name2 key2 ...  installs a chain (when it differs from the last one)
//   "refresh"                                  rebuilds the last described chain with defaults
//   "update_parameter" key name value... tag   one parameter of one entry (the handler reads it)
// A device name is one of the built-in names ("FxBlur" ...) or "ISF:" + the percent-encoded
// path of a shader file. Error codes: 1 "update_parameter" too short (or too short for its
// handler), 2 unknown key, 3 unknown command (or parameter name), 4 unknown device name,
// 5 shader file failed to load.
//
// Shader trials: with trials set (setTrials), an ISF entry of a new chain is drawn on trial
// before it reaches the render queue (EffectTrials.h), and its imported images are decoded on the
// trials' queue. Its entry stands in the chain at once, but gives no set-up information (the
// renderer makes a plane that never draws) until its verdict is "on" and its images are decoded;
// then the chain is marked to be made anew. (A full queue leaves the images undecoded: the entry
// is drawn without them, logged.) The devices hear "fxstatus" per entry key:
// "checking" when a trial starts, then the verdict; a verdict known from an earlier trial of the
// same file is sent at once, without "checking". A verdict for an entry no longer in the chain
// (a later chain message replaced it) changes nothing and is not sent. Without trials, shader
// entries are drawn as soon as they load, their images decoded with the chain message.
//
// Threads: handleMessage, checkForChange, createDevice and reset run on "Handler Queue" only
// (one thread at a time); allFxParametersForTime runs on the render queue. A new chain is
// installed under the registry's lock, and a snapshot holds that lock while it asks each
// handler (which takes its own lock): registry first, then handler.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/effects/DeviceHandler.h"
#include "engine/effects/EffectStack.h"
#include "engine/effects/EffectTrials.h"
#include "engine/protocol/MessageWords.h"

namespace tolvane {

class Effects {
 public:
  // A chain uses at most this many entries (a stage uses a few dozen); the rest of a longer
  // chain message is left out with a log line.
  static constexpr size_t kMaxChainEntries = 256;

  Effects();
  ~Effects();
  Effects(const Effects&) = delete;
  Effects& operator=(const Effects&) = delete;

  // The trials of this chain's shader entries and where its "fxstatus" replies go: `device` is the
  // track's device number, -1 for the master; `sendReply` takes one reply text, on any thread.
  // Call once, before the first message.
  void setTrials(std::shared_ptr<EffectTrials> trials, int32_t device, std::function<void(const std::string&)> sendReply);

  // Handles one "fx" message (word 2 the command; fewer than 3 words are ignored). On a message
  // it cannot use it writes error (never kNone), logs one line and leaves the chain as it was; a
  // chain message installs the entries it could make and leaves out the others. Otherwise error
  // is not written.
  void handleMessage(const Words& words, FxError& error);
  // Puts every parameter of the chain back to its defaults; keeps the chain and its structure.
  void reset();
  // The chain's entries must be made anew at the next frame although the chain message did not
  // change (an entry became ready to draw): the structure takes a new version. Any thread; takes
  // the registry's lock.
  void markStructureChanged();
  // The chain's values for one frame (timeNs on the uptime clock), one entry per chain position
  // with its key and set-up information, the structure's version and the device. Changes no
  // state but the handlers' smoothing, so a snapshot nobody uses loses nothing. Never fails; an
  // empty chain gives an empty stack.
  std::shared_ptr<EffectStack> allFxParametersForTime(uint64_t timeNs);
  // The version of the structure installed now (0: none yet). Any thread.
  uint64_t structureVersion();
  // The device the snapshots name (EffectStack::device): the track device's number, or -1 (the
  // default) for the master chain. Set once at start-up; any thread.
  void setDevice(int32_t device) { device_.store(device, std::memory_order_relaxed); }
  int32_t device() const { return device_.load(std::memory_order_relaxed); }

  // Whether an "update_chain" message differs from the last one (word by word, address and
  // command included); always keeps this one as the last. The very first message counts as a
  // change only with 4 words or more.
  bool checkForChange(const Words& words);
  // A new handler with its defaults for a device name, or nothing with error kUnknownDevice or
  // kShaderLoadFailed (logged).
  static std::shared_ptr<DeviceHandler> createDevice(const std::string& name, FxError& error);
  // The built-in device names and their type numbers.
  static const std::map<std::string, int32_t, std::less<>>& sDeviceTypes();

  // Inspection, "Handler Queue": the keys in chain order and the handler of a key.
  std::vector<std::string> orderedDeviceKeys() const { return chain_.keys; }
  std::shared_ptr<DeviceHandler> handlerForKey(const std::string& key) const;

 private:
  struct Chain {
    std::unordered_map<std::string, std::shared_ptr<DeviceHandler>> handlers;  // by device key
    std::vector<std::string> keys;                                             // chain order
    std::vector<std::shared_ptr<DeviceHandler>> ordered;                       // handler per key
  };

  void updateParameter(const Words& words, FxError& error);
  void refresh(const Words& words, FxError& error);
  void updateChain(const Words& words, FxError& error);
  static Chain buildChain(const Words& words, FxError& error);
  void install(Chain chain);
  // Installs a new chain, its shader entries held back for their trials and the trials asked for.
  void installTried(Chain chain);
  // A verdict for the entry `key`, whose handler is `handler`; any thread.
  void applyVerdict(const std::shared_ptr<DeviceHandler>& handler, const std::string& key,
                    const EffectTrialVerdict& verdict);
  // The images of an entry's handler are decoded; any thread.
  void picturesDecoded(const std::shared_ptr<DeviceHandler>& handler);
  // Whether the handler is one of the installed chain's; needs mutex_ held.
  bool inChainLocked(const std::shared_ptr<DeviceHandler>& handler) const;

  // Lets a verdict that comes late find this registry, or learn that it has gone.
  struct TrialLink;
  std::shared_ptr<TrialLink> trialLink_;
  std::shared_ptr<EffectTrials> trials_;  // set before the first message, then read only
  int32_t trialDevice_ = -1;
  std::function<void(const std::string&)> sendReply_;

  std::optional<Words> previousUpdateMessages_;  // "Handler Queue" only

  std::atomic<int32_t> device_{EffectStack::kMasterDevice};
  std::mutex mutex_;
  uint64_t structureVersion_ = 0;  // guarded by mutex_
  // Replaced under mutex_ by "Handler Queue", the only writer; read there without the lock and
  // on the render queue under it.
  Chain chain_;
};

}  // namespace tolvane
