#include "engine/effects/TexturedPlane2dFX.h"

#include <algorithm>

#include "engine/effects/EffectPlaneRules.h"
#include "engine/platform/Log.h"
#include "engine/render/ProgramCache.h"

namespace tolvane {

std::atomic<uint64_t> TexturedPlane2dFX::programBuildsTried_{0};

namespace {

constexpr const char* kEffectVertexShader = "noTransform.vert";

}  // namespace

TexturedPlane2dFX::TexturedPlane2dFX() {
  // Nothing to build: the plain plane never draws.
  buildTried_ = true;
  setGlstate(glState::defaultStateNoBlending());
}

TexturedPlane2dFX::TexturedPlane2dFX(std::string_view fxName, kivCrypto crypto)
    : TexturedPlaneWithShader(kEffectVertexShader, std::string(fxName) + ".frag", std::move(crypto)) {
  setGlstate(glState::defaultStateNoBlending());
  // No name, no program: the plane stays as the plain one.
  if (fxName.empty()) buildTried_ = true;
  getShader();
}

std::shared_ptr<Shader> TexturedPlane2dFX::getShader() {
  if (buildTried_) return shader();
  buildTried_ = true;
  programBuildsTried_.fetch_add(1, std::memory_order_relaxed);
  // The texts are read here; the program comes from the cache when another plane (of this chain
  // or an earlier one) was built from the same texts.
  std::shared_ptr<Shader> built;
  const std::optional<std::string> vertex = crypto_.decryptStringResource(vShaderName_);
  const std::optional<std::string> fragment = vertex ? crypto_.decryptStringResource(fShaderName_) : std::nullopt;
  if (vertex && fragment) built = ProgramCache::shared().shaderFor(*vertex, *fragment);
  programFailed_ = built == nullptr;
  if (built) {
    setShader(built);
    cacheUniforms();
    discards_ = fragment->find("discard") != std::string::npos;
  }
  return built;
}

bool TexturedPlane2dFX::passWritesEveryPixel() const {
  return !programFailed_ && shader() != nullptr && !discards_ && !glstate().blendEnable();
}

void TexturedPlane2dFX::updateValuesUsingDeviceParameters(const std::vector<double>& values) {
  const size_t n = std::min(parameters_.size(), values.size());
  for (size_t i = 0; i < n; ++i) {
    // The built-in lists hold float objects only; a slot of another kind is left alone.
    if (auto* value = dynamic_cast<Uniform1f*>(parameters_[i].get())) value->setData(uniformValueFromDouble(values[i]));
  }
}

void TexturedPlane2dFX::setShaderTime(float /*seconds*/) {}
void TexturedPlane2dFX::setShaderDate(const std::array<float, 4>& /*date*/) {}
void TexturedPlane2dFX::setAspect(float /*aspect*/) {}
void TexturedPlane2dFX::setPassIndex(int32_t /*pass*/) {}
void TexturedPlane2dFX::setTextureDims(SizeD /*size*/) {}
int32_t TexturedPlane2dFX::multipassRender() { return 1; }

bool TexturedPlane2dFX::isActive() const {
  if (parameters_.empty()) return false;
  const auto* active = dynamic_cast<const Uniform1f*>(parameters_.front().get());
  return active != nullptr && planeIsActiveForValue(active->data());
}

// ---- TexturedPlane2dFXDraw ----

void TexturedPlane2dFXDraw::draw(SimpleObject& object) {
  auto* plane = dynamic_cast<TexturedPlane2dFX*>(&object);
  if (plane == nullptr) {
    SimpleObjectDraw::draw(object);
    return;
  }
  SimpleObjectDraw::draw(object);
  const std::shared_ptr<TextureSource>& input = plane->texture();
  if (input) {
    input->bindTextureForTime(MediaTime::invalid(), GL_TEXTURE0);
  } else {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  const auto& extra = plane->textures();
  for (size_t i = 0; i < extra.size(); ++i)
    if (extra[i]) extra[i]->bindTextureForTime(MediaTime::invalid(), GL_TEXTURE2 + static_cast<GLenum>(i));
  glActiveTexture(GL_TEXTURE0);
  if (auto program = plane->getShader())
    program->useProgramAndSendUniformValues();
  else
    glUseProgram(0);  // a copy of the texture, with fixed-function texturing
  glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  drawVBO(true, true);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  if (input) glUseProgram(0);
}

}  // namespace tolvane
