/*
 * Builds and draws one ISF effect plane. The constructor copies the ISF dictionary, rewrites its
 * vertex and fragment GLSL, checks the texture units the passes need and compiles the program,
 * retrying with #version lines when needed. It then finds the uniforms of the inputs, makes the
 * persistent and float buffers of the pass plan and uploads the imported images. Per frame, the
 * value, time and date setters fill uniforms; runOwnPasses() sizes every pass, fits the sizes to
 * the memory bound and draws the passes in order through TexturedPlaneISFDraw, which binds images
 * and buffers on units 2 and up. The last pass's buffer becomes the chain's input.
 */
#include "engine/effects/isf/TexturedPlaneWithShaderISF.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>

#include "engine/effects/EffectPlaneRules.h"
#include "engine/effects/isf/FxISFDeviceHandler.h"
#include "engine/effects/isf/ISFShaderTools.h"
#include "engine/effects/isf/IsfPictures.h"
#include "engine/effects/isf/glslTransformer.h"
#include "engine/platform/Log.h"
#include "engine/render/GLState.h"
#include "engine/render/ProgramCache.h"

namespace tolvane {

namespace {

// An imported image, decoded by the loader, in a texture of the render context: uploaded once
// when the plane is made, bound like a still image (no fixed-function texturing: only the
// plane's program samples it). Rows from the top, as a still image's texture holds them.
class IsfPictureTexture final : public TextureSource {
 public:
  // The texture and pixel-store state and the unpack-buffer binding are saved around the upload,
  // so the pixels are read from client memory as tightly packed byte rows, and the caller's GL
  // state is restored afterwards.
  explicit IsfPictureTexture(const IsfPictureView& picture) {
    setSubType(TextureSourceSubType::kImage);
    setCodecSubType(kCodecRGBA);
    setFlipVertical(true);
    GLTexture texture = GLTexture::generate();
    // Without a texture name the constructor returns before setIsReadyToDraw(true) and before the
    // allocation notice.
    if (!texture) return;
    glPushAttrib(GL_TEXTURE_BIT);
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture.name());
    setLinearClampSampling();
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    GLint unpackBuffer = 0;
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(picture.width), static_cast<GLsizei>(picture.height),
                 0, picture.glFormat, GL_UNSIGNED_BYTE, picture.pixels);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpackBuffer));
    glPopClientAttrib();
    glPopAttrib();
    texture_ = std::move(texture);
    const SizeD size{static_cast<double>(picture.width), static_cast<double>(picture.height)};
    setImageSize(size);
    setTextureSize(size);
    // For example, 640 x 480 gives an aspect of 1.333.
    setAspect(size.width / size.height);
    setCodecSupportsAlpha(true);
    setIsReadyToDraw(true);
    // Four bytes a pixel, as in the GL_RGBA internal format: a 640 x 480 image reports 1,228,800
    // bytes.
    postGPUAllocNotification(uint64_t{picture.width} * picture.height * 4);
  }
  ~IsfPictureTexture() override { postDeallocNotification(); }

  bool bindTextureForTime(const MediaTime&, GLenum textureUnit) override {
    glActiveTexture(textureUnit);
    glBindTexture(GL_TEXTURE_2D, texture_.name());
    if (!texture_) return false;
    setLinearClampSampling();
    return true;
  }
  std::string description() const override {
    return stringFormat("<IsfPictureTexture: %p>", static_cast<const void*>(this));
  }

 private:
  GLTexture texture_;
};

