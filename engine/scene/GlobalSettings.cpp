/*
 * Each "/global" message is routed by its second word to one handler, and a handler that changes
 * settings goes through update(), which edits a copy of the published record and swaps it in only
 * when the edit reports a change. Router calls are made after update() returns, so none runs under
 * the lock. updateForTime() reads the current record once, feeds the crossfade target and
 * smoothing to the smoother, copies the values into a new GlobalState, and turns the record's
 * counters into one-frame flags by comparing them with the counts it saw in the previous frame.
 */
#include "engine/scene/GlobalSettings.h"

#include <array>
#include <string_view>
#include <utility>

#include "engine/platform/Log.h"
#include "engine/protocol/FieldValues.h"
#include "engine/protocol/Replies.h"

namespace tolvane {

// Starting from a default record means settings() never hands out a null pointer, even before the
// first message.
GlobalSettings::GlobalSettings(GlobalRouter& router)
    : router_(router), settings_(std::make_shared<const Settings>()) {}

std::shared_ptr<const GlobalSettings::Settings> GlobalSettings::settings() const {
  // Only the pointer copy is locked; a published record is never changed, so the caller reads it
  // after the lock is gone.
  std::lock_guard lock(settingsMutex_);
  return settings_;
}

template <typename Change>
void GlobalSettings::update(Change&& change) {
  std::lock_guard lock(settingsMutex_);
  // The mutex is held while change runs, so change must not call settings() or update():
  // std::mutex is not recursive. When change returns false the copy is dropped and readers keep
  // the old pointer.
  auto next = std::make_shared<Settings>(*settings_);
  if (change(*next)) settings_ = std::move(next);
}

// ---- messages ----

void GlobalSettings::handleMessageFromPipe(const Words& words) {
  // words[1] is the key, so a message of fewer than two words has nothing to look up.
  if (words.size() < 2) return;
  using Key = void (GlobalSettings::*)(const Words&);
  // The "/global" keys; a key not in the table is ignored without a log.
  static constexpr std::array<std::pair<std::string_view, Key>, 7> kKeys{{
      {"tOutput", &GlobalSettings::handleOutput},
      {"fx", &GlobalSettings::handleFx},
      {"loaded", &GlobalSettings::handleLoaded},
      {"checkconnection", &GlobalSettings::handleCheckConnection},
      {"render", &GlobalSettings::handleRender},
      {"live_set", &GlobalSettings::handleLiveSet},
      {"syphon", &GlobalSettings::handleSyphon},
  }};
  for (const auto& [key, handle] : kKeys) {
    if (words[1] == key) {
      (this->*handle)(words);
      return;
    }
  }
}

void GlobalSettings::handleOutput(const Words& words) {
  // "tOutput preview" is only acted on with exactly four words, and other word counts are dropped
  // rather than forwarded to the output controller.
  if (words.size() >= 3 && words[2] == "preview") {
    if (words.size() == 4) handlePreview(words);
    return;
  }
  if (words.size() < 3) return;
  router_.sendToOutputController(words);
}

void GlobalSettings::handleFx(const Words& words) {
  FxError error = FxError::kNone;
  effects_.handleMessage(words, error);
}

void GlobalSettings::handleLoaded(const Words& /*words*/) { router_.connectionMade(); }

void GlobalSettings::handleCheckConnection(const Words& /*words*/) { router_.sendMessageToPipe(reply::loaded()); }

void GlobalSettings::handleRender(const Words& words) {
  // Only the word counts that some entry uses get past this check; the table then asks for the
  // exact count of each name.
  if (words.size() != 4 && words.size() != 6) return;
  struct RenderSetting {
    std::string_view name;
    size_t wordCount;
    Setting apply;
  };
  // The "render" settings: name, the message's word count, and what the value words set, each
  // number read into its range (FieldValues.h): the crossfader -1..1, the fade -1000..1000, the
  // levels (luma, feedback amount and fade, colour channels) 0..1. The crossfader's smoothing is
  // any finite value (the smoother limits its factor).
  using fieldrange::kLevel;
  static constexpr std::array<RenderSetting, 10> kSettings{{
      {"fademode", 4, [](Settings& s, const Words& w) { s.fademode = fadeModeFromCode(readInt(w[3])); }},
      {"crossfade", 4,
       [](Settings& s, const Words& w) { s.crossfadeTarget = readDoubleIn(w[3], fieldrange::kCrossfader); }},
      {"crossfadesmooth", 4, [](Settings& s, const Words& w) { s.crossfadeSmoothing = readDouble(w[3]); }},
      {"luma", 4, [](Settings& s, const Words& w) { s.luma = readDoubleIn(w[3], kLevel); }},
      {"fade", 4, [](Settings& s, const Words& w) { s.fade = readDoubleIn(w[3], fieldrange::kFade); }},
      {"beatalternate", 4, [](Settings& s, const Words& w) { s.beatAnimate = readFlag(w[3]); }},
      {"fbmode", 4, [](Settings& s, const Words& w) { s.feedbackMode = feedbackModeFromCode(readInt(w[3])); }},
      {"fbamount", 4, [](Settings& s, const Words& w) { s.feedbackAmount = readDoubleIn(w[3], kLevel); }},
      {"fbfade", 4, [](Settings& s, const Words& w) { s.feedbackFade = readDoubleIn(w[3], kLevel); }},
      {"color", 6,
       [](Settings& s, const Words& w) {
         // Alpha is always 1; each of the three channels is limited to 0..1 on its own.
         s.chromaRGB = {static_cast<float>(readDoubleIn(w[3], kLevel)), static_cast<float>(readDoubleIn(w[4], kLevel)),
                        static_cast<float>(readDoubleIn(w[5], kLevel)), 1.0f};
       }},
  }};
  for (const auto& setting : kSettings) {
    if (words[2] == setting.name) {
      // A known name with the wrong count returns at once, without trying other entries. For
      // example, "color" with four words changes nothing.
      if (words.size() == setting.wordCount) {
        // The edit always reports a change, so every accepted render message publishes a new
        // record, even when the value is the same.
        update([&](Settings& s) {
          setting.apply(s, words);
          return true;
        });
      }
      return;
    }
  }
}

void GlobalSettings::handleLiveSet(const Words& words) {
  if (words.size() < 4) {
    LogFormat("dataconnection: (unused) message about live set %s", joinWords(words, 0, words.size()).c_str());
    return;
  }
  // A beat is counted only when it differs from the stored one. With the default 1, the sequence
  // 1, 3, 3, 4 counts two new beats.
  if (words[2] == "beat") {
    const int32_t beat = readInt(words[3]);
    update([&](Settings& s) {
      if (beat == s.beat) return false;
      s.beat = beat;
      ++s.beatCount;
      return true;
    });
  }
  // Every live_set message of four or more words reaches the tracks, whether or not it is a beat.
  router_.sendToAllTracks(words);
}

void GlobalSettings::handleSyphon(const Words& words) {
  if (words.size() < 3) return;
  const std::string& what = words[2];
  if (what == "removed") {
    // The removal counter, not the empty name, is what lets the next frame report syphonDeleted.
    update([](Settings& s) {
      s.syphonName.clear();
      ++s.syphonRemovedCount;
      return true;
    });
    router_.clearSyphonName(kMasterNameSlot);
    router_.sendMessageToPipe(reply::outputPreviewRetry());
  } else if (what == "state" && words.size() == 4) {
    const bool on = readFlag(words[3]);
    bool changed = false;
    update([&](Settings& s) {
      // changed is set under the lock and read after it, so the log appears only on a real on/off
      // change.
      changed = on != s.syphonOn;
      s.syphonOn = on;
      return changed;
    });
    if (changed) LogFormat("syphon turned %s for master", on ? "on" : "off");
  } else if (what == "flipped" && words.size() == 4) {
    const bool flipped = readFlag(words[3]);
    update([&](Settings& s) {
      s.syphonFlipped = flipped;
      return true;
    });
  }
}

void GlobalSettings::handlePreview(const Words& words) {
  // handleOutput calls this only with exactly four words, so words[3] exists.
  const bool on = readFlag(words[3]);
  bool changed = false;
  bool askForName = false;
  bool removed = false;
  std::string existingName;
  update([&](Settings& s) {
    // If the state is unchanged, nothing is published, the router is not called and no log is
    // written.
    if (on == s.previewEnabled) return false;
    changed = true;
    s.previewEnabled = on;
    if (on) {
      if (s.syphonName.empty())
        askForName = true;
      else
        existingName = s.syphonName;
    } else if (!s.syphonOn) {
      s.syphonName.clear();
      ++s.syphonRemovedCount;
      removed = true;
    }
    return true;
  });
  if (!changed) return;
  if (askForName) router_.requestSyphonName(kMasterNameSlot, "Preview");
  if (removed) router_.clearSyphonName(kMasterNameSlot);
  logLine(on ? "preview was not enabled, but will be now" : "preview was enabled, but will not be now");
  // Switching on with a known name sends it again. Without one, a name is requested instead, and
  // setSyphonStreamName sends it once the name arrives.
  if (!existingName.empty()) router_.sendMessageToPipe(reply::outputPreview(existingName));
}

void GlobalSettings::setSyphonStreamName(const std::string& name) {
  bool changed = false;
  update([&](Settings& s) {
    // The same name again publishes nothing and sends no reply.
    if (name == s.syphonName) return false;
    s.syphonName = name;
    ++s.syphonNameCount;
    changed = true;
    return true;
  });
  if (changed) router_.sendMessageToPipe(reply::outputPreview(name));
}

// ---- per frame ----

std::shared_ptr<const GlobalState> GlobalSettings::updateForTime(uint64_t frameTimeNs) {
  // Frame times and message tags share one clock here, so no conversion is needed.
  std::shared_ptr<EffectStack> effects = effects_.allFxParametersForTime(frameTimeNs);
  const std::shared_ptr<const Settings> s = settings();
  crossfadeSmoother_.setValue(s->crossfadeTarget);
  crossfadeSmoother_.setSmoothing(s->crossfadeSmoothing);

  auto frame = std::make_shared<GlobalState>();
  frame->fademode = s->fademode;
  // The nanosecond frame time is passed to the smoother as a double.
  frame->crossfadeValue = crossfadeSmoother_.updateForTime(static_cast<double>(frameTimeNs));
  frame->fade = s->fade;
  frame->luma = s->luma;
  frame->chromaRGB = s->chromaRGB;
  frame->beat = s->beat;
  // The record starts at 1 and this count starts at 0, so the first frame reports a new beat. Two
  // beats between frames give one flagged frame showing the later beat.
  frame->beatChanged = s->beatCount != framesBeatCount_;
  framesBeatCount_ = s->beatCount;
  frame->beatAnimate = s->beatAnimate;
  frame->feedbackMode = s->feedbackMode;
  frame->feedbackAmount = s->feedbackAmount;
  frame->feedbackFade = s->feedbackFade;

  const bool nameChanged = s->syphonNameCount != framesSyphonNameCount_;
  framesSyphonNameCount_ = s->syphonNameCount;
  const bool removed = s->syphonRemovedCount != framesSyphonRemovedCount_;
  framesSyphonRemovedCount_ = s->syphonRemovedCount;
  frame->syphonFlipped = s->syphonFlipped;
  if (removed) {
    // The frame that drops the master output starts none; a name given since comes next frame.
    frame->syphonDeleted = true;
  } else if (!s->syphonName.empty()) {
    // The output is on while either the devices' switch or the preview is on, but only once a name
    // exists.
    frame->syphonOutput = s->syphonOn || s->previewEnabled;
    frame->syphonName = s->syphonName;
    frame->syphonNameChanged = nameChanged;
  }
  frame->effectsStack = std::move(effects);
  return frame;
}

}  // namespace tolvane
