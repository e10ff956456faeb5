/*
 * Routes messages arriving from the pipe by their first word to registered receivers, keeps the
 * stream names of the track slots and the master, and announces itself until the other side
 * connects. Receivers for "/device1" to "/device64" are also kept in a 64-entry array, so
 * track-wide sends and name updates can reach them by number. Name requests go into a pending
 * array, and one batch at least 200 ms later resolves clashes with a "(k)" suffix, tells each
 * receiver and replies over the pipe. routingMutex_ guards receivers, controller and exit handler,
 * namesMutex_ guards names and the connection flag, and receivers are called after the lock is
 * released.
 */
#include "engine/hostlink/DataConnection.h"

#include <unicode/uchar.h>

#include <chrono>
#include <cstdlib>

#include "engine/hostlink/FullscreenController.h"
#include "engine/platform/Log.h"
#include "engine/protocol/Replies.h"
#include "tolvane_generated/Version.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// Pending name requests are gathered for this long before one batch resolves them.
constexpr auto kNameBatchDelay = 200ms;
// The loaded and version replies repeat at this interval until a connection is made.
constexpr auto kAnnounceInterval = 1s;

// Letters, marks and digits stay; tab and space separators stay; all else is removed.
bool keepInSyphonName(char32_t c) {
  if (isWordSeparator(c)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
      return true;
    default:
      return false;
  }
}

// An undecodable input gives an empty name. Hyphens become spaces before filtering, so a hyphen is
// kept exactly when a space would be.
std::string cleanSyphonName(const std::string& raw) {
  auto text = decodeUtf8(raw);
  if (!text) return {};
  std::u32string out;
  for (char32_t c : *text) {
    if (c == U'-') c = U' ';
    if (keepInSyphonName(c)) out.push_back(c);
  }
  return encodeUtf8(out);
}

}  // namespace

// The default exit handler waits up to 100 ms for the log to flush, then std::_Exit ends the
// process without running destructors or atexit handlers. The pipe is created last and is given
// this connection.
DataConnection::DataConnection(MainLoop& mainLoop, PipePaths paths) : mainLoop_(mainLoop) {
  exitHandler_ = [](int code) {
    log::flush(std::chrono::milliseconds(100));
    std::_Exit(code);
  };
  pipe_ = std::make_unique<Pipe>(*this, std::move(paths));
}

DataConnection::~DataConnection() = default;

// Taken under the routing lock; takeMessageFromPipe copies the handler under the same lock before
// calling it.
void DataConnection::setExitHandler(std::function<void(int)> handler) {
  std::lock_guard lock(routingMutex_);
  exitHandler_ = std::move(handler);
}

// An address "/device1" to "/device64" also fills track slot N-1; registering an address again
// replaces the earlier receiver in both places.
void DataConnection::registerReceiver(const std::string& address, std::shared_ptr<MessageReceiver> receiver) {
  std::lock_guard lock(routingMutex_);
  for (int device = 1; device <= 64; ++device)
    if (address == "/device" + std::to_string(device)) trackReceivers_[static_cast<size_t>(device - 1)] = receiver;
  registeredDelegates_[address] = std::move(receiver);
}

// Numbers outside 1..64 give null before any locking.
std::shared_ptr<MessageReceiver> DataConnection::trackReceiver(int deviceNumber) const {
  if (deviceNumber < 1 || deviceNumber > 64) return nullptr;
  std::lock_guard lock(routingMutex_);
  return trackReceivers_[static_cast<size_t>(deviceNumber - 1)];
}

std::shared_ptr<MessageReceiver> DataConnection::receiverFor(const std::string& address) const {
  std::lock_guard lock(routingMutex_);
  auto it = registeredDelegates_.find(address);
  return it == registeredDelegates_.end() ? nullptr : it->second;
}

void DataConnection::setFullscreenController(std::shared_ptr<FullscreenController> controller) {
  std::lock_guard lock(routingMutex_);
  fullscreenController_ = std::move(controller);
}

std::shared_ptr<FullscreenController> DataConnection::fullscreenController() const {
  std::lock_guard lock(routingMutex_);
  return fullscreenController_;
}

