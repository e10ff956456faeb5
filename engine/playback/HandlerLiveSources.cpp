// The track handler's live-source slot: the camera (mode 2), the frame-sharing input (mode 3)
// and the ISF-source picture (mode 4), the replies their sources report, and the list of
// frame-sharing servers. Handler Queue, except the delegate reports (any thread).

#include <array>
#include <filesystem>
#include <functional>
#include <utility>

#include "engine/platform/Log.h"
#include "engine/platform/PrivateFiles.h"
#include "engine/playback/Handler.h"
#include "engine/playback/HandlerText.h"
#include "engine/playback/SolidPng.h"
#include "engine/protocol/Replies.h"

namespace tolvane {

using namespace handlertext;

namespace {
// The ISF-source picture: opaque mid-grey (0.5 of 255, rounded).
constexpr std::array<uint8_t, 4> kISFGrey = {128, 128, 128, 255};
}  // namespace

// Swaps the held source out under slotsMutex_ and lets it go outside the lock, then asks the Scene
// for a source at the address. It keeps the new one only when it is of the requested kind and has
// that kind's control. It returns null when there is no Scene or no such source; in that case
// `held` stays empty, so the old source is released either way.
std::shared_ptr<ClipSource> Handler::replaceLiveSource(std::shared_ptr<ClipSource>& held, const std::string& address,
                                                       TextureSourceSubType kind,
                                                       const std::function<void(ClipSource&)>& letGo) {
  auto s = scene();
  std::shared_ptr<ClipSource> old;
  {
    std::lock_guard lock(slotsMutex_);
    // Taking the pointer out under the lock means a reader of the slot sees either the old source
    // or null, never a source already being let go.
    old = std::exchange(held, nullptr);
  }
  if (old) {
    // The caller's letGo detaches the delegate (and for a camera cleans up) before the Scene drops
    // the source, so no report reaches this handler from a removed source.
    letGo(*old);
    if (s) s->removeTextureSourceByRef(old);
    // The next frame reports the change of activity.
    updateSettings([kind](TrackSettings& t) {
      // Bumping the counter makes the next frame's takeChanges set wasActive_ to the opposite of
      // the enabled flag. With the input enabled and a new source present, that frame reports
      // activeChanged even though the track was already on.
      ++(kind == TextureSourceSubType::kCaptureDevice ? t.changes.captureReplaced : t.changes.sharingInputReplaced);
    });
  }
  // Without a Scene nothing can be made, and the function falls through to return null.
  std::shared_ptr<ClipSource> source = s ? s->addTextureSourceWithURL(address, MediaTime::zero()) : nullptr;
  if (source && source->subType() == kind &&
      (kind == TextureSourceSubType::kCaptureDevice ? source->captureControl() != nullptr
                                                    : source->syphonInputControl() != nullptr)) {
    std::lock_guard lock(slotsMutex_);
    held = source;
    return source;
  }
  // No source of the kind for the address (none exists yet, or the device is missing): what the
  // Scene made instead is given back.
  if (source && s) s->removeTextureSourceByRef(source);
  return nullptr;
}

// ---- camera (mode 2) ----

void Handler::setCaptureAddress(const std::string& address) {
  // Only camera addresses are taken here; anything else is logged and leaves the current device in
  // place.
  if (!address.starts_with("CAMERA:///")) {
    LogFormat("%s: captureInfo %s is not a camera address, ignored", name().c_str(), address.c_str());
    return;
  }
  {
    std::lock_guard lock(namesMutex_);
    // The same address again is a no-op, so a repeated message does not tear down a running
    // camera.
    if (address == captureInfo_) return;
    captureInfo_ = address;
  }
  auto source = replaceLiveSource(captureDevice_, address, TextureSourceSubType::kCaptureDevice,
                                  [](ClipSource& old) {
                                    if (auto* control = old.captureControl()) {
                                      control->setDelegate(nullptr);
                                      control->cleanup();
                                    }
                                  });
  // The stored address stays set even though no device was found, so the same address sent again
  // is ignored until a different one arrives.
  if (!source) {
    statusMessage("Could not find selected device", 0);
    return;
  }
  CaptureSourceControl* control = source->captureControl();
  // The delegate is set before the control is given the track name and preview flags, so replies
  // caused by those calls reach this handler.
  control->setDelegate(this);
  control->updateDelegate();
  control->setTrackName(trackName());
  // The preview flags were stored by onCaptureFloating and onCapturePreview, so a newly chosen
  // camera starts with the window settings the user already picked.
  control->setWindowFloating(capturePreviewFloat_);
  control->showPreviewWindow(capturePreviewEnable_);
}

void Handler::setCaptureSize(int32_t width, int32_t height) {
  // Zero is allowed per side here, unlike textureResolution, which needs at least 1.
  if (width < 0 || height < 0 || width > kMaxPictureSide || height > kMaxPictureSide) {
    LogFormat("%s: captureDims %d x %d out of range (0 to %ld per side), ignored", name().c_str(), width, height,
              static_cast<long>(kMaxPictureSide));
    return;
  }
  // Without a camera the requested size is dropped; it is not stored for a later device.
  if (auto c = captureSource()) c->captureControl()->requestResolution(width, height);
}

void Handler::setTrackName(const std::string& name) {
  {
    std::lock_guard lock(namesMutex_);
    trackName_ = name;
  }
  if (auto c = captureSource()) c->captureControl()->setTrackName(name);
}

// Status, dims, device list and record status are delegate reports that may come from any thread;
// each becomes one reply carrying this track's device number.
void Handler::statusMessage(const std::string& text, int32_t status) {
  sendMessageToPipe(reply::sourceCaptureStatus(deviceNumber(), status, text));
}

void Handler::actualDims(int32_t width, int32_t height) {
  sendMessageToPipe(reply::sourceCaptureDims(deviceNumber(), width, height));
}

void Handler::deviceList(const std::vector<std::string>& devices) {
  // One reply per device name, in the order the control reported them.
  for (const auto& entry : devices)
    sendMessageToPipe(reply::sourceCaptureDevices(deviceNumber(), entry));
}

void Handler::recordStatus(int32_t status, const std::string& message) {
  sendMessageToPipe(reply::sourceCaptureRecordStatus(deviceNumber(), status, message));
}

// ---- frame-sharing input (mode 3) ----

void Handler::setSharingInputAddress(const std::string& address) {
  if (!address.starts_with("SYPHON:///")) {
    LogFormat("%s: syphonInfo %s is not a sharing address, ignored", name().c_str(), address.c_str());
    return;
  }
  {
    std::lock_guard lock(namesMutex_);
    if (address == syphonInInfo_) return;
    syphonInInfo_ = address;
  }
  auto source = replaceLiveSource(syphonInput_, address, TextureSourceSubType::kSyphonInput,
                                  [](ClipSource& old) {
                                    if (auto* control = old.syphonInputControl()) control->setDelegate(nullptr);
                                  });
  // A failed lookup still refreshes the list, so the device stops showing a server this track no
  // longer uses.
  if (!source) {
    // The device still gets the server list, which then names no server in use.
    communicateSyphonServers();
    return;
  }
  source->syphonInputControl()->setDelegate(this);
  source->syphonInputControl()->updateDelegate();
}

// Builds the list of frame-sharing servers and its selected index from a snapshot taken under
// namesMutex_. The list is sent as start, the entries, end, then select. With no entries it sends
// a single "none" entry and selects index 0.
void Handler::communicateSyphonServers() {
  std::shared_ptr<SyphonDirectory> directory;
  bool connected;
  std::optional<std::string> chosenId, chosenApp, chosenName;
  {
    std::lock_guard lock(namesMutex_);
    directory = syphonDirectory_;
    connected = syphonInConnected_;
    chosenId = syphonInId_;
    chosenApp = syphonInAppName_;
    chosenName = syphonInName_;
  }
  // The directory is read outside the lock: it may take a while to answer.
  std::vector<SyphonServerDescription> servers;
  if (directory) servers = directory->servers();
  const int32_t device = deviceNumber();
  std::vector<std::string> entries;
  std::vector<std::string> ids;
  // A chosen server that is not connected is listed first, marked unavailable, unless its app is
  // recorded as "none".
  if (!connected && chosenName && chosenApp.value_or("") != "none") {
    entries.push_back(reply::sourceSyphonServersEntry(device, chosenApp.value_or(""), *chosenName + " (not available)",
                                                      chosenId.value_or(""), false));
    // The empty id keeps ids aligned with entries and can never match, so the unavailable entry is
    // not chosen by id.
    ids.emplace_back();
  }
  for (const auto& server : servers) {
    entries.push_back(reply::sourceSyphonServersEntry(device, server.appName, server.name, server.uuid, true));
    ids.push_back(server.uuid);
  }
  if (entries.empty()) entries.push_back(reply::sourceSyphonServersNone(device));
  size_t selected = 0;
  // The index is only searched for while connected. Example: connected to the second of three
  // announced servers gives selected 1; if not connected, or the id is not found, it stays 0.
  if (connected && chosenId) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!ids[i].empty() && ids[i] == *chosenId) {
        selected = i;
        break;
      }
    }
  }
  sendMessageToPipe(reply::sourceSyphonServersStart(device));
  for (const auto& entry : entries) sendMessageToPipe(entry);
  sendMessageToPipe(reply::sourceSyphonServersEnd(device));
  sendMessageToPipe(reply::sourceSyphonServersSelect(device, selected));
}