// Clamps to the int32 range before the cast, because converting an out-of-range double is
// undefined. NaN gives 0 and fractions go toward zero: -2.7 gives -2, and 3e9 gives INT32_MAX.
int32_t intFromDouble(double v) {
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The "#version" lines a shader without one is tried with: every desktop GLSL version the context
// takes from 1.20 on, oldest first, those from 1.50 on in the compatibility profile. Read once
// (the engine's contexts all run on one renderer); 1.20, 1.30 and 1.50 when the context lists
// none (before GL 4.3).
const std::vector<std::string>& isfRetryVersions() {
  // A function-local static, so it is made once, with the language's thread-safe start-up, from
  // whatever GL context is current on the first call.
  static const std::vector<std::string> versions = [] {
    std::vector<int> numbers;
    GLint count = 0;
    // The query exists only from GL 4.3, so older contexts leave count at 0 and take the fallback.
    if (epoxy_gl_version() >= 43) glGetIntegerv(GL_NUM_SHADING_LANGUAGE_VERSIONS, &count);
    for (GLint i = 0; i < count; ++i) {
      const auto* text = reinterpret_cast<const char*>(glGetStringi(GL_SHADING_LANGUAGE_VERSION, static_cast<GLuint>(i)));
      // Desktop versions are plain numbers ("450"); "300 es", "100" and "" are not ours.
      if (text == nullptr || std::strlen(text) != 3 || !std::all_of(text, text + 3, ::isdigit)) continue;
      const int number = std::atoi(text);
      if (number >= 120) numbers.push_back(number);
    }
    if (numbers.empty()) numbers = {120, 130, 150};
    // Sorting and removing duplicates tries each version once, oldest first: 450, 130, 450 yields
    // 130, then 450.
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::vector<std::string> lines;
    for (int number : numbers)
      lines.push_back("#version " + std::to_string(number) + (number >= 150 ? " compatibility\n" : "\n"));
    return lines;
  }();
  return versions;
}

// The name used in log lines; "(no file)" when the path key is absent or is not a string.
std::string shaderName(const IsfDictionary& dictionary) {
  auto path = dictionary.find(kISFFilePath);
  return path != dictionary.end() && path->is_string() ? path->get<std::string>() : std::string("(no file)");
}

}  // namespace

// ---- one pass ----

void TexturedPlaneISFDraw::draw(SimpleObject& object) {
  // The base draw runs first. Unit 0 then gets the effect input, and unit 2 + i gets entry i of
  // the plane's textures(), the order bindPassBuffers gave the samplers.
  auto* plane = dynamic_cast<TexturedPlane2dFX*>(&object);
  SimpleObjectDraw::draw(object);
  if (plane == nullptr) return;
  const auto& input = plane->texture();
  // A missing input, or one that fails to bind, leaves unit 0 unbound rather than holding a
  // texture left from earlier.
  if (!input || !input->bindTextureForTime(MediaTime::invalid(), GL_TEXTURE0)) {
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  const auto& extra = plane->textures();
  for (size_t i = 0; i < extra.size(); ++i) {
    const GLenum unit = GL_TEXTURE2 + static_cast<GLenum>(i);
    // A buffer not drawn yet has no texture: the unit must not keep an older one.
    if (!extra[i] || !extra[i]->bindTextureForTime(MediaTime::invalid(), unit)) {
      glActiveTexture(unit);
      glBindTexture(GL_TEXTURE_2D, 0);
    }
  }
  glActiveTexture(GL_TEXTURE0);
  // The uniform values set by the per-frame methods are sent here, just before the draw.
  if (auto program = plane->getShader())
    program->useProgramAndSendUniformValues();
  else
    glUseProgram(0);
  glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  drawVBO(true, false);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  if (input) glUseProgram(0);
}

// ---- building ----

TexturedPlaneWithShaderISF::TexturedPlaneWithShaderISF(const IsfDictionary& dictionary) {
  setDeviceType(FxISFDeviceHandler::kDeviceType);
  setGlstate(glState::defaultStateNoBlending());
  // The plane's copy leaves the decoded images out: they are uploaded from the caller's.
  ISFdict_ = IsfDictionary::object();
  for (auto it = dictionary.begin(); it != dictionary.end(); ++it)
    if (it.key() != kISFImportedPictures) ISFdict_[it.key()] = it.value();
  // The transformers read the copy, which no longer holds the images. A fragment shader that does
  // not transform keeps whatever the dictionary held under that key; without one, buildShader logs
  // and makes no program.
  ISFdict_[kISFJSONVertexGLSL] = glslTransformer::transformISFVertexShader(ISFdict_);
  if (auto fragment = glslTransformer::transformISFFragmentShader(ISFdict_)) ISFdict_[kISFJSONFragmentGLSL] = *fragment;
  // A file without PASSES becomes one pass with an empty target, which is the effect output.
  if (!ISFdict_.contains("PASSES")) ISFdict_["PASSES"] = IsfDictionary::array({IsfDictionary::object()});
  drawDelegate_ = std::make_shared<TexturedPlaneISFDraw>();
  setDrawDelegate(drawDelegate_);

  GLint units = 0;
  glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &units);
  // The limit is set before isfPassPlan is called here; maxTextureSide_ keeps its default when the
  // query returns 0.
  ISFShaderTools::setTextureUnitLimit(units);
  GLint maxSide = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
  if (maxSide > 0) maxTextureSide_ = maxSide;

  const IsfPassPlan plan = isfPassPlan(ISFdict_);
  // A GPU reporting 0 units is never refused. A refused plane never compiles, and runOwnPasses
  // draws nothing for it.
  if (units > 0 && plan.textureUnitsNeeded() > units) {
    LogFormat("ISF shader %s needs %d texture units, the GPU has %d", shaderName(ISFdict_).c_str(),
              plan.textureUnitsNeeded(), units);
    refused_ = true;
  }
  // Order matters: the later steps look uniforms up in the program made here, and initExtraBuffers
  // reads the slots_ that initParameters fills.
  buildShader();
  initParameters();
  initExtraBuffers();
  initImportedImages(dictionary);
}

