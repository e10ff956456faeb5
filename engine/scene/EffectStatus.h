#pragma once
// What became of one effect of a chain on the render queue, on its way to the devices as a
// status reply (reply::sourceFxStatus, engine/protocol/Replies.h).

#include <cstdint>
#include <functional>
#include <string>

#include "engine/protocol/Replies.h"

namespace tolvane {

struct EffectStatusNote {
  int32_t device = -1;  // the track device's number, -1 for the master chain
  std::string key;      // the entry's key word from "update_chain"
  reply::FxStatus status = reply::FxStatus::kOn;
  int64_t costMs = 0;   // the figure behind the status, whole milliseconds
};

// Takes notes on the render queue. It must not block (no pipe write, no lock a message handler
// holds): the engine queues the reply for the pipe's "Handler Queue" (bounded; a full queue drops
// the reply with a log line).
using EffectStatusSink = std::function<void(const EffectStatusNote&)>;

}  // namespace tolvane