// Only an update about this client's own server changes the recorded choice; every update resends
// the list.
void Handler::serverUpdated(const SyphonServerDescription& server, bool thisClient) {
  if (thisClient) {
    std::lock_guard lock(namesMutex_);
    syphonInConnected_ = true;
    syphonInName_ = server.name;
    syphonInAppName_ = server.appName;
    syphonInId_ = server.uuid;
  }
  communicateSyphonServers();
}

// The connection status report carries nothing this handler keeps.
void Handler::connectionStatus(bool) {}

void Handler::serverRetired(const SyphonServerDescription&, bool thisClient) {
  if (thisClient) {
    std::lock_guard lock(namesMutex_);
    syphonInConnected_ = false;
  }
  communicateSyphonServers();
}

// An announcement is handled exactly like an update.
void Handler::serverAnnounced(const SyphonServerDescription& server, bool thisClient) {
  serverUpdated(server, thisClient);
}

void Handler::syphonInfo(const std::string& name, const std::string& app, const std::string& uuid, bool connected) {
  {
    std::lock_guard lock(namesMutex_);
    syphonInConnected_ = connected;
    syphonInName_ = name;
    syphonInAppName_ = app;
    syphonInId_ = uuid;
  }
  communicateSyphonServers();
}

// ---- ISF source (mode 4) ----

