#include "engine/app/Engine.h"

#include "engine/platform/GPUDevices.h"
#include "engine/platform/Log.h"
#include "engine/platform/Settings.h"
#include "engine/render/SharedOpenGL.h"

namespace tolvane {
namespace {

// Accepts and ignores the clock messages the devices send ("time", "mach_absolute_time",
// "hostoffset").
class IgnoredAddress : public MessageReceiver {
 public:
  void handleMessageFromPipe(const Words&) override {}
};

}  // namespace

Engine::Engine(MainLoop& mainLoop, PipePaths paths)
    : mainLoop_(mainLoop), connection_(std::make_shared<DataConnection>(mainLoop, std::move(paths))) {
  for (int i = 1; i <= kTrackCount; ++i) {
    auto handler = std::make_shared<Handler>();
    handler->setName(stringFormat("Handler%d", i));
    handler->setDeviceNumber(i);
    // The track's effect snapshots name the device, for the status replies of its chain.
    handler->effects().setDevice(i);
    handler->setThisDataConnection(connection_);
    connection_->registerReceiver(stringFormat("/device%d", i), handler);
    handlers_.push_back(std::move(handler));
  }
  // The comp maker replies through the router, which the engine owns with it (no ownership cycle
  // through the routing table).
  comper_ = VideoComper::create(std::shared_ptr<MessageSender>(std::shared_ptr<void>(), connection_.get()), mainLoop_);
  connection_->registerReceiver("/comper", comper_);
  auto ignored = std::make_shared<IgnoredAddress>();
  for (const char* address : {"time", "mach_absolute_time", "hostoffset"}) connection_->registerReceiver(address, ignored);
  // The global settings take "/global" and reach the router back through GlobalRouter; the
  // engine owns both, and the output's Scene is handed the settings for its frames.
  globalSettings_ = std::make_shared<GlobalSettings>(*connection_);
  connection_->registerReceiver("/global", globalSettings_);
}

void Engine::setEffectTrials(const std::shared_ptr<EffectTrials>& trials) {
  // Weakly: the router holds the handlers and the global settings, which hold these functions.
  std::weak_ptr<DataConnection> weak = connection_;
  auto sendReply = [weak](const std::string& text) {
    if (auto connection = weak.lock()) connection->sendMessageToPipe(text);
  };
  for (auto& handler : handlers_) handler->effects().setTrials(trials, handler->deviceNumber(), sendReply);
  globalSettings_->effects().setTrials(trials, -1, sendReply);
}

void Engine::setHandlerScene(const std::weak_ptr<HandlerScene>& scene) {
  for (auto& handler : handlers_) handler->setSceneRef(scene);
}

void Engine::start() {
  connection_->pipe().receive();
  mainLoop_.post([this] { connection_->broadcastLoadedMessage(); });
}

std::string Engine::startupLine() const {
  const PipePaths& paths = connection_->pipe().paths();
  std::vector<RendererInfo> table = SharedOpenGL::createRendererInfo(enumerateGPUDevices());
  std::optional<RendererInfo> renderer = SharedOpenGL::rendererToUse(table, Settings::shared());
  std::string rendererText = "none (no usable GL device)";
  if (renderer) {
    rendererText = renderer->name.value_or(kUnsupportedDeviceText);
    if (!renderer->accelerated) rendererText += " (software)";
  }
  return stringFormat("tolvane: reading %s, writing %s, renderer %s", paths.in.c_str(), paths.out.c_str(),
                      rendererText.c_str());
}

}  // namespace tolvane