TexturedPlaneWithShaderISF::~TexturedPlaneWithShaderISF() = default;

std::shared_ptr<Shader> TexturedPlaneWithShaderISF::getShader() { return shader_; }

void TexturedPlaneWithShaderISF::buildShader() {
  // Runs at most once. shaderTried_ stays true even when nothing was built, so shader_ then stays
  // null.
  if (shaderTried_ || refused_) return;
  shaderTried_ = true;
  auto vertex = ISFdict_.find(kISFJSONVertexGLSL);
  auto fragment = ISFdict_.find(kISFJSONFragmentGLSL);
  if (vertex == ISFdict_.end() || fragment == ISFdict_.end()) {
    LogFormat("ISF shader %s has no fragment shader", shaderName(ISFdict_).c_str());
    return;
  }
  const auto& vs = vertex->get_ref<const std::string&>();
  const auto& fs = fragment->get_ref<const std::string&>();
  // The program comes from the process's cache (made once per pair of texts; a failure is
  // cached and logged once too).
  const std::string label = "ISF shader " + shaderName(ISFdict_) + " does not compile";
  shader_ = ProgramCache::shared().shaderFor(vs, fs, label, [&] {
    ProgramCache::Built built = ProgramCache::compileAndLink(vs, fs);
    // Shaders written on lenient compilers use newer GLSL without declaring it: implicit int to
    // float conversions and array constructors (1.20), float suffixes, round(), % and bit
    // operations (1.30), fma() and the bit-field functions (4.00), and more. Each version the
    // context takes is tried, oldest first, in the compatibility profile from 1.50 on (which
    // still takes the legacy names the rewriting uses). The first compiler message is the one
    // reported.
    if (built.program || vs.find("#version") != std::string::npos || fs.find("#version") != std::string::npos)
      return built;
    // On a context taking 120 to 460, a shader using round() fails at 1.20 and builds at 1.30.
    for (const std::string& version : isfRetryVersions()) {
      ProgramCache::Built retry = ProgramCache::compileAndLink(version + vs, version + fs);
      if (retry.program) return retry;
    }
    // When every retry fails, the first build is returned, with its message.
    return built;
  });
}

std::shared_ptr<UniformSampler2D> TexturedPlaneWithShaderISF::samplerUniform(const std::string& name) const {
  // Null without a program or when the shader has no such uniform, as an unused sampler may be
  // optimised out.
  return shader_ ? shader_->findUniform<UniformSampler2D>(name) : nullptr;
}

std::shared_ptr<Uniform2f> TexturedPlaneWithShaderISF::sizeUniform(const std::string& samplerName) const {
  // The size uniform's name is the sampler's name plus glslTransformer's suffix.
  return shader_ ? shader_->findUniform<Uniform2f>(samplerName + std::string(glslTransformer::kImageSizeSuffix))
                 : nullptr;
}

