#include "engine/hostlink/Pipe.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/platform/Log.h"
#include "engine/platform/Settings.h"
#include "engine/platform/ThreadPriority.h"
#include "engine/playback/StartTrace.h"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

// What one queued message holds in memory: its words and the queue's bookkeeping.
size_t messageCost(const Words& words) {
  size_t cost = 160 + sizeof(Words) + words.capacity() * sizeof(std::string);
  for (const auto& w : words)
    if (w.size() >= sizeof(std::string)) cost += w.capacity() + 1;
  return cost;
}

// The file name of a path, for log lines.
std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

UniqueFd openLogged(const std::string& path) {
  std::string why;
  UniqueFd fd = openPrivateFifo(path, why);
  if (!fd) LogFormat("pipe: refusing %s: it %s", path.c_str(), why.c_str());
  return fd;
}

}  // namespace

PipePaths PipePaths::inFolder(const std::string& folder) {
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return PipePaths{base + "/lum", base + "/lum2"};
}

PipePaths PipePaths::fromEnvironment() {
  if (const char* dir = std::getenv("TOLVANE_PIPE_DIR"); dir && *dir) return inFolder(dir);
  if (auto folder = Settings::shared().getString("pipeFolder"); folder && !folder->empty())
    return inFolder(*folder);
  return PipePaths{};
}

// ---- room in the reply pipe ----

size_t Pipe::ReplyRoom::freeBytes(const UniqueFd& fd) {
  size_t capacity = 0, queued = 0;
  if (!pipeFill(fd, capacity, queued)) return 0;
  capacityBytes_ = capacity;
  if (queued == 0) {
    reset();
  } else {
    // The reader takes bytes oldest first: drop the writes it has read completely.
    while (!writes_.empty() && pendingBytes_ - writes_.front() >= queued) {
      pendingBytes_ -= writes_.front();
      pendingPages_ -= writes_.front() / pipePageSize() + 1;
      writes_.pop_front();
    }
    // Bytes this engine did not write (or did not count): the room cannot be told.
    if (pendingBytes_ < queued) return 0;
  }
  const size_t pages = capacity / pipePageSize();
  return pendingPages_ >= pages ? 0 : (pages - pendingPages_) * pipePageSize();
}

void Pipe::ReplyRoom::wrote(size_t bytes) {
  writes_.push_back(bytes);
  pendingBytes_ += bytes;
  pendingPages_ += bytes / pipePageSize() + 1;
  // The bytes written after the oldest write fill the pipe on their own: it has been read.
  while (capacityBytes_ != 0 && writes_.size() > 1 && pendingBytes_ - writes_.front() >= capacityBytes_) {
    pendingBytes_ -= writes_.front();
    pendingPages_ -= writes_.front() / pipePageSize() + 1;
    writes_.pop_front();
  }
}

void Pipe::ReplyRoom::reset() {
  writes_.clear();
  pendingBytes_ = 0;
  pendingPages_ = 0;
}

// ---- set-up ----

Pipe::Pipe(PipeDelegate& delegate, PipePaths paths, Limits limits)
    : delegate_(delegate), paths_(std::move(paths)), limits_(limits) {
  // The devices wait for these threads: decoders busy on every core must not starve them.
  for (SerialQueue* queue : {&pipeReceiveQueue, &pipeHandlerQueue, &pipeSendQueue})
    queue->async([] { setCurrentThreadPriority(ThreadPriority::kHostLink); });
  // The lock comes first: a second engine must not open, and so drain, the first one's pipes.
  std::string why;
  lock_ = lockFileExclusive(paths_.lock(), why);
  if (!lock_) {
    if (why == "is held by another process")
      LogFormat("pipe: another engine already uses the pipes %s and %s (%s is locked)", paths_.in.c_str(),
                paths_.out.c_str(), paths_.lock().c_str());
    else
      LogFormat("pipe: refusing %s: it %s", paths_.lock().c_str(), why.c_str());
    return;
  }
  UniqueFd out = openLogged(paths_.out);
  fifoIn_ = openLogged(paths_.in);
  ok_ = out.valid() && fifoIn_.valid();
  if (out) {
    size_t capacity = 0, queued = 0;
    if (pipeFill(out, capacity, queued)) room_.setCapacity(capacity);
    fifoOut_ = std::make_shared<const UniqueFd>(std::move(out));
  }
}

