#pragma once
// Anything the router can hand a message to: the track handlers, the router itself ("/global"),
// the comp maker ("/comper") and the receivers of ignored addresses.

#include "engine/hostlink/MessageWords.h"

namespace tolvane {

class MessageReceiver {
 public:
  virtual ~MessageReceiver() = default;
  // Called on "Handler Queue", one message at a time, with the whole word array (word 0 is the
  // address). Must not block for longer than the message takes; must never throw.
  virtual void handleMessageFromPipe(const Words& words) = 0;
};

}  // namespace tolvane