void DataConnection::sendMessageToPipe(const std::string& text) { pipe_->send(text); }

// ---- routing ----

void DataConnection::takeMessageFromPipe(const Words& words) {
  // A receiver registered under the first word takes precedence, even over "name"; a name message
  // needs at least the word "name", one name word and the slot number.
  if (words.size() > 1) {
    if (auto receiver = receiverFor(words[0])) {
      receiver->handleMessageFromPipe(words);
      return;
    }
    if (words[0] == "name" && words.size() >= 3) {
      handleNameMessage(words);
      return;
    }
    LogFormat("dataconnection: no delegate for : %s", words[0].c_str());
    return;
  }
  // The handler is copied under the lock and called after it is released; the default one does not
  // return.
  if (words.size() == 1 && words[0] == "kill") {
    std::function<void(int)> exitHandler;
    {
      std::lock_guard lock(routingMutex_);
      exitHandler = exitHandler_;
    }
    exitHandler(0);
    return;
  }
  // Empty messages and other single-word messages end here, logged and dropped.
  LogFormat("dataconnection: ingored this too short message: %s", joinWords(words, 0, words.size()).c_str());
}

// ---- what the "/global" receiver hands on ----

void DataConnection::sendToAllTracks(const Words& words) {
  // The receivers are copied under the lock and called outside it; empty slots are skipped.
  std::array<std::shared_ptr<MessageReceiver>, 64> tracks;
  {
    std::lock_guard lock(routingMutex_);
    tracks = trackReceivers_;
  }
  for (auto& receiver : tracks)
    if (receiver) receiver->handleMessageFromPipe(words);
}

void DataConnection::sendToOutputController(const Words& words) {
  if (auto controller = fullscreenController())
    controller->handleMessageFromPipe(words);
  else
    logLine("message for tOutput received but fullscreenController not set yet");
}

// The flag stops the repeating announcement in broadcastLoadedMessage; the render-size request
// goes out only if a controller is already set.
void DataConnection::connectionMade() {
  {
    std::lock_guard lock(namesMutex_);
    madeConnection_ = true;
  }
  if (auto controller = fullscreenController()) controller->requestRenderSize();
}

// ---- names ----

void DataConnection::handleNameMessage(const Words& words) {
  // The last word is the slot number: -1 is the master, anything else is clamped to 1..65 and
  // stored at n-1, so "0" gives slot 0 and "99" gives slot 64.
  int32_t n = readInt(words.back());
  int slot;
  if (n == -1) {
    slot = kMasterSlot;
  } else {
    if (n < 1) n = 1;
    if (n > 65) n = 65;
    slot = n - 1;
  }
  // The words between "name" and the number form the name; it is cleaned before the names lock is
  // taken.
  std::string name = cleanSyphonName(joinWords(words, 1, words.size() - 1));
  std::lock_guard lock(namesMutex_);
  deviceTrackNamesNew_[static_cast<size_t>(slot)] = name;
  scheduleNameBatchLocked();
}

// The caller holds namesMutex_. While a batch is pending, further requests only overwrite pending
// entries; doSyphonChange clears the flag, so the next request after it schedules a new batch.
void DataConnection::scheduleNameBatchLocked() {
  if (syphonChangeScheduled_) return;
  syphonChangeScheduled_ = true;
  mainLoop_.post([this] { mainLoop_.after(kNameBatchDelay, [this] { doSyphonChange(); }); });
}