void TexturedPlaneWithShaderISF::initParameters() {
  slots_ = isfValueSlots(ISFdict_);
  active_ = std::make_shared<Uniform1fnoGL>("active", 1.0f);
  // slots_ and active_ are made even without a program, so the value count still checks against
  // the device parameters.
  if (!shader_) return;
  // The image input (usually "inputImage") reads the effect input on unit 0.
  for (const auto& input : ISFdict_["INPUTS"]) {
    auto type = input.find("TYPE");
    auto name = input.find("NAME");
    if (type == input.end() || name == input.end() || !type->is_string() || !name->is_string() || *type != "image")
      continue;
    // Every image input's sampler reads unit 0; with several image inputs, inputImageSize_ ends as
    // the last one's.
    if (auto sampler = samplerUniform(name->get<std::string>())) sampler->setData(0);
    inputImageSize_ = sizeUniform(name->get<std::string>());
  }
  renderSize_ = shader_->findUniform<Uniform2f>("RENDERSIZE");
  // 640 x 480 until setTextureDims gives a pass size.
  if (renderSize_) renderSize_->setData({640.0f, 480.0f});
  time_ = shader_->findUniform<Uniform1f>("TIME");
  timeDelta_ = shader_->findUniform<Uniform1f>("TIMEDELTA");
  date_ = shader_->findUniform<Uniform4f>("DATE");
  frameIndexUniform_ = shader_->findUniform<Uniform1i>("FRAMEINDEX");
  passIndexUniform_ = shader_->findUniform<Uniform1i>("PASSINDEX");

  // Parameter 0 is active_ and slot i is parameter i + 1; slotUniforms_[i] stays null when the
  // shader has no uniform of that name.
  ParameterList list{active_};
  for (const auto& slot : slots_) {
    slotUniforms_.push_back(shader_->findUniformByName(slot.name));
    list.push_back(slotUniforms_.back());
  }
  setParams(std::move(list));
}

void TexturedPlaneWithShaderISF::initExtraBuffers() {
  const IsfPassPlan plan = isfPassPlan(ISFdict_);
  std::vector<std::string> numericInputs;
  for (const auto& slot : slots_)
    if (slot.valueCount == 1) numericInputs.push_back(slot.name);
  for (const auto& p : plan.passes) {
    Pass pass;
    pass.target = p.target;
    pass.persistent = p.persistent;
    pass.floatingPoint = p.floatingPoint;
    // A temporary target is a named, non-persistent one other than resultImage; an empty target is
    // the effect output.
    pass.temporary = !p.target.empty() && !p.persistent && p.target != "resultImage";
    // Each pass gets its own size expressions, given the names of the single-value inputs;
    // updateValuesUsingDeviceParameters feeds their values each frame.
    pass.size = std::make_unique<ISFDynamicCGSize>(p.widthExpression, p.heightExpression, numericInputs);
    passes_.push_back(std::move(pass));
  }
  tempBufferNames_ = plan.tempBufferNames;
  permBufferNames_ = plan.permBufferNames;
  // A buffer is floating-point when any pass drawing into it asks for float.
  auto isFloat = [&](const std::string& name) {
    return std::any_of(passes_.begin(), passes_.end(),
                       [&](const Pass& p) { return p.target == name && p.floatingPoint; });
  };
  for (const auto& name : permBufferNames_) {
    // Made at the fixed persistent size and resized when drawn into; these live with the plane, so
    // they keep their contents from frame to frame.
    auto buffer = std::make_shared<TextureSourceFBO>(kPersistentWidth, kPersistentHeight, isFloat(name));
    buffer->setDescription("isf persistent " + name);
    persistentBuffers_[name] = std::move(buffer);
  }
  for (const auto& name : tempBufferNames_) {
    // 8-bit temporaries come from the chain's pool (temporaryBuffer); only the float ones belong
    // to the plane.
    if (!isFloat(name)) continue;
    auto buffer = std::make_shared<TextureSourceFBO>(kPersistentWidth, kPersistentHeight, true);
    buffer->setDescription("isf float " + name);
    floatBuffers_[name] = std::move(buffer);
  }
}

void TexturedPlaneWithShaderISF::initImportedImages(const IsfDictionary& source) {
  if (!shader_) return;
  const IsfPassPlan plan = isfPassPlan(ISFdict_);
  const auto pictures = isfImportedPictures(source);
  // imported_ gets one entry per plan image, in plan order, even without a texture, so entry i
  // keeps unit 2 + i in bindPassBuffers; pictures are matched by index.
  for (size_t i = 0; i < plan.imported.size(); ++i) {
    const auto& image = plan.imported[i];
    auto sampler = samplerUniform(image.samplerName);
    // An image the shader does not sample is not uploaded; its unit stays reserved.
    ImageSampler entry{nullptr, sampler, sizeUniform(image.samplerName)};
    if (sampler) {
      if (i < pictures.size() && pictures[i])
        entry.texture = std::make_shared<IsfPictureTexture>(*pictures[i]);
      else
        LogFormat("ISF image %s was not decoded when the shader was loaded; its unit reads nothing",
                  image.path.c_str());
    }
    imported_.push_back(std::move(entry));
  }
}

