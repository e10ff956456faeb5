/*
 * Keeps one effect chain built from "update_chain" messages and hands out per-frame snapshots of
 * it. Messages are dispatched by their third word. A changed chain message becomes handlers in
 * buildChain. installTried then sets the shader entries' trial state, installs the chain under
 * mutex_ with a new structure version, and asks the trials for verdicts and picture decoding.
 * Verdicts and decoded pictures return through the shared TrialLink and bump the version once an
 * entry has passed and has its pictures.
 */
#include "engine/effects/Effects.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "engine/effects/BuiltinEffects.h"
#include "engine/effects/IsfDeviceFactory.h"
#include "engine/effects/isf/FxISFDeviceHandler.h"
#include "engine/platform/Log.h"
#include "engine/protocol/Replies.h"

namespace tolvane {

namespace {

// A device name with this prefix is a shader effect; the rest of the name is a percent-encoded
// file path.
constexpr std::string_view kIsfPrefix = "ISF:";

}  // namespace

// Shared with every trial and decode callback, so a callback that outlives the registry still has
// a valid mutex and sees owner cleared by the destructor.
struct Effects::TrialLink {
  std::mutex mutex;
  Effects* owner = nullptr;  // nullptr once the registry has gone
};

Effects::Effects() : trialLink_(std::make_shared<TrialLink>()) { trialLink_->owner = this; }

Effects::~Effects() {
  // A verdict arriving from now on finds no registry; one being applied finishes first.
  std::lock_guard lock(trialLink_->mutex);
  trialLink_->owner = nullptr;
}

void Effects::setTrials(std::shared_ptr<EffectTrials> trials, int32_t device,
                        std::function<void(const std::string&)> sendReply) {
  trials_ = std::move(trials);
  trialDevice_ = device;
  sendReply_ = std::move(sendReply);
}

const std::map<std::string, int32_t, std::less<>>& Effects::sDeviceTypes() {
  static const auto* table = [] {
    auto* map = new std::map<std::string, int32_t, std::less<>>;
    for (const auto& t : builtinEffectTypes()) map->emplace(std::string(t.deviceName), t.type);
    return map;
  }();
  return *table;
}

void Effects::handleMessage(const Words& words, FxError& error) {
  // Messages shorter than three words carry no command and are dropped without touching error.
  if (words.size() < 3) return;
  using Command = void (Effects::*)(const Words&, FxError&);
  static constexpr std::array<std::pair<std::string_view, Command>, 3> kCommands{{
      {"update_parameter", &Effects::updateParameter},
      {"refresh", &Effects::refresh},
      {"update_chain", &Effects::updateChain},
  }};
  for (const auto& [name, command] : kCommands) {
    if (words[2] == name) {
      (this->*command)(words, error);
      return;
    }
  }
  error = FxError::kUnknownName;
  logLine(stringFormat("fx: unknown command \"%s\"", wordForLog(words[2]).c_str()));
}

void Effects::updateParameter(const Words& words, FxError& error) {
  if (words.size() < 5) {
    error = FxError::kTooFewWords;
    logLine(stringFormat("fx update_parameter: too short (%zu words)", words.size()));
    return;
  }
  auto handler = chain_.handlers.find(words[3]);
  if (handler == chain_.handlers.end()) {
    error = FxError::kNoSuchKey;
    logLine(stringFormat("fx update_parameter: no effect with key \"%s\" in the chain", wordForLog(words[3]).c_str()));
    return;
  }
  // A separate code lets error be written only when the handler refuses, so an error the caller
  // already holds survives a good update.
  FxError code = FxError::kNone;
  handler->second->updateParameter(words, code);
  if (code != FxError::kNone) {
    error = code;
    logLine(stringFormat("fx update_parameter: refused (error %d) for \"%s\" parameter \"%s\" (%zu words)",
                         static_cast<int32_t>(code),
                         wordForLog(words[3]).c_str(), wordForLog(words[4]).c_str(), words.size()));
  }
}

void Effects::refresh(const Words& /*words*/, FxError& error) {
  if (!previousUpdateMessages_) return;
  installTried(buildChain(*previousUpdateMessages_, error));
}

void Effects::updateChain(const Words& words, FxError& error) {
  // An identical chain message is ignored, so its handlers and their values stay as they are.
  if (!checkForChange(words)) return;
  installTried(buildChain(words, error));
}

bool Effects::checkForChange(const Words& words) {
  // The first message counts as a change only when it has a word after the command; it is stored
  // either way, so a later refresh rebuilds from it.
  bool changed;
  if (!previousUpdateMessages_)
    changed = words.size() >= 4;
  else
    changed = *previousUpdateMessages_ != words;  // word count first, then word by word
  // An unchanged message is already the last one: no copy of a long chain message.
  if (changed || !previousUpdateMessages_) previousUpdateMessages_ = words;
  return changed;
}

std::shared_ptr<DeviceHandler> Effects::createDevice(const std::string& name, FxError& error) {
  if (const BuiltinEffectType* type = findBuiltinEffect(name)) return std::make_shared<BuiltinEffectHandler>(*type);
  if (name.starts_with(kIsfPrefix)) {
    std::string path = percentDecodeStrictUtf8(std::string_view(name).substr(kIsfPrefix.size())).value_or("");
    int32_t status = 0;
    auto handler = makeIsfDeviceHandler(path, status);
    if (!handler) {
      error = FxError::kShaderLoadFailed;
      LogFormat("Fail to load a shader file, error %d", status);
    }
    return handler;
  }
  error = FxError::kUnknownDevice;
  return nullptr;
}

Effects::Chain Effects::buildChain(const Words& words, FxError& error) {
  Chain chain;
  size_t leftOut = 0;
  FxError lastCode = FxError::kNone;
  std::string firstUnknown;
  // Pairs (name, key) from word 3; a last word without a partner is ignored. Entries past
  // kMaxChainEntries are left out, so that no chain message holds "Handler Queue" for long.
  const size_t described = (words.size() - 3) / 2;
  const size_t end = 3 + 2 * std::min(described, kMaxChainEntries);
  for (size_t i = 3; i + 1 < end; i += 2) {
    FxError code = FxError::kNone;
    auto handler = createDevice(words[i], code);
    // A failed entry is skipped and the chain is built from the rest; error ends as the last
    // failure's code, and only the first unknown name is logged.
    if (!handler) {
      ++leftOut;
      lastCode = code;
      if (code == FxError::kUnknownDevice && firstUnknown.empty()) firstUnknown = wordForLog(words[i]);
      error = code;
      continue;
    }
    // A key given twice keeps the handler of its last pair and stands twice in the chain.
    chain.handlers[words[i + 1]] = std::move(handler);
    chain.keys.push_back(words[i + 1]);
  }
  chain.ordered.reserve(chain.keys.size());
  // ordered is filled after all pairs, so with a duplicated key both positions point at the
  // handler of the last pair.
  for (const auto& key : chain.keys) chain.ordered.push_back(chain.handlers.at(key));
  // One line for everything left out of this message.
  std::string over = described > kMaxChainEntries
                         ? stringFormat("; only the first %zu of %zu entries are used", kMaxChainEntries, described)
                         : std::string();
  if (leftOut > 0) {
    logLine(stringFormat("fx %s: left out %zu of %zu entries (last error %d%s%s%s)%s", words[2].c_str(), leftOut,
                         described, static_cast<int32_t>(lastCode), firstUnknown.empty() ? "" : ", unknown device \"", firstUnknown.c_str(),
                         firstUnknown.empty() ? "" : "\"", over.c_str()));
  } else if (!over.empty()) {
    logLine(stringFormat("fx %s: a chain of %zu entries%s", words[2].c_str(), described, over.c_str()));
  }
  return chain;
}

void Effects::install(Chain chain) {
  {
    std::lock_guard lock(mutex_);
    // The version is taken under the same lock as the swap, so a snapshot never pairs the new
    // chain with the old number, or the reverse.
    structureVersion_ = newEffectStructureVersion();
    std::swap(chain_, chain);
  }
  // The old handlers are released here, outside the lock.
}

void Effects::installTried(Chain chain) {
  // With no trials every shader entry is taken as it is, and its pictures are decoded here on this
  // queue before the chain goes in.
  if (!trials_) {
    for (const auto& handler : chain.ordered)
      if (auto isf = std::dynamic_pointer_cast<FxISFDeviceHandler>(handler)) isf->decodePictures();
    install(std::move(chain));
    return;
  }
  using reply::FxStatus;
  using Trial = FxISFDeviceHandler::Trial;
  struct Entry {
    std::string key;
    std::shared_ptr<FxISFDeviceHandler> handler;
    std::optional<EffectTrialVerdict> known;
  };
  // The shader entries in chain order, each handler once (a key given twice shares one). Their
  // state is settled before the chain is installed, so that no frame sees an untried entry.
  std::vector<Entry> entries;
  // Keyed by handler pointer, so a handler shared by a duplicated key is tried and reported once,
  // under its first key.
  std::set<const DeviceHandler*> seen;
  for (const auto& key : chain.keys) {
    auto handler = std::dynamic_pointer_cast<FxISFDeviceHandler>(chain.handlers.at(key));
    if (!handler || !seen.insert(handler.get()).second) continue;
    Entry entry{key, handler, trials_->knownVerdict(handler->filePath())};
    handler->setTrial(!entry.known ? Trial::kPending
                                   : entry.known->status == FxStatus::kOn ? Trial::kPassed : Trial::kRefused);
    entries.push_back(std::move(entry));
  }
  install(std::move(chain));
  auto send = [this](const std::string& text) {
    if (sendReply_) sendReply_(text);
  };
  // Trials are asked for once the entries are in the chain, where their verdicts look for them.
  for (auto& entry : entries) {
    if (entry.known) {
      send(reply::sourceFxStatus(trialDevice_, entry.key, entry.known->status, entry.known->costMs));
      continue;
    }
    send(reply::sourceFxStatus(trialDevice_, entry.key, FxStatus::kChecking, 0));
    std::weak_ptr<DeviceHandler> handler = entry.handler;
    // Under the link mutex the verdict is applied only while both the registry and the handler
    // still exist; applyVerdict then checks chain membership.
    auto done = [link = trialLink_, handler, key = entry.key](const EffectTrialVerdict& verdict) {
      std::lock_guard lock(link->mutex);
      auto alive = handler.lock();
      if (link->owner && alive) link->owner->applyVerdict(alive, key, verdict);
    };
    // A verdict known at once is applied here, since done is then dropped and never runs.
    if (auto verdict = trials_->request(entry.handler->filePath(), std::move(done)))
      applyVerdict(entry.handler, entry.key, *verdict);
  }
  // The images, off this queue.
  for (auto& entry : entries) {
    if (!entry.handler->picturesPending()) continue;
    std::weak_ptr<DeviceHandler> handler = entry.handler;
    // Decoding runs outside the link mutex, so a slow file does not block the destructor; only the
    // notification takes it.
    auto decode = [link = trialLink_, handler] {
      auto alive = handler.lock();
      if (!alive) return;  // the entry has gone
      static_cast<FxISFDeviceHandler&>(*alive).decodePictures();
      std::lock_guard lock(link->mutex);
      if (link->owner) link->owner->picturesDecoded(alive);
    };
    // When the queue refuses the work, the effect gives up its pictures and counts as decoded, so
    // it can still become ready without them.
    if (!trials_->prepare(std::move(decode))) {
      LogFormat("ISF images of %s: the queue of images to decode is full; the effect is drawn without them",
                entry.handler->filePath().c_str());
      entry.handler->leavePictures();
      picturesDecoded(entry.handler);
    }
  }
}

// Caller holds mutex_. Handler pointers are compared, so a rebuilt chain's new handlers never
// match old ones.
bool Effects::inChainLocked(const std::shared_ptr<DeviceHandler>& handler) const {
  return std::find(chain_.ordered.begin(), chain_.ordered.end(), handler) != chain_.ordered.end();
}

void Effects::picturesDecoded(const std::shared_ptr<DeviceHandler>& handler) {
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    auto* isf = dynamic_cast<FxISFDeviceHandler*>(handler.get());
    // Only a passed entry still in the chain bumps the version; a pending one is marked later by
    // applyVerdict.
    ready = isf && inChainLocked(handler) && isf->trial() == FxISFDeviceHandler::Trial::kPassed;
  }
  // Whichever of the verdict and the images comes last marks the chain.
  if (ready) markStructureChanged();
}

