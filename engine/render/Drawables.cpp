/*
 * Implements the planes' state and program setup. The vector and colour accessors copy whole
 * values under their own mutex. A plane's draw hands it to its weakly held delegate. A shader
 * plane builds its program on first use and caches it. A mixer builds one program per fragment
 * name, each with its own uniform objects; setCFType then picks a mode, sets its program as the
 * plane's shader and makes its uniforms current through connectUniformsForCFType.
 */
#include "engine/render/Drawables.h"

#include <limits>

#include "engine/platform/Log.h"
#include "engine/render/DrawDelegates.h"

namespace tolvane {

// ---- Object3D ----

glm::vec3 Object3D::position() const {
  std::lock_guard lock(vectorMutex_);
  return position_;
}
void Object3D::setPosition(const glm::vec3& v) {
  std::lock_guard lock(vectorMutex_);
  position_ = v;
}
glm::vec3 Object3D::rotation() const {
  std::lock_guard lock(vectorMutex_);
  return rotation_;
}
void Object3D::setRotation(const glm::vec3& v) {
  std::lock_guard lock(vectorMutex_);
  rotation_ = v;
}
glm::vec3 Object3D::scale() const {
  std::lock_guard lock(vectorMutex_);
  return scale_;
}
void Object3D::setScale(const glm::vec3& v) {
  std::lock_guard lock(vectorMutex_);
  scale_ = v;
}

// ---- SimpleObject ----

SimpleObject::SimpleObject() = default;

void SimpleObject::draw() {
  // The delegate is held weakly, so once it has been destroyed lock() yields nullptr and the plane
  // draws nothing.
  if (auto delegate = drawDelegate()) delegate->draw(*this);
}

glm::vec4 SimpleObject::color() const {
  std::lock_guard lock(colorMutex_);
  return color_;
}
void SimpleObject::setColor(const glm::vec4& c) {
  std::lock_guard lock(colorMutex_);
  color_ = c;
}

// ---- TexturedPlaneWithShader ----

TexturedPlaneWithShader::TexturedPlaneWithShader()
    : TexturedPlaneWithShader("noTransformCF.vert", "DebugRGB.frag") {}

TexturedPlaneWithShader::TexturedPlaneWithShader(std::string vertexShaderName, std::string fragmentShaderName,
                                                 kivCrypto crypto)
    : vShaderName_(std::move(vertexShaderName)),
      fShaderName_(std::move(fragmentShaderName)),
      crypto_(std::move(crypto)) {}

std::shared_ptr<Shader> TexturedPlaneWithShader::getShader() {
  // A cached program is returned as it is, so cacheUniforms runs only after a fresh build, once
  // per program.
  if (auto existing = shader()) return existing;
  std::shared_ptr<Shader> built = Shader::initWithVertexShaderFileName(vShaderName_, fShaderName_, crypto_);
  // Nothing is cached on failure, so the next call tries the build again.
  if (!built) return nullptr;
  setShader(built);
  cacheUniforms();
  return built;
}

namespace {

// "sourceA" reads unit 0 and "sourceB" unit 1, in every two-texture program.
void pointSamplersAtUnits(const Shader& program) {
  // A program without one of these samplers is skipped for that name; the other is still set.
  if (auto a = program.findUniform<Uniform1i>("sourceA")) a->setData(0);
  if (auto b = program.findUniform<Uniform1i>("sourceB")) b->setData(1);
}

}  // namespace

void TexturedPlaneWithShader::cacheUniforms() {
  if (auto program = shader()) pointSamplersAtUnits(*program);
}

std::shared_ptr<Shader> TexturedPlaneWithShader::shader() const {
  std::lock_guard lock(shaderMutex_);
  return shader_;
}

void TexturedPlaneWithShader::setShader(std::shared_ptr<Shader> shader) {
  std::lock_guard lock(shaderMutex_);
  shader_ = std::move(shader);
}

// ---- TexturedPlaneMixer ----


namespace {

// The program's uniform of that name when it has one of the class, else a placeholder.
template <typename Real, typename Placeholder>
std::shared_ptr<Real> uniformOrPlaceholder(const Shader* shader, const std::string& name) {
  // A mode whose program failed passes nullptr here and so gets placeholders for all seven values,
  // which lets callers set values without checking for null.
  if (shader != nullptr)
    if (auto found = shader->findUniform<Real>(name)) return found;
  return std::make_shared<Placeholder>(name, Uniform::kNoLocation);
}

}  // namespace

TexturedPlaneMixer::TexturedPlaneMixer(kivCrypto crypto)
    : TexturedPlaneMixer(shaderNames(kCrossfadeModeShaders), std::move(crypto)) {}

TexturedPlaneMixer::TexturedPlaneMixer(const std::vector<std::string>& fragmentShaderNames, kivCrypto crypto)
    : TexturedPlaneWithShader(std::string(kMixerVertexShader), "", std::move(crypto)) {
  initAllShadersWithCollection(fragmentShaderNames);
}

TexturedPlaneMixer::Mode TexturedPlaneMixer::placeholderMode() {
  Mode mode;
  mode.amount = std::make_shared<Uniform1fnoGL>("fade_start", 0.0f);
  mode.fade = std::make_shared<Uniform1fnoGL>("fade_end", 0.0f);
  mode.luma = std::make_shared<Uniform1fnoGL>("luma", 0.0f);
  mode.param1 = std::make_shared<Uniform1fnoGL>("param1", 0.0f);
  mode.param2 = std::make_shared<Uniform1fnoGL>("param2", 0.0f);
  mode.param3 = std::make_shared<Uniform1fnoGL>("param3", 0.0f);
  mode.key = std::make_shared<Uniform4fnoGL>("key", glm::vec4(0.0f));
  return mode;
}

void TexturedPlaneMixer::initAllShadersWithCollection(const std::vector<std::string>& fragmentShaderNames) {
  vShaderName_ = std::string(kMixerVertexShader);
  std::vector<Mode> modes;
  // The modes are built in a local list and moved into modes_ in one step, so a rebuild replaces
  // the whole previous list.
  modes.reserve(fragmentShaderNames.size());
  for (const std::string& name : fragmentShaderNames) {
    Mode mode;
    mode.shader = Shader::initWithVertexShaderFileName(std::string(kMixerVertexShader), name, crypto_);
    if (mode.shader) {
      pointSamplersAtUnits(*mode.shader);
    } else {
      // A failed program still gets its Mode, so later modes keep their numbers. For example, if
      // the second of three names fails, mode 2 is still the third shader and mode 1 draws without
      // a program.
      LogFormat("Mixer: no program for %s; the mode draws nothing", name.c_str());
    }
    const Shader* program = mode.shader.get();
    mode.amount = uniformOrPlaceholder<Uniform1f, Uniform1fnoGL>(program, "fade_start");
    mode.fade = uniformOrPlaceholder<Uniform1f, Uniform1fnoGL>(program, "fade_end");
    mode.luma = uniformOrPlaceholder<Uniform1f, Uniform1fnoGL>(program, "luma");
    mode.param1 = uniformOrPlaceholder<Uniform1f, Uniform1fnoGL>(program, "param1");
    mode.param2 = uniformOrPlaceholder<Uniform1f, Uniform1fnoGL>(program, "param2");
    mode.param3 = uniformOrPlaceholder<Uniform1f, Uniform1fnoGL>(program, "param3");
    mode.key = uniformOrPlaceholder<Uniform4f, Uniform4fnoGL>(program, "key");
    modes.push_back(std::move(mode));
  }
  modes_ = std::move(modes);
  // With an empty name list this still works: mode 0 is clamped, the shader becomes nullptr and
  // the placeholder uniforms become current.
  setCFType(0);
}

void TexturedPlaneMixer::setCFType(int32_t mode) {
  // Callers pass the mode numbers they receive from the devices unchecked.
  if (mode < 0 || static_cast<size_t>(mode) >= modes_.size()) mode = 0;
  crossfadeType_ = mode;
  // The empty check is needed because modes_[0] would be out of range when no names were given.
  setShader(modes_.empty() ? nullptr : modes_[static_cast<size_t>(mode)].shader);
  connectUniformsForCFType(mode);
}

void TexturedPlaneMixer::connectUniformsForCFType(int32_t mode) {
  // This is clamped again because the method is public and can be called without setCFType.
  if (mode < 0 || static_cast<size_t>(mode) >= modes_.size()) mode = 0;
  if (modes_.empty()) {
    current_ = placeholderMode();
    return;
  }
  // This copies the Mode's shared pointers, so current_ shares the uniform objects of that mode. A
  // value set through crossfadeAmount() therefore lands on the mode's own object and is still
  // there when the mode is selected again.
  current_ = modes_[static_cast<size_t>(mode)];
}

}  // namespace tolvane