// ---- per frame ----

void TexturedPlaneWithShaderISF::updateValuesUsingDeviceParameters(const std::vector<double>& values) {
  // values[0] is active, and a slot's values start at its firstValue. When the count does not
  // match, every uniform keeps its value and one log line is written, yet the frame index still
  // advances.
  if (values.size() != static_cast<size_t>(isfValueCount(slots_))) {
    if (!countMismatchLogged_) logLine("error devparams.count!= parameters.count");
    countMismatchLogged_ = true;
  } else {
    active_->setData(uniformValueFromDouble(values[0]));
    for (size_t i = 0; i < slots_.size(); ++i) {
      const IsfValueSlot& slot = slots_[i];
      const double* v = &values[static_cast<size_t>(slot.firstValue)];
      // Single values drive the pass size expressions even when the shader has no uniform for
      // them.
      if (slot.valueCount == 1)
        for (auto& pass : passes_) pass.size->setInputValue(slot.name, v[0]);
      const auto& uniform = i < slotUniforms_.size() ? slotUniforms_[i] : nullptr;
      if (!uniform) continue;
      // The uniform's own type picks the conversion. A vector uniform takes values only when the
      // slot has enough of them; otherwise it is left unchanged.
      if (auto u = std::dynamic_pointer_cast<Uniform1f>(uniform)) {
        u->setData(uniformValueFromDouble(v[0]));
      } else if (auto u = std::dynamic_pointer_cast<Uniform1i>(uniform)) {
        u->setData(intFromDouble(v[0]));
      } else if (auto u = std::dynamic_pointer_cast<Uniform2f>(uniform); u && slot.valueCount >= 2) {
        u->setData({uniformValueFromDouble(v[0]), uniformValueFromDouble(v[1])});
      } else if (auto u = std::dynamic_pointer_cast<Uniform4f>(uniform); u && slot.valueCount >= 4) {
        u->setData({uniformValueFromDouble(v[0]), uniformValueFromDouble(v[1]), uniformValueFromDouble(v[2]),
                    uniformValueFromDouble(v[3])});
      }
    }
  }
  // Advances once per call, whatever the count check found.
  ++frameIndex_;
  if (frameIndexUniform_) frameIndexUniform_->setData(frameIndex_);
}

void TexturedPlaneWithShaderISF::setShaderTime(float seconds) {
  // TIMEDELTA is the difference from the previous call: 1.5 and then 1.55 gives 0.05.
  if (timeDelta_) timeDelta_->setData(seconds - previousTime_);
  if (time_) time_->setData(seconds);
  previousTime_ = seconds;
}

void TexturedPlaneWithShaderISF::setShaderDate(const std::array<float, 4>& date) {
  if (date_) date_->setData({date[0], date[1], date[2], date[3]});
}

void TexturedPlaneWithShaderISF::setTextureDims(SizeD size) {
  if (renderSize_) renderSize_->setData({static_cast<float>(size.width), static_cast<float>(size.height)});
}

void TexturedPlaneWithShaderISF::setPassIndex(int32_t pass) {
  if (passIndexUniform_) passIndexUniform_->setData(pass);
}

void TexturedPlaneWithShaderISF::setRenderer(int virtualScreen) {
  for (auto& image : imported_)
    if (image.texture) image.texture->setRenderer(virtualScreen);
}

// After a frame, the sizes actually drawn (after the memory fit); before one, the expressions'
// current sizes.
std::vector<IsfSize> TexturedPlaneWithShaderISF::passSizes() const {
  if (!drawnSizes_.empty()) return drawnSizes_;
  std::vector<IsfSize> out;
  for (const auto& pass : passes_) out.push_back(pass.size->getSize());
  return out;
}

std::shared_ptr<TextureSourceFBO> TexturedPlaneWithShaderISF::persistentBuffer(const std::string& name) const {
  auto it = persistentBuffers_.find(name);
  return it == persistentBuffers_.end() ? nullptr : it->second;
}

std::shared_ptr<TextureSourceFBO> TexturedPlaneWithShaderISF::temporaryBuffer(const std::string& name,
                                                                             FxChainPasses& chain) const {
  // A float temporary is the plane's own; any other is the pool's buffer of that name.
  if (auto it = floatBuffers_.find(name); it != floatBuffers_.end()) return it->second;
  return chain.tempBuffers.getFBO(name);
}