Pipe::~Pipe() {
  logLine("dealloc");
  shouldCancel.store(true);
  stopping_.store(true);
  wake_.raise();
  {
    std::lock_guard lock(backlogMutex_);
  }
  backlogRoom_.notify_all();
  {
    std::lock_guard lock(sendMutex_);
  }
  sendRoom_.notify_all();
  pipeReceiveQueue.drain();  // the reader sees the flag and returns
  pipeSendQueue.drain();
  pipeHandlerQueue.drain();
}

// ---- replies ----

void Pipe::send(std::string text) {
  text.push_back('\0');
  std::unique_lock lock(sendMutex_);
  if (!fifoOut_) return;
  // Nothing waits before this reply: write it now when the pipe takes it whole.
  if (sendCount_ == 0 && tryWriteNowLocked(text)) return;
  const size_t size = text.size();
  bool room = sendRoom_.wait_for(lock, limits_.sendRoomWait, [&] {
    return stopping_.load() || (sendCount_ < limits_.sendMessages && sendBytes_ + size <= limits_.sendBytes);
  });
  if (!room || stopping_.load()) {
    lock.unlock();
    LogFormat("pipe: send queue full, reply of %zu bytes dropped", size);
    return;
  }
  ++sendCount_;
  sendBytes_ += size;
  // Queued under the lock, so replies queue in the order of their send() calls.
  if (!pipeSendQueue.async([this, text = std::move(text)] { writeQueued(text); })) {
    --sendCount_;
    sendBytes_ -= size;
  }
}

bool Pipe::tryWriteNowLocked(const std::string& text) {
  const UniqueFd& fd = *fifoOut_;
  if (text.size() <= pipeAtomicSize()) {
    // A write of up to the atomic size goes in whole or not at all.
    IoResult r = writeSome(fd, text.data(), text.size());
    if (r.bytes == text.size()) {
      room_.wrote(r.bytes);
      return true;
    }
    return false;
  }
  if (room_.freeBytes(fd) < text.size()) return false;
  return writeAll(fd, text);
}

bool Pipe::writeAll(const UniqueFd& fd, const std::string& text) {
  // Called only with room for all of it; should the pipe still take less, finish the reply
  // rather than leave half of it in the pipe.
  size_t written = 0;
  auto giveUp = Clock::now() + std::chrono::seconds(5);
  while (written < text.size()) {
    IoResult r = writeSome(fd, text.data() + written, text.size() - written);
    if (r.bytes > 0) {
      room_.wrote(r.bytes);
      written += r.bytes;
      continue;
    }
    if (r.error != 0 && written == 0) {
      LogFormat("pipe: reply of %zu bytes dropped: %s", text.size(), errorText(r.error).c_str());
      return true;
    }
    if (r.error != 0 || Clock::now() > giveUp) {
      LogFormat("pipe: reply cut after %zu of %zu bytes", written, text.size());
      return true;
    }
    waitForFd(fd, true, nullptr, std::chrono::milliseconds(10));
  }
  return true;
}

void Pipe::writeQueued(const std::string& text) {
  const bool atomic = text.size() <= pipeAtomicSize();
  std::unique_lock lock(sendMutex_);
  // A reader that took nothing since the last reply ran out of time gets no more waiting.
  size_t capacity = 0, queued = 0;
  if (peerStalled_ && fifoOut_ && pipeFill(*fifoOut_, capacity, queued) && queued < queuedAtStall_)
    peerStalled_ = false;
  const auto deadline = Clock::now() + (peerStalled_ ? std::chrono::milliseconds(0) : limits_.replyWait);
  bool done = false;
  for (;;) {
    if (!fifoOut_) break;
    std::shared_ptr<const UniqueFd> fd = fifoOut_;
    if (atomic) {
      IoResult r = writeSome(*fd, text.data(), text.size());
      if (r.bytes == text.size()) {
        room_.wrote(r.bytes);
        done = true;
        break;
      }
      if (r.error != 0) {
        lock.unlock();
        LogFormat("pipe: reply of %zu bytes dropped: %s", text.size(), errorText(r.error).c_str());
        lock.lock();
        done = true;
        break;
      }
    } else if (room_.freeBytes(*fd) >= text.size()) {
      done = writeAll(*fd, text);
      break;
    }
    auto now = Clock::now();
    if (now >= deadline || stopping_.load()) break;
    lock.unlock();
    if (atomic) {
      // A free page is room enough for a reply of up to the atomic size.
      waitForFd(*fd, true, nullptr, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    } else {
      // A free page tells nothing about the room a long reply needs: look again soon.
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(1)));
    }
    lock.lock();
  }
  if (!done && fifoOut_) {
    peerStalled_ = true;
    queuedAtStall_ = pipeFill(*fifoOut_, capacity, queued) ? queued : 0;
  }
  --sendCount_;
  sendBytes_ -= text.size();
  lock.unlock();
  sendRoom_.notify_all();
  if (!done) {
    if (atomic)
      LogFormat("pipe: reply of %zu bytes dropped: the devices do not read %s", text.size(), baseName(paths_.out).c_str());
    else
      LogFormat("pipe: no room for a reply of %zu bytes, dropped", text.size());
  }
}