void Effects::applyVerdict(const std::shared_ptr<DeviceHandler>& handler, const std::string& key,
                           const EffectTrialVerdict& verdict) {
  auto* isf = dynamic_cast<FxISFDeviceHandler*>(handler.get());
  if (!isf) return;
  const bool on = verdict.status == reply::FxStatus::kOn;
  {
    std::lock_guard lock(mutex_);
    // An entry that a later chain message replaced: the verdict changes nothing.
    if (!inChainLocked(handler)) return;
    isf->setTrial(on ? FxISFDeviceHandler::Trial::kPassed : FxISFDeviceHandler::Trial::kRefused);
  }
  // Whichever of the verdict and the images comes last marks the chain.
  if (on && !isf->picturesPending()) markStructureChanged();
  if (sendReply_) sendReply_(reply::sourceFxStatus(trialDevice_, key, verdict.status, verdict.costMs));
}

void Effects::markStructureChanged() {
  std::lock_guard lock(mutex_);
  structureVersion_ = newEffectStructureVersion();
}

uint64_t Effects::structureVersion() {
  std::lock_guard lock(mutex_);
  return structureVersion_;
}

void Effects::reset() {
  // Each handler in the key map returns to its defaults; the chain, trial states and structure
  // version stay.
  for (const auto& [key, handler] : chain_.handlers) handler->resetParameters();
}

std::shared_ptr<DeviceHandler> Effects::handlerForKey(const std::string& key) const {
  auto it = chain_.handlers.find(key);
  return it == chain_.handlers.end() ? nullptr : it->second;
}

std::shared_ptr<EffectStack> Effects::allFxParametersForTime(uint64_t timeNs) {
  auto stack = std::make_shared<EffectStack>();
  // device() is read before the lock. The handlers' snapshots run under mutex_, so the lock order
  // is registry, then handler.
  stack->device = device();
  std::lock_guard lock(mutex_);
  stack->structureVersion = structureVersion_;
  stack->effects.reserve(chain_.ordered.size());
  for (size_t i = 0; i < chain_.ordered.size(); ++i) {
    const auto& handler = chain_.ordered[i];
    stack->effects.push_back(EffectInfo{handler->parametersForTime(timeNs), handler->getInitInfo(), chain_.keys[i]});
  }
  return stack;
}

}  // namespace tolvane