// Swapping with a fresh array takes the pending requests and leaves every pending entry empty; an
// empty entry means no request.
void DataConnection::doSyphonChange() {
  struct Resolved {
    int slot;
    std::string name;
  };
  std::vector<Resolved> resolved;
  {
    std::lock_guard lock(namesMutex_);
    std::array<std::string, kNameSlots> batch;
    batch.swap(deviceTrackNamesNew_);
    syphonChangeScheduled_ = false;
    std::array<bool, kNameSlots> done{};
    // Slots resolve in order and see later slots' pending requests: if slots 0 and 1 both ask for
    // "Cam" while no slot bears it, slot 0 sees slot 1's request and gets "Cam(1)", then slot 1
    // finds "Cam" free.
    for (int i = 0; i < kNameSlots; ++i) {
      const std::string& wanted = batch[static_cast<size_t>(i)];
      if (wanted.empty()) continue;
      // The name another slot bears: what this batch already gave it, else its pending entry,
      // else its current name. Comparing with already-resolved names keeps two slots that asked
      // for the same name from landing on the same numbered form.
      auto nameOf = [&](int j) -> const std::string& {
        if (done[static_cast<size_t>(j)]) return deviceTrackNames_[static_cast<size_t>(j)];
        if (!batch[static_cast<size_t>(j)].empty()) return batch[static_cast<size_t>(j)];
        return deviceTrackNames_[static_cast<size_t>(j)];
      };
      auto taken = [&](const std::string& candidate) {
        for (int j = 0; j < kNameSlots; ++j)
          if (j != i && nameOf(j) == candidate) return true;
        return false;
      };
      std::string candidate = wanted;
      // At most 64 numbered forms are tried; if "(64)" is still taken it is kept anyway.
      for (int k = 1; k <= 64 && taken(candidate); ++k) candidate = wanted + "(" + std::to_string(k) + ")";
      deviceTrackNames_[static_cast<size_t>(i)] = candidate;
      done[static_cast<size_t>(i)] = true;
      resolved.push_back({i, candidate});
    }
  }
  // Receivers and the pipe are used after the names lock is released.
  for (auto& r : resolved) {
    // The master's name goes to the "/global" receiver, which owns the master output.
    auto receiver = r.slot < kMasterSlot ? trackReceiver(r.slot + 1) : receiverFor("/global");
    // Without a SyphonNameReceiver for the slot, the reply is still sent over the pipe.
    if (auto* named = dynamic_cast<SyphonNameReceiver*>(receiver.get())) named->setSyphonStreamName(r.name);
    int number = r.slot == kMasterSlot ? -1 : r.slot + 1;
    sendMessageToPipe(reply::syphonName(r.name, number));
  }
}

// Only the current name is cleared; a pending request for the slot still applies in the next
// batch. Out-of-range slots are ignored.
void DataConnection::clearSyphonName(int32_t slot) {
  if (slot < 0 || slot >= kNameSlots) return;
  std::lock_guard lock(namesMutex_);
  deviceTrackNames_[static_cast<size_t>(slot)].clear();
}

// Device number N maps to name slot N-1.
void DataConnection::freeHandler(int32_t deviceNumber) { clearSyphonName(deviceNumber - 1); }

// Unlike handleNameMessage, the name is stored as given, without cleanSyphonName.
void DataConnection::requestSyphonName(int32_t slot, const std::string& name) {
  if (slot < 0 || slot >= kNameSlots) return;
  std::lock_guard lock(namesMutex_);
  deviceTrackNamesNew_[static_cast<size_t>(slot)] = name;
  scheduleNameBatchLocked();
}

void DataConnection::registerHandler(int32_t /*deviceNumber*/) {}

bool DataConnection::runOnHandlerQueue(std::function<void()> work) {
  // The queue keeps room beyond the pipe's bound on messages for work like this.
  return pipe_->handlerQueue().async(std::move(work));
}

std::string DataConnection::deviceTrackName(int slot) const {
  if (slot < 0 || slot >= kNameSlots) return {};
  std::lock_guard lock(namesMutex_);
  return deviceTrackNames_[static_cast<size_t>(slot)];
}

bool DataConnection::madeConnection() const {
  std::lock_guard lock(namesMutex_);
  return madeConnection_;
}

// ---- announcement ----

void DataConnection::broadcastLoadedMessage() {
  // Each call sends the loaded and version replies and schedules itself one second later; once
  // connectionMade has set the flag, the next call logs and stops the repetition.
  if (madeConnection()) {
    logLine("established connection");
    return;
  }
  sendMessageToPipe(reply::loaded());
  sendMessageToPipe(reply::version(generated::kVersionTag));
  mainLoop_.after(kAnnounceInterval, [this] { broadcastLoadedMessage(); });
}

}  // namespace tolvane