std::optional<std::string> Handler::makeBlackPNG(int64_t height, int64_t width) {
  // Accepts 1 to kMaxPictureSide per side. It returns the path of a newly written PNG, or nullopt
  // when the size, the encoding, the folder lookup or the write fails; `why` collects the reason
  // for the log.
  if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide) {
    LogFormat("%s: no ISF-source picture of %ld x %ld", name().c_str(), static_cast<long>(width),
              static_cast<long>(height));
    return std::nullopt;
  }
  std::optional<std::string> png = encodeSolidPng(width, height, kISFGrey);
  std::string folder;
  {
    std::lock_guard lock(namesMutex_);
    folder = pictureFolder_;
  }
  std::string why;
  // Without a configured picture folder the user's private folder is used; if that lookup fails
  // too, the folder stays empty and no file is written.
  if (folder.empty()) {
    if (auto privateFolder = userPrivateFolder("", why)) folder = *privateFolder;
  }
  std::optional<std::string> path;
  // writeUniqueFile picks the file name, so repeated calls never overwrite an earlier picture.
  if (png && !folder.empty()) path = writeUniqueFile(folder, "blacktexture-", ".png", *png, why);
  if (!path) {
    LogFormat("Failed to write image to file. %s", why.c_str());
    return std::nullopt;
  }
  return path;
}

void Handler::initISFSource() {
  // The arguments go in height-then-width order, matching makeBlackPNG's parameters.
  std::optional<std::string> path = makeBlackPNG(settings()->isfHeight, settings()->isfWidth);
  // Slot reference 1 is cleared first, so the old picture is unloaded before its file is deleted
  // below.
  addVideo("clear", 1, 0.0, false, std::nullopt);
  // The picture this handler wrote before is no longer loaded: its file goes.
  std::optional<std::string> previous;
  {
    std::lock_guard lock(namesMutex_);
    previous = std::exchange(isfPicturePath_, path);
  }
  if (previous) {
    std::error_code ec;
    std::filesystem::remove(*previous, ec);
  }
  // When writing failed, slot reference 1 stays clear and the track shows nothing from it.
  if (path) addVideo(*path, 1, 0.0, false, std::nullopt);
  // Slot 0 is the one the frame builder uses for the ISF-source mode, so the new picture becomes
  // the active one.
  setActiveSlot(0);
}

}  // namespace tolvane
