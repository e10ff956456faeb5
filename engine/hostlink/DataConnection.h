#pragma once
// The message router: routes each incoming message to the receiver registered for its address
// ("/global" included: the global settings, GlobalRouter's user), names the Syphon outputs from
// "name" messages, announces the engine until the devices answer, and ends the process on "kill".
//
// Threads: messages on "Handler Queue"; the announcement and the name batch on the main loop;
// sendMessageToPipe from anywhere.

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/hostlink/Pipe.h"
#include "engine/platform/MainLoop.h"
#include "engine/protocol/MessageReceiver.h"

namespace tolvane {

class FullscreenController;

class DataConnection : public PipeDelegate, public TrackRouter, public GlobalRouter {
 public:
  static constexpr int kNameSlots = 65;  // 0..63 the devices, 64 the master
  static constexpr int kMasterSlot = kMasterNameSlot;

  DataConnection(MainLoop& mainLoop, PipePaths paths = PipePaths::fromEnvironment());
  ~DataConnection() override;

  // PipeDelegate: the routing, on "Handler Queue".
  void takeMessageFromPipe(const Words& words) override;

  // MessageSender: sends one reply (the pipe adds the closing NUL). Any thread.
  void sendMessageToPipe(const std::string& text) override;
  // Sends "loaded" and the version every second until the devices answer. Main loop.
  void broadcastLoadedMessage();
  // The name batch. Main loop.
  void doSyphonChange();
  // TrackRouter and GlobalRouter: the name bookkeeping of the track handlers and the master.
  // Handler Queue.
  void clearSyphonName(int32_t slot) override;
  void freeHandler(int32_t deviceNumber) override;
  void registerHandler(int32_t deviceNumber) override;
  bool runOnHandlerQueue(std::function<void()> work) override;
  void requestSyphonName(int32_t slot, const std::string& name) override;
  // GlobalRouter: what the "/global" receiver hands on. Handler Queue.
  void sendToAllTracks(const Words& words) override;
  void sendToOutputController(const Words& words) override;
  void connectionMade() override;

  // The routing table; fill it before the reader starts.
  void registerReceiver(const std::string& address, std::shared_ptr<MessageReceiver> receiver);
  std::shared_ptr<MessageReceiver> receiverFor(const std::string& address) const;
  // The receiver at "/device<number>" (1..64), or nothing.
  std::shared_ptr<MessageReceiver> trackReceiver(int deviceNumber) const;

  Pipe& pipe() { return *pipe_; }
  void setFullscreenController(std::shared_ptr<FullscreenController> controller);
  std::shared_ptr<FullscreenController> fullscreenController() const;

  // What "kill" does; the default flushes the log and ends the process with status 0.
  void setExitHandler(std::function<void(int)> handler);

  // Current name of a slot (tests and the status display); empty when none.
  std::string deviceTrackName(int slot) const;
  bool madeConnection() const;

 private:
  void handleNameMessage(const Words& words);
  void scheduleNameBatchLocked();

  MainLoop& mainLoop_;

  // Names, the batch flag and the connection flag are shared by "Handler Queue" and the main
  // loop; one short lock guards them all.
  mutable std::mutex namesMutex_;
  std::array<std::string, kNameSlots> deviceTrackNames_;
  std::array<std::string, kNameSlots> deviceTrackNamesNew_;
  bool syphonChangeScheduled_ = false;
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
