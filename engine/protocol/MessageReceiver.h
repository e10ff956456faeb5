#pragma once
// The interfaces between the router and the objects it serves. The router (engine/hostlink)
// implements MessageSender; the track handlers, the router itself ("/global"), the comp maker
// ("/comper") and the receivers of ignored addresses implement MessageReceiver.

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

}  // namespace tolvane