void TexturedPlaneWithShaderISF::bindPassBuffers(size_t pass, FxChainPasses& chain) {
  auto& bound = textures();
  bound.clear();
  // Units from 2 up, in a fixed order: imported images, then temporaries, then persistent buffers.
  // textures() gets the textures in the same order. With two images, the first temporary is on
  // unit 4.
  int32_t unit = 2;
  auto setUnit = [&](const std::string& name, const std::shared_ptr<TextureSource>& texture) {
    if (auto sampler = samplerUniform(name)) sampler->setData(unit);
    if (auto size = sizeUniform(name); size && texture) {
      const SizeD s = texture->textureSize();
      size->setData({static_cast<float>(s.width), static_cast<float>(s.height)});
    }
    bound.push_back(texture);
    ++unit;
  };
  for (const auto& image : imported_) {
    if (image.sampler) image.sampler->setData(unit);
    if (image.size && image.texture) {
      // Imported images report their image size; buffers report their texture size.
      const SizeD s = image.texture->imageSize();
      image.size->setData({static_cast<float>(s.width), static_cast<float>(s.height)});
    }
    bound.push_back(image.texture);
    ++unit;
  }
  for (const auto& name : tempBufferNames_) {
    // A pass reads its own temporary target as transparent black.
    if (name == passes_[pass].target)
      setUnit(name, chain.blankTexture);
    else
      setUnit(name, temporaryBuffer(name, chain));
  }
  for (const auto& name : permBufferNames_) {
    auto& buffer = persistentBuffers_[name];
    // A persistent buffer starts transparent black: its first bind makes and clears it.
    if (buffer->RenderTexture() == 0) buffer->BindFBO();
    setUnit(name, buffer);
  }
}

