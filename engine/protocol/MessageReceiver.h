#pragma once
// The interfaces between the router and the objects it serves. The router (engine/hostlink)
// implements MessageSender; the track handlers, the router itself ("/global"), the comp maker
// ("/comper") and the receivers of ignored addresses implement MessageReceiver.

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

// Receives a Syphon name from the router's name batch (main loop); the track handlers implement it.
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

// What a track handler uses of the router besides replies: the name bookkeeping of its device.
// The router implements it; tests fake it. Device numbers are 1 to 64; name slots 0 to 64.
class TrackRouter : public MessageSender {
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

}  // namespace tolvane