void Pipe::flushReplies() {
  pipeSendQueue.drain();
}

size_t Pipe::trackedReplyWrites() {
  std::lock_guard lock(sendMutex_);
  return room_.trackedWrites();
}

// ---- reading ----

void Pipe::receive() {
  bool expected = false;
  if (!readerRunning_.compare_exchange_strong(expected, true)) return;
  if (init && ok_) {
    // Whatever waited in the pipe before now is stale: it is thrown away here, before receive()
    // returns, so that a device's answer to anything said after it (the announcement) is kept.
    while (readSome(fifoIn_, readbuf2.data(), MAX_BUF).bytes > 0) {
    }
    init = false;
    reading_.store(true, std::memory_order_release);
  }
  pipeReceiveQueue.async([this] { readerLoop(); });
}

void Pipe::readerLoop() {
  if (!ok_) {
    logLine("stopped listening to pipe");
    return;
  }
  nextCheck_ = Clock::now() + kPipeCheckInterval;
  for (;;) {
    if (shouldCancel.exchange(false)) {
      logLine("stopped listening to pipe");
      return;
    }
    if (Clock::now() >= nextCheck_) {
      checkPipes();
      nextCheck_ = Clock::now() + kPipeCheckInterval;
    }
    IoResult r = readSome(fifoIn_, readbuf.data(), MAX_BUF);
    if (r.bytes > 0) {
      if (r.bytes == MAX_BUF) logLine("pipe: error, read size equal to MAX_BUF");
      processBytes(readbuf.data(), r.bytes);
      continue;
    }
    if (r.error != 0) {
      LogFormat("pipe: read failed: %s", errorText(r.error).c_str());
      logLine("stopped listening to pipe");
      return;
    }
    // Sleep until data, shutdown or the next look at the pipes.
    waitForFd(fifoIn_, false, &wake_, kPipeCheckInterval);
  }
}

void Pipe::checkPipes() {
  bool inGone = !pathStillNames(paths_.in, fifoIn_);
  bool outGone;
  {
    std::lock_guard lock(sendMutex_);
    outGone = !fifoOut_ || !pathStillNames(paths_.out, *fifoOut_);
  }
  bool lockGone = !pathStillNames(paths_.lock(), lock_);
  if (!inGone && !outGone && !lockGone) return;

  // Something (a cleaner of the temporary folder) removed them: make them again, with the same
  // checks as at start.
  std::string why;
  std::string problems;
  if (lockGone) {
    UniqueFd lock = lockFileExclusive(paths_.lock(), why);
    if (lock)
      lock_ = std::move(lock);
    else
      problems += " " + paths_.lock() + " " + why + ";";
  }
  if (outGone) {
    UniqueFd out = openPrivateFifo(paths_.out, why);
    if (out) {
      size_t capacity = 0, queued = 0;
      const bool known = pipeFill(out, capacity, queued);
      std::lock_guard lock(sendMutex_);
      fifoOut_ = std::make_shared<const UniqueFd>(std::move(out));
      room_.reset();
      room_.setCapacity(known ? capacity : 0);
      peerStalled_ = false;
    } else {
      problems += " " + paths_.out + " " + why + ";";
    }
  }
  if (inGone) {
    UniqueFd in = openPrivateFifo(paths_.in, why);
    if (in) {
      // Take what a device wrote into the removed pipe before it went, then switch; a message
      // cut by the switch cannot be completed and is left out.
      IoResult r;
      while ((r = readSome(fifoIn_, readbuf.data(), MAX_BUF)).bytes > 0) processBytes(readbuf.data(), r.bytes);
      hasGarbage = false;
      skippingOversized_ = false;
      fifoIn_ = std::move(in);
    } else {
      problems += " " + paths_.in + " " + why + ";";
    }
  }
  if (problems.empty()) {
    recreateFailed_ = false;
    std::string which = inGone && outGone ? baseName(paths_.in) + " and " + baseName(paths_.out)
                                          : baseName(inGone ? paths_.in : outGone ? paths_.out : paths_.lock());
    LogFormat("pipe: %s removed while running, created again in %s", which.c_str(),
              paths_.in.substr(0, paths_.in.rfind('/')).c_str());
  } else if (!recreateFailed_) {
    recreateFailed_ = true;
    problems.pop_back();
    LogFormat("pipe: pipes removed while running and not created again:%s", problems.c_str());
  }
}