void TexturedPlaneWithShaderISF::drawCopy(const std::shared_ptr<TextureSourceFBO>& from, TextureSourceFBO& to) {
  // A copy with no program, reading unit 0 through the fixed function; the caller sizes the target
  // to the source first.
  to.BindFBO();
  glUseProgram(0);
  // The pass before left its buffers enabled on units 2 and up (with GL_REPLACE): the copy
  // must read unit 0 alone.
  disableFixedFunctionTexturingFrom(GL_TEXTURE1);
  glActiveTexture(GL_TEXTURE0);
  from->bindTextureForTime(MediaTime::invalid(), GL_TEXTURE0);
  glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
  drawDelegate_->drawVBO(true, true);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void TexturedPlaneWithShaderISF::runOwnPasses(FxChainPasses& chain) {
  // Nothing is drawn for a refused plane or for one without a program or passes; chain.effectInput
  // then stays as it was.
  if (refused_ || !shader_ || passes_.empty()) return;
  // The pool gets this plane's temporary names before any buffer is asked for by name.
  chain.tempBuffers.renameSetTo(tempBufferNames_);
  if (inputImageSize_)
    inputImageSize_->setData({static_cast<float>(chain.sourceSize.width), static_cast<float>(chain.sourceSize.height)});
  // What was just drawn becomes the working buffer, which is the effect's output, and the old
  // working buffer becomes the next write buffer.
  auto exchangeWriteAndWorking = [&chain]() {
    auto working = chain.tempBuffers.workingFBO();
    chain.tempBuffers.setWorkingFBO(chain.writeFBO);
    chain.writeFBO = working;
  };
  // Every pass's size for this frame, then the memory bound over all of them.
  std::vector<IsfPassBuffer> buffers;
  buffers.reserve(passes_.size());
  for (const Pass& pass : passes_) {
    const bool kept = !pass.target.empty() && pass.target != "resultImage";
    // Each size is evaluated against the source size, with the GPU's largest side passed in. Only
    // named targets other than resultImage count as kept buffers.
    buffers.push_back({pass.size->setSize(chain.sourceSize.width, chain.sourceSize.height, maxTextureSide_),
                       kept ? pass.target : std::string(), pass.floatingPoint});
  }
  // True when the fit shrank the sizes; logged once per plane.
  if (fitIsfPassSizesToMemory(buffers, chain.sourceSize.width, chain.sourceSize.height) && !sizeBoundLogged_) {
    LogFormat("ISF shader %s: its passes would take more than %.0f times the memory of the %.0f x %.0f picture; "
              "drawn smaller",
              shaderName(ISFdict_).c_str(), kIsfPassBudgetPictures, chain.sourceSize.width, chain.sourceSize.height);
    sizeBoundLogged_ = true;
  }
  drawnSizes_.clear();
  for (const auto& buffer : buffers) drawnSizes_.push_back(buffer.size);

  std::shared_ptr<TextureSource> output;
  for (size_t p = 0; p < passes_.size(); ++p) {
    Pass& pass = passes_[p];
    const bool last = p + 1 == passes_.size();
    setPassIndex(static_cast<int32_t>(p));
    // Every pass starts from the effect input on unit 0, with no second texture and no device
    // state.
    setTexture2(nullptr);
    setDeviceState(nullptr);
    setTexture(chain.effectInput);

    const IsfSize size = drawnSizes_[p];
    // The float write buffer is made on the first float pass.
    if (pass.floatingPoint && !floatWriteFBO_) {
      floatWriteFBO_ = std::make_shared<TextureSourceFBO>(kPersistentWidth, kPersistentHeight, true);
      floatWriteFBO_->setDescription("isf float write");
    }
    if (!chain.writeFBO) chain.writeFBO = std::make_shared<TextureSourceFBO>(kPersistentWidth, kPersistentHeight, false);
    // An 8-bit temporary target before the last pass is drawn in place, in the pool's buffer of
    // its name (its own pass reads it as blank, see bindPassBuffers): each buffer keeps its size
    // from frame to frame. Handing buffers round instead would resize one every frame, and a
    // resize allocates the texture anew.
    std::shared_ptr<TextureSourceFBO> inPlace =
        pass.temporary && !last && !pass.floatingPoint ? chain.tempBuffers.getFBO(pass.target) : nullptr;
    // The write target is the in-place pool buffer, else the float write buffer, else the chain's
    // write buffer.
    std::shared_ptr<TextureSourceFBO>& write = inPlace ? inPlace : pass.floatingPoint ? floatWriteFBO_ : chain.writeFBO;
    write->resizeWithWidth(bufferSideForSize(size.width), bufferSideForSize(size.height), false);
    setTextureDims({size.width, size.height});
    bindPassBuffers(p, chain);
    write->BindFBO();
    draw();
    ++chain.passesDrawn;

    const bool buffered = !pass.target.empty() && pass.target != "resultImage";
    if (pass.floatingPoint) {
      // Float output goes to the plane's own float buffer of the target; the effect's output is
      // an 8-bit picture drawn from it.
      std::shared_ptr<TextureSourceFBO> drawn = floatWriteFBO_;
      // The drawn float buffer is swapped into its target's slot, and the slot's former buffer
      // becomes the next float write buffer, so nothing is copied.
      if (buffered) {
        auto& keep = pass.persistent ? persistentBuffers_[pass.target] : floatBuffers_[pass.target];
        std::swap(floatWriteFBO_, keep);
        drawn = keep;
      }
      if (last) {
        // The last float pass is copied into the 8-bit write buffer at its own size, which then
        // becomes the working buffer.
        chain.writeFBO->resizeWithWidth(drawn->Width(), drawn->Height(), false);
        drawCopy(drawn, *chain.writeFBO);
        exchangeWriteAndWorking();
        output = chain.tempBuffers.workingFBO();
      }
    } else if (inPlace) {
      // Drawn where the later passes read it.
    } else if (pass.temporary && !last) {
      // The pool now holds what was drawn, and its former buffer, or a new one, becomes the next
      // write buffer.
      auto former = chain.tempBuffers.swapFBONamed(pass.target, chain.writeFBO);
      chain.writeFBO = former ? former : std::make_shared<TextureSourceFBO>(kPersistentWidth, kPersistentHeight, false);
    } else if (pass.persistent) {
      if (last) {
        // A last persistent pass is copied into the working buffer before the swap, so the output
        // and the kept contents both hold the drawn picture.
        chain.writeFBO->copyContentToFBO(*chain.tempBuffers.workingFBO());
        output = chain.tempBuffers.workingFBO();
      }
      // Later passes, and the next frame, read the drawn contents as this persistent buffer.
      std::swap(chain.writeFBO, persistentBuffers_[pass.target]);
    } else if (last) {
      exchangeWriteAndWorking();
      output = chain.tempBuffers.workingFBO();
    }
  }
  // The plane holds no buffers after the frame; without an output, the chain's input and last
  // drawn picture stay as they were.
  setTexture(nullptr);
  textures().clear();
  if (output) {
    chain.effectInput = output;
    chain.lastDrawn = output;
  }
}

}  // namespace tolvane
