#pragma once
// The interfaces between the router and the objects it serves. The router (engine/hostlink)
// implements MessageSender, TrackRouter and GlobalRouter; the track handlers, the global settings
// ("/global"), the comp maker ("/comper") and the receivers of ignored addresses implement
// MessageReceiver.

#include <cstdint>
#include <functional>
#include <string>

#include "engine/protocol/MessageWords.h"

namespace tolvane {

// Anything the router can hand a message to.
class MessageReceiver {
 public:
  virtual ~MessageReceiver() = default;
  // Called on "Handler Queue", one message at a time, with the whole word array (word 0 is the
  // address). Must not block for longer than the message takes; must never throw.
  virtual void handleMessageFromPipe(const Words& words) = 0;
};

// Receives a Syphon name from the router's name batch (main loop); the track handlers implement
// it for their slots, the "/global" receiver for the master's.
class SyphonNameReceiver {
 public:
  virtual ~SyphonNameReceiver() = default;
  virtual void setSyphonStreamName(const std::string& name) = 0;
};

// The way out to the devices: the router sends one reply for whoever holds it.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  // Sends one reply; the pipe adds the NUL that ends it. Any thread.
  virtual void sendMessageToPipe(const std::string& text) = 0;
};

// The name slot of the master output (the devices' slots are 0 to 63).
inline constexpr int32_t kMasterNameSlot = 64;

// What a track handler uses of the router besides replies: the name bookkeeping of its device.
// The router implements it; tests fake it. Device numbers are 1 to 64; name slots 0 to 64.
class TrackRouter : public virtual MessageSender {
 public:
  // The track got a Live track number (Handler Queue).
  virtual void registerHandler(int32_t deviceNumber) = 0;
  // The track was freed: its name slot is emptied (Handler Queue).
  virtual void freeHandler(int32_t deviceNumber) = 0;
  // The track's own Syphon output was removed: the name slot is emptied (Handler Queue).
  virtual void clearSyphonName(int32_t slot) = 0;
  // Queues work on "Handler Queue" behind the messages already there (a load's answer that comes
  // back from the loader). False when the queue is stopping and the work was dropped. Any thread.
  virtual bool runOnHandlerQueue(std::function<void()> work) = 0;
};

// What the "/global" receiver uses of the router besides replies: the way on to the tracks and to
// the output window's controller, the end of the announcement, and the master's name slot. The
// router implements it; tests fake it. Handler Queue.
class GlobalRouter : public virtual MessageSender {
 public:
  // Hands the message to every track's receiver, in device order ("live_set").
  virtual void sendToAllTracks(const Words& words) = 0;
  // Hands the message to the output window's controller; logs a line when there is none yet.
  virtual void sendToOutputController(const Words& words) = 0;
  // The devices answered ("loaded"): the announcement ends and the output window's controller
  // is asked for the render size.
  virtual void connectionMade() = 0;
  // Asks for a name for a slot; the next name batch settles it (main loop) and hands it to the
  // slot's SyphonNameReceiver.
  virtual void requestSyphonName(int32_t slot, const std::string& name) = 0;
  // Empties a name slot at once.
  virtual void clearSyphonName(int32_t slot) = 0;
};

}  // namespace tolvane
