/*
 * Turns the frames another program publishes through a sharing backend into a texture source that
 * other rendering code can draw. The address is parsed into an application name, a server name and
 * an optional uuid, and reconnect() matches them against the backend's directory to create a
 * SharedFrameReceiver. Directory events arrive through the observer set up at construction; they
 * reconnect, follow a rename or drop the receiver, and report to the delegate. The mutex guards
 * the receiver, its generation count and the server names, which the backend's thread and the
 * render queue both read. bindTextureForTime() takes the receiver and its generation together,
 * uploads any newer frame into a rectangle texture and binds it.
 */
#include "engine/sharing/TextureSourceSyphonInput.h"

#include <epoxy/gl.h>

#include "engine/platform/Log.h"
#include "engine/protocol/MessageWords.h"

namespace tolvane {
namespace {

// Each occurrence of this prefix is erased from the address before it is split into fields.
constexpr const char* kScheme = "SYPHON:///";

// Splits on ';' and keeps empty fields: "a;b;c" gives {"a","b","c"}, "a;" gives {"a",""}, and ""
// gives one empty field.
std::vector<std::string> splitFields(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(';', start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fields;
}

}  // namespace

TextureSourceSyphonInput::TextureSourceSyphonInput(const std::string& url, GLContext* /*parentContext*/,
                                                   std::shared_ptr<SharingBackend> backend)
    : backend_(std::move(backend)) {
  setSubType(TextureSourceSubType::kSyphonInput);
  setFlipVertical(true);
  setNeedsAspectFit(true);
  setUsesNormalizedCoords(true);
  setCodecSubType(fourCC("xRCT"));
  setImageSize({kInitialWidth, kInitialHeight});
  setTextureSize({kInitialWidth, kInitialHeight});
  // Both constants are doubles, so this gives 640/360 ≈ 1.78 and not an integer quotient.
  setAspect(kInitialWidth / kInitialHeight);
  setIsReadyToDraw(false);
  // The names must be set before reconnect() looks for the server, and the observer is added only
  // after that first attempt.
  setServerDescriptionPropertiesUsingURL(url);
  reconnect();
  setupNotifications();
}

TextureSourceSyphonInput::~TextureSourceSyphonInput() {
  // The observer's lambda captures this, so it is unregistered before any member is torn down.
  if (backend_ && observerToken_ != 0) backend_->removeObserver(observerToken_);
  std::shared_ptr<SharedFrameReceiver> client;
  {
    std::lock_guard lock(mutex_);
    // The receiver is moved out under the lock and released after it, so its teardown runs without
    // the mutex held.
    client = std::move(client_);
  }
  client.reset();  // stop
  postDeallocNotification();
}

std::string TextureSourceSyphonInput::description() const {
  return stringFormat("<TextureSourceSyphonInput: %p>", static_cast<const void*>(this));
}

void TextureSourceSyphonInput::setServerDescriptionPropertiesUsingURL(const std::string& url) {
  std::string text = url;
  for (size_t at = text.find(kScheme); at != std::string::npos; at = text.find(kScheme, at))
    text.erase(at, std::char_traits<char>::length(kScheme));
  const auto fields = splitFields(text);
  std::lock_guard lock(mutex_);
  if (fields.size() == 2 || fields.size() == 3) {
    // With two fields the uuid becomes an engaged empty string, not nullopt. The update handler
    // therefore takes its second branch, and retire never matches it.
    serverUUID_ = fields.size() == 3 ? fields[2] : std::string();
    serverSyphonName_ = percentDecode(fields[1]);
    if (serverSyphonName_ == "none") serverSyphonName_.clear();
    serverAppName_ = percentDecode(fields[0]);
  } else {
    // Any other field count clears the names and leaves the uuid engaged but empty, so reconnect()
    // matches only a server with an empty name and app.
    serverUUID_ = std::string();
    serverSyphonName_.clear();
    serverAppName_.clear();
  }
}

std::optional<SharedServerInfo> TextureSourceSyphonInput::serverDescriptionMatchingUUID(const std::string& uuid) const {
  // The backend's list is read afresh on each call, so this can see a newer directory than the
  // caller's copy.
  if (!backend_) return std::nullopt;
  for (const auto& server : backend_->servers())
    if (server.uuid == uuid) return server;
  return std::nullopt;
}

bool TextureSourceSyphonInput::reconnect() {
  if (!backend_) {
    setIsReadyToDraw(false);
    return false;
  }
  const auto servers = backend_->servers();
  std::string app;
  std::string name;
  std::optional<std::string> uuid;
  {
    std::lock_guard lock(mutex_);
    // An app of "none" takes the first server's uuid. The uuid lookup below then finds that
    // server, whatever its name.
    if (serverAppName_ == "none" && !servers.empty()) serverUUID_ = servers.front().uuid;
    app = serverAppName_;
    name = serverSyphonName_;
    // The fields are copied out so the backend calls below run without the lock.
    uuid = serverUUID_;
  }
  std::optional<SharedServerInfo> found;
  if (uuid) found = serverDescriptionMatchingUUID(*uuid);
  // The name-and-app match is used only when the uuid is absent or matches no server, as after a
  // retire reset it.
  if (!found)
    for (const auto& server : servers)
      if (server.name == name && server.appName == app) {
        found = server;
        break;
      }
  if (!found) {
    setIsReadyToDraw(false);
    return false;
  }
  const bool made = createClientWithServerDescription(*found);
  // The source is ready only when a receiver was made. The method still returns true, because a
  // server was found.
  setIsReadyToDraw(made);
  bool stillNone = false;
  {
    // A successful create has already replaced "none" with the server's app, so this is true only
    // when no receiver was made.
    std::lock_guard lock(mutex_);
    stillNone = serverAppName_ == "none";
  }
  if (stillNone) {
    // No client could be made: take the found server's names, so later attempts look for it.
    setNameAndAppPropertiesUsingServerDescription(*found);
    updateDelegate();
  }
  return true;
}

bool TextureSourceSyphonInput::createClientWithServerDescription(const SharedServerInfo& server) {
  std::shared_ptr<SharedFrameReceiver> made = backend_ ? backend_->receive(server) : nullptr;
  if (!made) return false;
  std::shared_ptr<SharedFrameReceiver> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(client_, std::move(made));
    // The bump tells bindTextureForTime() that the receiver changed, so it resets its frame count.
    ++clientGeneration_;
    serverDescription_ = server;
    serverAppName_ = server.appName;
    serverSyphonName_ = server.name;
    serverUUID_ = server.uuid;
  }
  // Success also copies the server's names and uuid into the wanted-server fields, so later
  // reconnects look for this server.
  return true;  // the previous receiver stops here, outside the lock
}

void TextureSourceSyphonInput::setNameAndAppPropertiesUsingServerDescription(const SharedServerInfo& server) {
  std::lock_guard lock(mutex_);
  serverSyphonName_ = server.name;
  serverAppName_ = server.appName;
}

std::shared_ptr<SharedFrameReceiver> TextureSourceSyphonInput::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

std::shared_ptr<SharedFrameReceiver> TextureSourceSyphonInput::client(uint64_t& generation) const {
  std::lock_guard lock(mutex_);
  generation = clientGeneration_;
  return client_;
}

bool TextureSourceSyphonInput::clientIsValid() const {
  const auto c = client();
  return c && c->isValid();
}

std::string TextureSourceSyphonInput::serverAppName() const {
  std::lock_guard lock(mutex_);
  return serverAppName_;
}

std::string TextureSourceSyphonInput::serverSyphonName() const {
  std::lock_guard lock(mutex_);
  return serverSyphonName_;
}

std::optional<std::string> TextureSourceSyphonInput::serverUUID() const {
  std::lock_guard lock(mutex_);
  return serverUUID_;
}

// The names are copied under the lock and the delegate is called after it, because clientIsValid()
// takes the same non-recursive mutex.
void TextureSourceSyphonInput::updateDelegate() {
  auto* delegate = delegate_.load();
  if (!delegate) return;
  std::string name;
  std::string app;
  std::string uuid;
  {
    std::lock_guard lock(mutex_);
    name = serverSyphonName_;
    app = serverAppName_;
    uuid = serverUUID_.value_or("");
  }
  delegate->syphonInfo(name, app, uuid, clientIsValid());
}

void TextureSourceSyphonInput::setupNotifications() {
  if (!backend_) return;
  observerToken_ = backend_->addObserver([this](DirectoryEvent event, const SharedServerInfo& server) {
    switch (event) {
      case DirectoryEvent::kAnnounce: serverAnnounceNotification(server); break;
      case DirectoryEvent::kUpdate: serverUpdateNotification(server); break;
      case DirectoryEvent::kRetire: serverRetireNotification(server); break;
    }
  });
}

namespace {
SyphonServerDescription describe(const SharedServerInfo& server) { return {server.appName, server.name, server.uuid}; }
}  // namespace

void TextureSourceSyphonInput::serverUpdateNotification(const SharedServerInfo& server) {
  std::optional<std::string> uuid = serverUUID();
  bool thisClient = false;
  // There are three cases. An engaged, non-empty uuid equal to the server's means our own server
  // changed. Another engaged uuid reconnects only when nothing is drawable. A uuid reset by retire
  // reconnects only without a valid receiver.
  if (uuid && !uuid->empty() && *uuid == server.uuid) {
    // Our own server changed (a new name, say): follow it.
    setNameAndAppPropertiesUsingServerDescription(server);
    thisClient = reconnect();
  } else if (uuid) {
    thisClient = isReadyToDraw() ? false : reconnect();
  } else {
    thisClient = clientIsValid() ? false : reconnect();
  }
  if (auto* delegate = delegate_.load()) {
    delegate->serverUpdated(describe(server), thisClient);
    delegate->connectionStatus(clientIsValid());
  }
}

void TextureSourceSyphonInput::serverRetireNotification(const SharedServerInfo& server) {
  bool thisClient = false;
  std::shared_ptr<SharedFrameReceiver> dropped;
  {
    std::lock_guard lock(mutex_);
    // Only a non-empty uuid can match. Resetting it makes later lookups go by the retained name
    // and app.
    if (serverUUID_ && !serverUUID_->empty() && *serverUUID_ == server.uuid) {
      serverUUID_.reset();
      dropped = std::move(client_);
      thisClient = true;
    }
  }
  if (thisClient) setIsReadyToDraw(false);
  // The receiver is released outside the lock, after readiness is already false.
  dropped.reset();
  if (auto* delegate = delegate_.load()) {
    delegate->serverRetired(describe(server), thisClient);
    delegate->connectionStatus(clientIsValid());
  }
}

void TextureSourceSyphonInput::serverAnnounceNotification(const SharedServerInfo& server) {
  // A source that already has a valid receiver ignores announcements, and thisClient stays false.
  const bool thisClient = clientIsValid() ? false : reconnect();
  if (auto* delegate = delegate_.load()) {
    delegate->serverAnnounced(describe(server), thisClient);
    delegate->connectionStatus(clientIsValid());
  }
}

bool TextureSourceSyphonInput::bindTextureForTime(const MediaTime& /*time*/, GLenum textureUnit) {
  // The receiver taken here stays alive until this bind is done, whatever the handlers do.
  uint64_t generation = 0;
  const std::shared_ptr<SharedFrameReceiver> receiver = client(generation);
  const bool valid = receiver && receiver->isValid();
  // The generation was read with the receiver in one locked call, so a receiver swapped in between
  // cannot pair with an old count.
  if (generation != lastGeneration_) {
    // A new receiver: its newest frame is the one to show, whatever the old one had counted.
    lastGeneration_ = generation;
    lastSequence_ = 0;
  }
  // lastSequence_ is passed as the last frame bound. The upload runs only when the receiver
  // reports a frame past it.
  if (valid && receiver->newFrame(lastSequence_, frame_)) {
    lastSequence_ = frame_.sequence;
    GLint oldUnpack = 0;
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &oldUnpack);
    // Unbinding the unpack buffer makes GL read frame_.rgba as client memory rather than as an
    // offset into a bound buffer. The old binding is restored afterwards.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glActiveTexture(textureUnit);
    if (!texture_) texture_ = GLTexture::generate();
    glBindTexture(GL_TEXTURE_RECTANGLE, texture_.name());
    // RGBA8 rows are width×4 bytes, so alignment 4 never pads. Row length 0 means rows are packed
    // at the frame's width.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // textureWidth_ starts at 0, so the first frame always allocates. A change from 640×360 to
    // 1280×720 reallocates, and an equal size only replaces the texels.
    if (frame_.width != textureWidth_ || frame_.height != textureHeight_) {
      glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, frame_.width, frame_.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                   frame_.rgba.data());
      textureWidth_ = frame_.width;
      textureHeight_ = frame_.height;
    } else {
      glTexSubImage2D(GL_TEXTURE_RECTANGLE, 0, 0, 0, frame_.width, frame_.height, GL_RGBA, GL_UNSIGNED_BYTE,
                      frame_.rgba.data());
    }
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(oldUnpack));
    const SizeD size{static_cast<double>(frame_.width), static_cast<double>(frame_.height)};
    setImageSize(size);
    setTextureSize(size);
    // A 1920×1080 frame gives an aspect of 1.78.
    setAspect(size.width / size.height);
  }
  // This runs with or without a new frame, so the last uploaded texture is bound again while the
  // receiver stays valid.
  glActiveTexture(textureUnit);
  glEnable(GL_TEXTURE_RECTANGLE);
  if (valid && texture_) {
    glBindTexture(GL_TEXTURE_RECTANGLE, texture_.name());
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glActiveTexture(GL_TEXTURE0);
    return true;
  }
  // An invalid or absent receiver leaves nothing bound on the unit, even if an old texture exists.
  // Both paths return to unit 0.
  glBindTexture(GL_TEXTURE_RECTANGLE, 0);
  glActiveTexture(GL_TEXTURE0);
  return false;
}

SyphonInputFactory makeSyphonInputFactory(std::shared_ptr<SharingBackend> backend) {
  // The backend is captured once and shared by every source the factory makes.
  return [backend = std::move(backend)](const std::string& address,
                                        GLContext* renderContext) -> std::shared_ptr<TextureSource> {
    return std::make_shared<TextureSourceSyphonInput>(address, renderContext, backend);
  };
}

}  // namespace tolvane