void Pipe::processBytes(const char* bytes, size_t count) {
  while (count > 0) {
    size_t chunk = count < MAX_BUF ? count : MAX_BUF;
    size_t used = 0;
    if (skippingOversized_) {
      // Resynchronise: drop everything up to and including the next NUL.
      const void* nul = std::memchr(bytes, '\0', chunk);
      if (!nul) {
        bytes += chunk;
        count -= chunk;
        continue;
      }
      used = static_cast<size_t>(static_cast<const char*>(nul) - bytes) + 1;
      skippingOversized_ = false;
      bytes += used;
      count -= used;
      continue;
    }
    size_t n = 0;
    if (hasGarbage) {
      std::memcpy(readbuf2.data(), garbageBuf.data(), static_cast<size_t>(garbageLength));
      n = static_cast<size_t>(garbageLength);
      hasGarbage = false;
      logLine("pipe: fixing the garbage");
    }
    std::memcpy(readbuf2.data() + n, bytes, chunk);
    n += chunk;
    bytes += chunk;
    count -= chunk;

    size_t s = 0;
    while (s < n) {
      const void* nul = std::memchr(readbuf2.data() + s, '\0', n - s);
      if (!nul) break;
      size_t p = static_cast<size_t>(static_cast<const char*>(nul) - readbuf2.data());
      deliver(readbuf2.data() + s, p - s);
      s = p + 1;
    }
    if (s < n) {
      size_t rest = n - s;
      if (rest > MAX_BUF) {
        LogFormat("pipe: message longer than %zu bytes dropped", MAX_BUF);
        skippingOversized_ = true;
      } else {
        std::memcpy(garbageBuf.data(), readbuf2.data() + s, rest);
        garbageLength = static_cast<int64_t>(rest);
        hasGarbage = true;
        LogFormat("pipe: error, found %ld extra characters (garbage, incomplete message)", static_cast<long>(rest));
      }
    }
  }
}

void Pipe::deliver(const char* bytes, size_t count) {
  auto words = splitWords(std::string_view(bytes, count));
  if (!words) return;  // not UTF-8: dropped
  if (words->size() > 1 && (*words)[1] == "playing_slot_info") starttrace::notePipeRead((*words)[0]);
  // The queue is idle: this thread does the queue's work, without a hand-over.
  if (pipeHandlerQueue.runHereIfIdle([&] { delegate_.takeMessageFromPipe(*words); })) return;

  const size_t cost = messageCost(*words);
  {
    std::unique_lock lock(backlogMutex_);
    // Full: stop here, and so stop reading, until the delegate has caught up.
    backlogRoom_.wait(lock, [&] {
      return stopping_.load() || backlogCount_ == 0 ||
             (backlogCount_ < limits_.handlerMessages && backlogBytes_ + cost <= limits_.handlerBytes);
    });
    if (stopping_.load()) return;
    ++backlogCount_;
    backlogBytes_ += cost;
  }
  auto shared = std::make_shared<const Words>(std::move(*words));
  if (!pipeHandlerQueue.async([this, shared, cost] {
        delegate_.takeMessageFromPipe(*shared);
        releaseBacklog(cost);
      })) {
    releaseBacklog(cost);
    LogFormat("pipe: handler queue stopped, message for %s dropped", (*shared)[0].c_str());
  }
}

void Pipe::releaseBacklog(size_t cost) {
  {
    std::lock_guard lock(backlogMutex_);
    --backlogCount_;
    backlogBytes_ -= cost;
  }
  backlogRoom_.notify_one();
}

}  // namespace tolvane
