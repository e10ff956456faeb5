#include "engine/scene/FxQueue.h"

#include <algorithm>
#include <cstdio>

#include <epoxy/gl.h>

#include "engine/effects/isf/FxISFDeviceHandler.h"
#include "engine/effects/isf/TexturedPlaneWithShaderISF.h"
#include "engine/effects/BuiltinEffectPlaneClasses.h"
#include "engine/effects/EffectPlaneRules.h"
#include "engine/platform/Log.h"
#include "engine/playback/DeviceState.h"
#include "engine/render/GLState.h"
#include "engine/sources/TextureSourceColor.h"

namespace tolvane {
namespace {

// Kinds whose pictures only their codec programs can read: drawn into a plain RGBA buffer first.
constexpr std::array kConvertedKinds = {TextureSourceSubType::kHap, TextureSourceSubType::kAVF,
                                        TextureSourceSubType::kVT, TextureSourceSubType::kCaptureDevice,
                                        TextureSourceSubType::kSyphonInput};

bool needsConversion(const TextureSource& source) {
  if (std::find(kConvertedKinds.begin(), kConvertedKinds.end(), source.subType()) != kConvertedKinds.end()) return true;
  // Effect programs sample a 2D texture with normalised coordinates: any other picture is
  // converted too, whatever its kind.
  return !source.usesNormalizedCoords() || TexturedPlaneDraw::hasCodecProgram(source.codecSubType());
}

// A reference to a source the caller owns, for the duration of one processing.
std::shared_ptr<TextureSource> borrowed(TextureSource& source) {
  return std::shared_ptr<TextureSource>(std::shared_ptr<void>(), &source);
}

constexpr std::array<GLenum, 3> kMatrixModes = {GL_TEXTURE, GL_PROJECTION, GL_MODELVIEW};

void pushIdentityMatrices() {
  for (GLenum mode : kMatrixModes) {
    glMatrixMode(mode);
    glPushMatrix();
    glLoadIdentity();
  }
}

void popMatrices() {
  for (GLenum mode : kMatrixModes) {
    glMatrixMode(mode);
    glPopMatrix();
  }
}

void loadIdentityMatrices() {
  for (GLenum mode : kMatrixModes) {
    glMatrixMode(mode);
    glLoadIdentity();
  }
}

}  // namespace

fxQueue::fxQueue(kivCrypto crypto) : crypto_(std::move(crypto)) {
  resultFBO_ = std::make_shared<TextureSourceFBO>(kInitialBufferWidth, kInitialBufferHeight, false);
  resultFBO_->setDescription(stringFormat("fxQueue %p result fbo", static_cast<const void*>(this)));
  GLDrawingClass_ = std::make_shared<TexturedPlane2dFXDraw>();
  GLDrawingClassHAP_ = std::make_shared<TexturedPlaneDraw>(crypto_);
  passthrough_ = std::make_shared<TexturedPlane>();
  passthrough_->setName("fxstack passtrough");
  passthrough_->setDrawDelegate(GLDrawingClassHAP_);
  passthrough_->setGlstate(glState::defaultStateNoBlending());
  inputCopy_ = std::make_shared<TexturedPlane2dFX>();
  inputCopy_->setName("fxstack input copy");
  inputCopy_->setDrawDelegate(GLDrawingClass_);
  setUsesNormalizedCoords(true);
  setCodecSupportsAlpha(true);
  setCodecSubType(kCodecRGBA);
  setSubType(TextureSourceSubType::kEffectChain);
  setIsReadyToDraw(true);
  meter_ = makeEffectCostMeter();
  tempBuffers_ = std::make_unique<TextureSourcePoolFBO>();
}

std::shared_ptr<fxQueue> fxQueue::initOnParentContext(GLContext* /*parentContext*/, kivCrypto crypto) {
  return std::shared_ptr<fxQueue>(new fxQueue(std::move(crypto)));
}

void fxQueue::applyEffectStack(const EffectStack& stack) {
  if (stack.device != device_) {
    device_ = stack.device;
    chainName_ = device_ == EffectStack::kMasterDevice ? std::string("the master chain")
                                                       : stringFormat("the chain of device %d", static_cast<int>(device_));
  }
  if (stack.structureVersion != builtVersion_) {
    createStackUsingDeviceParameters(stack.effects);
    builtVersion_ = stack.structureVersion;
  } else {
    updateParametersUsingDeviceParameters(stack.effects);
  }
}

bool fxQueue::createStackUsingDeviceParameters(const std::vector<EffectInfo>& effects) {
  ++rebuildCount_;
  structure_ = effects;
  bound_ = EffectCostBound(costLimits_);
  bound_.reset(effects.size());
  cutLogged_ = false;
  if (meter_) meter_->clear();
  fxList_.clear();
  updateParametersUsingDeviceParameters(effects);
  return true;
}

void fxQueue::buildPlanes() {
  fxList_.clear();
  fxList_.reserve(structure_.size());
  for (const auto& effect : structure_) addFX(effect);
  createBufferPool();
}

void fxQueue::releasePlanesAndBuffers() {
  if (fxList_.empty() && !writeFBO_ && !blankTexture_) return;
  fxList_.clear();
  // The result buffer stays the same object (a track's output may still name it) without GL
  // objects, counted at 1 x 1 until a picture sizes it again.
  resultFBO_->destroyFBO();
  resultFBO_->resizeWithWidth(1, 1, false);
  writeFBO_.reset();
  tempBuffers_ = std::make_unique<TextureSourcePoolFBO>();
  blankTexture_.reset();
  if (meter_) meter_->clear();
}

void fxQueue::addFX(const EffectInfo& effect) {
  // An ISF effect's plane is made from its shader's description and draws with its own delegate.
  if (effect.deviceParameters.type == FxISFDeviceHandler::kDeviceType && effect.info) {
    fxList_.push_back(std::make_shared<TexturedPlaneWithShaderISF>(effect.info->dictionary));
    return;
  }
  std::shared_ptr<TexturedPlane2dFX> plane = makeBuiltinEffectPlane(effect.deviceParameters.type, crypto_);
  // A type without a plane of its own keeps its place in the chain with a plane that never draws.
  if (!plane) plane = std::make_shared<TexturedPlane2dFX>();
  plane->setDrawDelegate(GLDrawingClass_);
  fxList_.push_back(std::move(plane));
}

void fxQueue::createBufferPool() {
  uint32_t count = 0;
  bool ownPasses = false;
  for (const auto& plane : fxList_) {
    count = std::max(count, plane->tempBufferCount());
    ownPasses = ownPasses || plane->runsOwnPasses();
  }
  // The working and write buffers outlive a structure change: new ones would be allocated and
  // first written in the frame after it (GL objects are made at the first bind, at the picture's
  // size).
  std::shared_ptr<TextureSourceFBO> working = tempBuffers_ ? tempBuffers_->workingFBO() : nullptr;
  tempBuffers_ = std::make_unique<TextureSourcePoolFBO>(count);
  if (!working) {
    working = std::make_shared<TextureSourceFBO>(kInitialBufferWidth, kInitialBufferHeight, false);
    working->setDescription(stringFormat("fxQueue tempbuffer %p working fbo", static_cast<const void*>(this)));
  }
  tempBuffers_->setWorkingFBO(std::move(working));
  if (!writeFBO_) {
    writeFBO_ = std::make_shared<TextureSourceFBO>(kInitialBufferWidth, kInitialBufferHeight, false);
    writeFBO_->setDescription(stringFormat("fxQueue %p working fbo", static_cast<const void*>(this)));
  }
  // Only planes that run their own passes read the blank texture; it has a GL context of its own,
  // so a chain of built-in effects does without.
  if (ownPasses && !blankTexture_) {
    blankTexture_ = std::make_shared<TextureSourceColor>(TextureSourceColor::Color{0.0f, 0.0f, 0.0f, 0.0f},
                                                         SizeD{kInitialBufferWidth, kInitialBufferHeight},
                                                         GLContext::current());
  }
}

void fxQueue::updateParametersUsingDeviceParameters(const std::vector<EffectInfo>& effects) {
  bool on = false;
  for (size_t i = 0; i < effects.size() && !on; ++i) {
    const auto& values = effects[i].deviceParameters.parameters;
    on = !values.empty() && chainStateIsOn(values.front()) && !bound_.switchedOff(i);
  }
  active_ = on;
  if (!on) {
    releasePlanesAndBuffers();
    return;
  }
  if (fxList_.empty() && !structure_.empty()) buildPlanes();
  // Planes are matched by position; a list longer than the chain sets only the planes it has.
  const size_t n = std::min(effects.size(), fxList_.size());
  for (size_t i = 0; i < n; ++i) fxList_[i]->updateValuesUsingDeviceParameters(effects[i].deviceParameters.parameters);
}

std::shared_ptr<TextureSourceFBO> fxQueue::processTextureSource(TextureSource& source, const DeviceState& state) {
  return process(source, &state);
}

std::shared_ptr<TextureSourceFBO> fxQueue::processTextureSource(TextureSource& source, const GlobalState& /*state*/) {
  return process(source, nullptr);
}

void fxQueue::exchangeWriteAndWorking() {
  std::shared_ptr<TextureSourceFBO> working = tempBuffers_->workingFBO();
  tempBuffers_->setWorkingFBO(std::move(writeFBO_));
  writeFBO_ = std::move(working);
}

std::shared_ptr<TextureSourceFBO> fxQueue::process(TextureSource& source, const DeviceState* state) {
  // A chain asked to draw while it holds no buffers (nothing on) passes its picture on.
  if (!writeFBO_ || !tempBuffers_->workingFBO()) createBufferPool();
  // 1. Buffers at the picture's size (a picture without one of its own is read at its texture's).
  SizeD picture = source.imageSize();
  if (!(picture.width >= 1.0 && picture.height >= 1.0)) picture = source.textureSize();
  const uint32_t width = bufferSideForSize(picture.width);
  const uint32_t height = bufferSideForSize(picture.height);
  resultFBO_->resizeWithWidth(width, height, false);
  writeFBO_->resizeWithWidth(width, height, false);
  tempBuffers_->workingFBO()->resizeWithWidth(width, height, false);
  setImageSize(picture);
  setTextureSize(picture);
  setAspect(source.aspect());

  GLint previousFramebuffer = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previousFramebuffer);
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glActiveTexture(GL_TEXTURE1);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_TEXTURE_RECTANGLE);
  glActiveTexture(GL_TEXTURE0);
  glDisable(GL_TEXTURE_RECTANGLE);
  glEnable(GL_TEXTURE_2D);
  pushIdentityMatrices();

  // 2. The effect input: the picture itself, or its conversion in the working buffer.
  // The result is drawn with the flip of what it was made from: the picture's own, or, for a
  // conversion, the flip that shows a render target's rows the way the conversion drew them (the
  // conversion applied the picture's flip already).
  std::shared_ptr<TextureSource> input = borrowed(source);
  if (needsConversion(source)) {
    convertToRGBA(source, *writeFBO_, state);
    exchangeWriteAndWorking();
    input = tempBuffers_->workingFBO();
    loadIdentityMatrices();
    setFlipVertical(true);
  } else {
    setFlipVertical(source.flipVertical());
  }
  std::shared_ptr<TextureSource> lastDrawn = input;

  // 3. The planes, in chain order, each measured for the cost bound.
  passesDrawn_ = 0;
  bool measuring = false;
  const float aspectValue = uniformValueFromDouble(source.aspect());
  for (size_t i = 0; i < fxList_.size(); ++i) {
    const auto& plane = fxList_[i];
    plane->setAspect(aspectValue);
    plane->setTextureDims(picture);
    plane->setShaderTime(shaderTime_);
    plane->setShaderDate(shaderDate_);
    const int32_t passes = std::min(plane->multipassRender(), kMaxEffectPasses);
    if (!plane->isActive() || bound_.switchedOff(i)) continue;
    if (!measuring && meter_) meter_->beginFrame();
    measuring = meter_ != nullptr;
    // A frame that has run past the chain bound leaves the chain's other effects out: a heavy
    // chain slows the output but never holds a frame for long (the bound switches its costliest
    // effects off after a few such frames). With the Scene's watchdog the whole frame counts
    // (other chains and the compositing before this one), else this chain's effects.
    const uint64_t elapsed = watchdog_ ? watchdog_->frameRunningNs() : measuring ? meter_->frameElapsedNs() : 0;
    if (elapsed > bound_.limits().chainBoundNs) {
      if (!cutLogged_)
        LogFormat("fx: the frame ran over %llu ms before %s's effect %zu of %zu; the effects from there on are "
                  "left out of the frames that run that long",
                  static_cast<unsigned long long>(bound_.limits().chainBoundNs / 1'000'000), chainName().c_str(),
                  i + 1, fxList_.size());
      cutLogged_ = true;
      break;
    }
    tellWatchdog(i);
    if (measuring) meter_->beginEffect(i);
    if (plane->runsOwnPasses()) {
      FxChainPasses lent{writeFBO_, *tempBuffers_, blankTexture_, picture, input, lastDrawn};
      plane->runOwnPasses(lent);
      input = std::move(lent.effectInput);
      lastDrawn = std::move(lent.lastDrawn);
      passesDrawn_ += lent.passesDrawn;
    } else {
      // A pass that writes every pixel needs no cleared target: the clear would be a full-frame
      // write of its own.
      const bool overwrites = plane->passWritesEveryPixel();
      for (int32_t pass = 0; pass < passes; ++pass) {
        plane->setPassIndex(pass);
        plane->setTexture2(nullptr);
        plane->setDeviceState(nullptr);
        plane->setTexture(input);
        if (overwrites)
          writeFBO_->bindFBOForOverwrite();
        else
          writeFBO_->BindFBO();
        plane->draw();
        exchangeWriteAndWorking();
        input = tempBuffers_->workingFBO();
        lastDrawn = input;
        ++passesDrawn_;
      }
      plane->setTexture(nullptr);
    }
    if (measuring) meter_->endEffect();
  }
  if (measuring) meter_->endFrame();
  if (watchdog_) watchdog_->setPlace(std::string_view());

  // 4. The result.
  if (auto* drawnTarget = dynamic_cast<TextureSourceFBO*>(lastDrawn.get()))
    drawnTarget->copyContentToFBO(*resultFBO_);
  else
    drawInputIntoResult(lastDrawn);

  popMatrices();
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previousFramebuffer));
  glPopAttrib();
  applyCostBound();
  return resultFBO_;
}

