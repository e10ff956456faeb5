#include "engine/scene/SceneGL.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <typeinfo>

#include <epoxy/gl.h>

#include "engine/playback/DeviceState.h"
#include "engine/scene/GlobalState.h"
#include "engine/render/MixerShaders.h"
#include "engine/render/RenderNode.h"
#include "engine/scene/TrackGL.h"

namespace tolvane {
namespace {

// The record handed to a chain when a plane has no state of its own.
const DeviceState& noState() {
  static const DeviceState state;
  return state;
}

bool chainIsOn(const TexturedPlane& plane) {
  const auto& chain = plane.fxStack1();
  return chain && chain->active();
}

// Runs the plane's effect chain on the picture when the chain is on.
void runChain(const TexturedPlane& plane, TextureSource& source) {
  const auto& chain = plane.fxStack1();
  if (!chain || !chain->active()) return;
  const auto state = plane.deviceState();
  chain->processTextureSource(source, state ? *state : noState());
}

void resizeToDestination(TextureSourceFBO& target, const SceneView& view) {
  const auto& destination = view.destinationFBO();
  target.resizeWithWidth(destination->Width(), destination->Height(), false);
}

float limitedStrength(double value) {
  if (!(value > 0.0)) return 0.0f;  // also NaN
  return static_cast<float>(std::min(value, 1.0));
}

}  // namespace

SceneGL::SceneGL(SceneData& data, kivCrypto crypto) : layerFromPlane_(crypto) {
  fxResultPlane_ = std::make_shared<TexturedPlane>();
  fxResultPlane_->setName("fx result plane");
  fxResultPlane_->setScale({1.0f, -1.0f, 1.0f});
  fxResultPlane_->setGlstate(glState::defaultStateNoBlending());

  blenderPlane_ = std::make_shared<TexturedPlaneMixer>(shaderNames(kBlendModeShaders), std::move(crypto));
  blenderPlane_->setName("blender plane");
  blenderPlane_->setScale({1.0f, -1.0f, 1.0f});
  blenderPlane_->setGlstate(glState::defaultStateNoBlending());

  crossfadeMixerRenderItem_ = {data.CrossfadeMixer()};
  transparent_ = std::make_shared<TextureSourceFBO>(1, 1, false);
  transparent_->setDescription("transparent texel");
  nearestSampler_ = GLSampler::generate();
  if (nearestSampler_) {
    glSamplerParameteri(nearestSampler_.name(), GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glSamplerParameteri(nearestSampler_.name(), GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glSamplerParameteri(nearestSampler_.name(), GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(nearestSampler_.name(), GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  linkDataobjectsToDrawObjects(data);
}

void SceneGL::linkDataobjectsToDrawObjects(SceneData& data) {
  if (!drawTexturedPlaneMixer_) drawTexturedPlaneMixer_ = std::make_shared<TexturedPlaneMixerDraw>();
  if (const auto& mixer = data.CrossfadeMixer()) mixer->setDrawDelegate(drawTexturedPlaneMixer_);
  blenderPlane_->setDrawDelegate(drawTexturedPlaneMixer_);
  if (!drawTexturedPlane_) drawTexturedPlane_ = std::make_shared<TexturedPlaneDraw>();
  fxResultPlane_->setDrawDelegate(drawTexturedPlane_);
  for (const auto& plane : data.ObjectData())
    if (plane && typeid(*plane) == typeid(TexturedPlane)) plane->setDrawDelegate(drawTexturedPlane_);
}

SceneGL::Layer SceneGL::layerFor(const TexturedPlane& plane, OpacitySource opacity) {
  const auto state = plane.deviceState();
  if (!state) return Layer{};
  if (!opacity.sends) return Layer{state->blendMode, limitedStrength(state->opacity)};
  // A plane without an entry for this return (or a return numbered below the first) sends
  // nothing; it must not inherit the strength of the layer drawn before it.
  if (opacity.sendIndex < 0 || static_cast<uint64_t>(opacity.sendIndex) >= state->sends.size())
    return Layer{kNormalBlendMode, 0.0f};
  const double level = static_cast<double>(state->opacity) * state->sends[static_cast<size_t>(opacity.sendIndex)];
  return Layer{kNormalBlendMode, limitedStrength(level)};
}

void SceneGL::renderObject(TexturedPlane& plane, Camera& camera, SceneView& view) {
  const std::shared_ptr<TextureSourceFBO> buffer = view.utilityBuffer0();
  buffer->BindFBO();
  camera.drawToView(view.size());
  plane.draw();
  if (!plane.cacheRenderOutput()) return;
  // The plane keeps the picture just drawn; its previous target becomes blend buffer 0. Nothing
  // is copied.
  std::shared_ptr<TextureSourceFBO> previous = plane.latestRenderOutput();
  plane.setLatestRenderOutput(buffer);
  if (!previous) previous = std::make_shared<TextureSourceFBO>(buffer->Width(), buffer->Height(), false);
  resizeToDestination(*previous, view);
  view.setUtilityBuffer0(std::move(previous));
}

void SceneGL::renderObjectCollection(const Planes& planes, Camera& camera, SceneView& view) {
  for (const auto& plane : planes)
    if (plane) renderObject(*plane, camera, view);
}

void SceneGL::renderActivePlanes(const Planes& planes, Camera& camera, SceneView& view) {
  pendingPictures_.clear();
  singlePassLayerCount_ = 0;
  // A plane that shows another plane's picture must see this frame's picture, drawn in list
  // order: then every picture is drawn here.
  const bool mayDefer = singlePassLayers_ && std::none_of(planes.begin(), planes.end(), [](const auto& plane) {
    return plane && dynamic_cast<const RenderNode*>(plane->texture().get()) != nullptr;
  });
  for (const auto& plane : planes) {
    if (!plane) continue;
    if (mayDefer && LayerFromPlaneBlender::planeQualifies(*plane, drawTexturedPlane_.get()))
      pendingPictures_.push_back(plane.get());
    else
      renderObject(*plane, camera, view);
  }
}

bool SceneGL::isPending(const TexturedPlane& plane) const {
  return std::find(pendingPictures_.begin(), pendingPictures_.end(), &plane) != pendingPictures_.end();
}

void SceneGL::pictureDrawn(const TexturedPlane& plane) {
  const auto it = std::find(pendingPictures_.begin(), pendingPictures_.end(), &plane);
  if (it != pendingPictures_.end()) pendingPictures_.erase(it);
}

void SceneGL::drawPictureInPlace(TexturedPlane& plane, Camera& camera, SceneView& view) {
  pictureDrawn(plane);
  const std::shared_ptr<TextureSourceFBO> picture = plane.latestRenderOutput();
  if (!picture) return;
  resizeToDestination(*picture, view);
  picture->BindFBO();
  camera.drawToView(view.size());
  plane.draw();
}

void SceneGL::drawPendingPictures(Camera& camera, SceneView& view) {
  while (!pendingPictures_.empty()) drawPictureInPlace(*pendingPictures_.front(), camera, view);
}

void SceneGL::blendCollection(const Planes& planes, Camera& camera, SceneView& view, TextureSourceFBO& target,
                              OpacitySource opacity) {
  steps_.clear();
  for (const auto& plane : planes) {
    if (!plane) continue;
    // A pending plane's picture is drawn by its step (its target may not be made yet).
    const bool pending = isPending(*plane);
    const auto& picture = plane->latestRenderOutput();
    if (!pending && (!picture || !picture->isReadyToDraw())) continue;
    const Layer layer = layerFor(*plane, opacity);
    if (layer.strength <= 0.0f) continue;  // leaves the picture below unchanged
    steps_.push_back(Step{picture, layer, pending ? plane.get() : nullptr});
  }
  const SizeD size = view.size();
  if (steps_.empty()) {
    target.BindFBO();
    camera.drawToView(size);
    return;
  }
  if (transparent_->FrameBuffer() == 0) transparent_->BindFBO();  // made and cleared once

  // Two blend buffers swap roles at each layer; the last layer goes straight into the target.
  const std::array<std::shared_ptr<TextureSourceFBO>, 2> buffers = {view.utilityBuffer0(), view.utilityBuffer1()};
  std::shared_ptr<TextureSourceFBO> below = transparent_;
  size_t next = 0;
  for (size_t i = 0; i < steps_.size(); ++i) {
    Step& step = steps_[i];
    const bool last = i + 1 == steps_.size();
    TextureSourceFBO& out = last ? target : *buffers[next];
    // Nearest is exact only while both inputs have the target's size (one texel per pixel; the
    // transparent texel is one texel everywhere); a picture of another size (a plane not
    // rendered since a resize) keeps its filtering.
    auto sameSize = [&out](const TextureSourceFBO& t) { return t.Width() == out.Width() && t.Height() == out.Height(); };
    const bool belowExact = nearestSampler_ && (i == 0 || sameSize(*below));
    if (step.pending != nullptr) {
      // The layer straight from the plane's texture, drawing the plane's picture on the way; or,
      // when that cannot be, the plane's picture first and then the plain blend.
      resizeToDestination(*step.picture, view);
      const bool blended =
          layerFromPlane_.blend(*step.pending, i == 0 ? nullptr : below, out, static_cast<int32_t>(step.layer.blendMode),
                                step.layer.strength, camera, size, nearestSampler_.name(), belowExact);
      if (blended) {
        pictureDrawn(*step.pending);
        ++singlePassLayerCount_;
      } else {
        drawPictureInPlace(*step.pending, camera, view);
      }
      step.pending = nullptr;
      if (blended) {
        if (!last) {
          below = buffers[next];
          next ^= 1u;
        }
        continue;
      }
    }
    out.BindFBO();
    camera.drawToView(size);
    blenderPlane_->setCFType(static_cast<int32_t>(step.layer.blendMode));
    blenderPlane_->crossfadeAmount()->setData(step.layer.strength);
    blenderPlane_->setTexture(below);
    blenderPlane_->setTexture2(step.picture);
    const GLuint sampler = belowExact && sameSize(*step.picture) ? nearestSampler_.name() : 0;
    glBindSampler(0, sampler);
    glBindSampler(1, sampler);
    blenderPlane_->draw();
    if (!last) {
      below = buffers[next];
      next ^= 1u;
    }
  }
  glBindSampler(0, 0);
  glBindSampler(1, 0);
  blenderPlane_->setTexture(nullptr);
  blenderPlane_->setTexture2(nullptr);
  steps_.clear();
}

void SceneGL::renderPictureOfTarget(TexturedPlane& plane, const std::shared_ptr<TextureSourceFBO>& target,
                                    Camera& camera, SceneView& view) {
  target->setNeedsAspectFit(true);
  plane.setTexture(target);
  const glm::vec3 scale = plane.scale();
  plane.setScale({scale.x, -scale.y, scale.z});
  renderObject(plane, camera, view);
  plane.setScale(scale);
  plane.setTexture(nullptr);
}

void SceneGL::prepareFirstDraw(const std::shared_ptr<TextureSource>& source, const MediaTime& time, Camera& camera,
                               SizeD size) {
  if (!source || !source->isReadyToDraw()) return;
  SceneView view(size.width, size.height);
  const SizeD scratch = view.size();
  auto state = std::make_shared<DeviceState>();
  state->active = true;
  state->opacity = 1.0f;
  state->blendMode = kNormalBlendMode;
  Planes layers;
  for (int i = 0; i < 2; ++i) {
    auto plane = std::make_shared<TexturedPlane>();
    plane->setName("start preparation");
    plane->setDrawDelegate(drawTexturedPlane_);
    plane->setLatestRenderOutput(std::make_shared<TextureSourceFBO>(static_cast<uint32_t>(scratch.width),
                                                                    static_cast<uint32_t>(scratch.height), false));
    plane->setCacheRenderOutput(true);
    plane->setDeviceState(state);
    plane->setTexture(source);
    plane->setDrawTime(time);
    layers.push_back(std::move(plane));
  }
  const size_t frameSinglePassLayers = singlePassLayerCount_;
  renderActivePlanes(layers, camera, view);
  blendCollection(layers, camera, view, *view.composerLayerCrossfadeAFBO(), OpacitySource::ownBlendMode());
  drawPendingPictures(camera, view);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  singlePassLayerCount_ = frameSinglePassLayers;
  for (const auto& plane : layers) {
    plane->setTexture(nullptr);
    plane->setDrawDelegate(nullptr);
  }
}

void SceneGL::drawSceneData(SceneData& data, Camera& camera, SceneView& view) {
  const std::shared_ptr<TextureSourceFBO> utility = view.utilityFBO();

  // 1. Effect chains of the active planes that have a picture to process.
  for (const auto& plane : data.activeObjects()) {
    if (!plane) continue;
    const auto& texture = plane->texture();
    if (texture && texture->isReadyToDraw()) runChain(*plane, *texture);
  }

  // 2. Every active plane into its own picture, or, for a plane whose picture the blend can
  // draw (LayerFromPlane.h), left to the first stack that shows it.
  renderActivePlanes(data.activeObjects(), camera, view);

  // 3. Groups, highest track number first: a nested group is finished before its holder.
  const Planes& groups = data.groupTrackObjects();
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    TexturedPlane& group = **it;
    resizeToDestination(*utility, view);
    const auto state = group.deviceState();
    const auto record = state ? state->trackGLRef.lock() : nullptr;
    static const Planes kNoMembers;
    blendCollection(record ? record->children() : kNoMembers, camera, view, *utility, OpacitySource::ownBlendMode());
    // A chain may show any plane's picture: every picture is drawn before a chain runs.
    if (chainIsOn(group)) drawPendingPictures(camera, view);
    runChain(group, *utility);
    renderPictureOfTarget(group, utility, camera, view);
  }

  // 4-6. Crossfader sides and the mixer, when the master stack shows the mixer.
  const Planes& master = data.composerLayersMasterOutput()[1];
  const auto& mixer = data.CrossfadeMixer();
  if (mixer && std::find(master.begin(), master.end(), mixer) != master.end()) {
    blendCollection(data.composerLayersCrossfadeA(), camera, view, *view.composerLayerCrossfadeAFBO(),
                    OpacitySource::ownBlendMode());
    blendCollection(data.composerLayersCrossfadeB(), camera, view, *view.composerLayerCrossfadeBFBO(),
                    OpacitySource::ownBlendMode());
    // The mixer mixes this set's two sides (the Scene sets its mode and values).
    mixer->setTexture(view.composerLayerCrossfadeAFBO());
    mixer->setTexture2(view.composerLayerCrossfadeBFBO());
    renderObjectCollection(crossfadeMixerRenderItem_, camera, view);
  }

  // 7. Return tracks: the sends towards each, stacked with the normal blend.
  for (const auto& ret : data.composerLayersMasterOutput()[2]) {
    if (!ret) continue;
    const auto state = ret->deviceState();
    // 64 bits: a track number near INT32_MIN must not wrap into a valid index.
    const int64_t index = state ? static_cast<int64_t>(state->trackNR) - kFirstReturnTrackNR : -1;
    if (const auto& output = ret->latestRenderOutput()) resizeToDestination(*output, view);
    resizeToDestination(*utility, view);
    blendCollection(data.returnTrackSources(), camera, view, *utility, OpacitySource::sendLevel(index));
    if (chainIsOn(*ret)) drawPendingPictures(camera, view);
    runChain(*ret, *utility);
    renderPictureOfTarget(*ret, utility, camera, view);
  }

  // 8-10. The master stack, into the destination or into the master chain's input.
  const auto& masterChain = data.fxStack();
  const bool chainRuns = masterChain && masterChain->active();
  TextureSourceFBO& finalTarget = chainRuns ? *utility : *view.destinationFBO();
  if (chainRuns) resizeToDestination(*utility, view);
  data.defaultTextureState().unbindFirstTwoTextures();
  blendCollection(master, camera, view, finalTarget, OpacitySource::ownBlendMode());
  // The pictures of planes that no stack showed: every plane ends the frame with its picture.
  drawPendingPictures(camera, view);

  // 11. The window system's framebuffer.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);

  // 12. The master chain's result into the destination.
  if (!chainRuns) return;
  static const GlobalState kNoGlobalState;
  const auto& globalState = data.globalState();
  std::shared_ptr<TextureSource> result =
      masterChain->processTextureSource(*utility, globalState ? *globalState : kNoGlobalState);
  // A chain that rendered nothing passes the master picture through; the result plane fills the
  // destination under identity matrices, so that picture is drawn without aspect fit.
  const bool passThrough = result == nullptr;
  if (passThrough) {
    result = utility;
    utility->setNeedsAspectFit(false);
  }
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  view.destinationFBO()->BindFBO();
  for (GLenum mode : {GL_TEXTURE, GL_PROJECTION, GL_MODELVIEW}) {
    glMatrixMode(mode);
    glLoadIdentity();
  }
  fxResultPlane_->setTexture(result);
  fxResultPlane_->draw();
  fxResultPlane_->setTexture(nullptr);
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (passThrough) utility->setNeedsAspectFit(true);
}

}  // namespace tolvane
