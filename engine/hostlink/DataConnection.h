#pragma once
// The message router and owner of everything global the devices set: routes each incoming
// message to the receiver registered for its address, handles "/global" itself, names the Syphon
// outputs from "name" messages, announces the engine until the devices answer, ends the process
// on "kill", and fills the GlobalState once per frame for the Scene.
//
// Threads: messages on "Handler Queue"; the announcement and the name batch on the main loop;
// updateForTime on the render queue; sendMessageToPipe from anywhere.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/effects/Effects.h"
#include "engine/effects/ParamSmoother.h"
#include "engine/playback/GlobalState.h"
#include "engine/hostlink/Pipe.h"
#include "engine/platform/MainLoop.h"
#include "engine/protocol/MessageReceiver.h"

namespace tolvane {

class FullscreenController;

class DataConnection : public PipeDelegate, public MessageReceiver, public TrackRouter, public GlobalStateSource {
 public:
  static constexpr int kNameSlots = 65;  // 0..63 the devices, 64 the master
  static constexpr int kMasterSlot = 64;

  DataConnection(MainLoop& mainLoop, PipePaths paths = PipePaths::fromEnvironment());
  ~DataConnection() override;

  // PipeDelegate: the routing, on "Handler Queue".
  void takeMessageFromPipe(const Words& words) override;
  // MessageReceiver: the "/global" messages, on "Handler Queue".
  void handleMessageFromPipe(const Words& words) override;

  // MessageSender: sends one reply (the pipe adds the closing NUL). Any thread.
  void sendMessageToPipe(const std::string& text) override;
  // Sends "loaded" and the version every second until the devices answer. Main loop.
  void broadcastLoadedMessage();
  // The name batch. Main loop.
  void doSyphonChange();
  // TrackRouter: the name bookkeeping of the track handlers. Handler Queue.
  void clearSyphonName(int32_t slot) override;
  void freeHandler(int32_t deviceNumber) override;
  void registerHandler(int32_t deviceNumber) override;
  bool runOnHandlerQueue(std::function<void()> work) override;

  // The global state of one frame (render queue): the per-frame fields are refilled and the whole
  // record copied under the state lock, which the message side holds while it writes, so a frame
  // never sees half of a message's change. A beat is handed to exactly one frame's copy.
  std::shared_ptr<GlobalState> updateForTime(uint64_t timeNs) override;

  // The routing table; fill it before the reader starts.
  void registerReceiver(const std::string& address, std::shared_ptr<MessageReceiver> receiver);
  std::shared_ptr<MessageReceiver> receiverFor(const std::string& address) const;
  // The receiver at "/device<number>" (1..64), or nothing.
  std::shared_ptr<MessageReceiver> trackReceiver(int deviceNumber) const;

  Pipe& pipe() { return *pipe_; }
  // The live record the messages write (tests); the frames get copies.
  GlobalState& state() { return state_; }
  Effects& effects() { return effects_; }
  void setFullscreenController(std::shared_ptr<FullscreenController> controller);
  std::shared_ptr<FullscreenController> fullscreenController() const;

  // What "kill" does; the default flushes the log and ends the process with status 0.
  void setExitHandler(std::function<void(int)> handler);

  // Current name of a slot (tests and the status display); empty when none.
  std::string deviceTrackName(int slot) const;
  bool madeConnection() const;

 private:
  void handleNameMessage(const Words& words);
  void handleOutput(const Words& words);
  void handleFx(const Words& words);
  void handleLoaded(const Words& words);
  void handleCheckConnection(const Words& words);
  void handleRender(const Words& words);
  void handleLiveSet(const Words& words);
  void handleSyphon(const Words& words);
  void handlePreview(const Words& words);
  void scheduleNameBatchLocked();

  MainLoop& mainLoop_;
  // Guards state_ between the message side's writes and the frame's copy.
  std::mutex stateMutex_;
  GlobalState state_;
  Effects effects_;
  ParamSmoother crossfadeSmoother_;

  // Names, master flags and the batch flag are shared by "Handler Queue", the main loop and the
  // render queue; one short lock guards them all.
  mutable std::mutex namesMutex_;
  std::array<std::string, kNameSlots> deviceTrackNames_;
  std::array<std::string, kNameSlots> deviceTrackNamesNew_;
  bool syphonChangeScheduled_ = false;
  bool syphonnamechanged_ = false;
  bool syphonflipped_ = false;
  bool syphondeleted_ = false;
  bool syphon_ = false;
  bool previewEnabled_ = false;
  std::string syphonstreamname_;  // empty: none
  bool madeConnection_ = false;

  mutable std::mutex routingMutex_;
  std::map<std::string, std::shared_ptr<MessageReceiver>> registeredDelegates_;
  // The same receivers as "/device1".."/device64" in the table, by device number − 1, so that a
  // "live_set" message reaches all tracks without 64 lookups by name.
  std::array<std::shared_ptr<MessageReceiver>, 64> trackReceivers_;
  std::shared_ptr<FullscreenController> fullscreenController_;
  std::function<void(int)> exitHandler_;

  std::unique_ptr<Pipe> pipe_;  // last: its queues stop before the rest goes
};

}  // namespace tolvane