void fxQueue::applyCostBound() {
  if (!meter_) return;
  while (std::optional<std::vector<EffectCost>> frame = meter_->takeFrame())
    for (const EffectSwitchOff& off : bound_.takeFrame(*frame)) switchOff(off);
}

void fxQueue::switchOff(const EffectSwitchOff& off) {
  const std::string key = off.entry < structure_.size() ? structure_[off.entry].key : std::string();
  const int32_t type = off.entry < structure_.size() ? structure_[off.entry].deviceParameters.type : 0;
  const int64_t costMs = static_cast<int64_t>((off.costNs + 500'000) / 1'000'000);
  const EffectCostBound::Limits& limits = bound_.limits();
  if (off.byChainBound) {
    LogFormat("fx: %s: effect \"%s\" (type %d) switched off: the chain took over %llu ms a frame for %d frames "
              "in a row and it cost most (%lld ms)",
              chainName().c_str(), key.c_str(), static_cast<int>(type),
              static_cast<unsigned long long>(limits.chainBoundNs / 1'000'000), static_cast<int>(limits.framesInARow),
              static_cast<long long>(costMs));
  } else {
    LogFormat("fx: %s: effect \"%s\" (type %d) switched off: its passes took over %llu ms a frame for %d frames "
              "in a row (%lld ms in the last)",
              chainName().c_str(), key.c_str(), static_cast<int>(type),
              static_cast<unsigned long long>(limits.planeBoundNs / 1'000'000), static_cast<int>(limits.framesInARow),
              static_cast<long long>(costMs));
  }
  if (statusSink_) statusSink_(EffectStatusNote{device_, key, reply::FxStatus::kSwitchedOffSlow, costMs});
}

void fxQueue::tellWatchdog(size_t entry) {
  if (!watchdog_) return;
  const char* key = entry < structure_.size() ? structure_[entry].key.c_str() : "";
  const int type = entry < structure_.size() ? static_cast<int>(structure_[entry].deviceParameters.type) : 0;
  char place[RenderWatchdog::kPlaceBytes + 1];
  std::snprintf(place, sizeof place, "%s, effect %zu of %zu (key \"%.40s\", type %d)", chainName_.c_str(), entry + 1,
                fxList_.size(), key, type);
  watchdog_->setPlace(place);
}

void fxQueue::convertToRGBA(TextureSource& source, TextureSourceFBO& target, const DeviceState* state) {
  target.BindFBO();
  passthrough_->setTexture(borrowed(source));
  passthrough_->setDrawTime(state ? state->currentpositionInCMTime : MediaTime::zero());
  // The codec draw fits the picture's aspect into the quad; undone here, so the picture fills
  // the buffer, which has the picture's own size.
  const glm::vec2 fit = TexturedPlaneDraw::quadScale(source.needsAspectFit(), source.aspect());
  passthrough_->setScale({1.0f / fit.x, 1.0f / fit.y, 1.0f});
  passthrough_->setColor(glm::vec4(1.0f));
  loadIdentityMatrices();
  passthrough_->draw();
  passthrough_->setTexture(nullptr);
}

void fxQueue::drawInputIntoResult(const std::shared_ptr<TextureSource>& input) {
  resultFBO_->BindFBO();
  loadIdentityMatrices();
  inputCopy_->setTexture(input);
  inputCopy_->draw();
  inputCopy_->setTexture(nullptr);
}

bool fxQueue::bindTextureForTime(const MediaTime& time, GLenum textureUnit) {
  if (!resultFBO_->bindTextureForTime(time, textureUnit)) return false;
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  return true;
}

void fxQueue::setRenderer(int virtualScreen) {
  if (blankTexture_) blankTexture_->setRenderer(virtualScreen);
  for (const auto& plane : fxList_) plane->setRenderer(virtualScreen);
}

std::string fxQueue::description() const {
  return stringFormat("<fxQueue: %p effects = %zu active = %u>", static_cast<const void*>(this), fxList_.size(),
                      active_ ? 1u : 0u);
}

}  // namespace tolvane
