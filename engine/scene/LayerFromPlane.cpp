#include "engine/scene/LayerFromPlane.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <typeinfo>

#include "engine/platform/Log.h"
#include "engine/render/MixerShaders.h"

namespace tolvane {
namespace {

constexpr const char* kVertexShader = "blendFromPlane.vert";
constexpr const char* kLayerFromPlaneDefine = "#define LAYER_FROM_PLANE\n";
constexpr const char* kOverTransparentDefine = "#define OVER_TRANSPARENT\n";

// A quad corner on the viewport's boundary counts as covering it up to this much (in the quad's
// own units): pixel centres lie half a pixel inside the viewport.
constexpr double kCoverSlack = 1.0e-5;
// The ring reaches this much further than needed.
constexpr double kRingMargin = 1.01;
// A sample this close to a texel centre (in texels) filters to the texel itself.
constexpr double kTexelCentreSlack = 1.0e-3;

// The fragment source of a blend mode with the defines: they go right after the #version line,
// which must stay first.
std::optional<std::string> withDefines(std::string source, const std::string& defines) {
  const size_t version = source.find("#version");
  if (version == std::string::npos) return std::nullopt;
  const size_t lineEnd = source.find('\n', version);
  if (lineEnd == std::string::npos) return std::nullopt;
  source.insert(lineEnd + 1, defines);
  return source;
}

// Whether the texture bound on the active unit shows, under fixed-function texturing with a white
// colour, exactly what a shader samples from it: a 2D texture (no higher-precedence target on),
// GL_REPLACE or GL_MODULATE, a format with colour channels (alpha-only formats show white under
// fixed-function texturing; depth formats follow the depth texture mode).
bool boundTextureShowsItsTexels() {
  if (!glIsEnabled(GL_TEXTURE_2D)) return false;
  for (GLenum target : {GL_TEXTURE_CUBE_MAP, GL_TEXTURE_3D, GL_TEXTURE_RECTANGLE})
    if (glIsEnabled(target)) return false;
  GLint texture = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
  if (texture == 0) return false;
  GLint env = 0;
  glGetTexEnviv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, &env);
  if (env != GL_REPLACE && env != GL_MODULATE) return false;
  GLint depth = 0, red = 0, luminance = 0, intensity = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_DEPTH_SIZE, &depth);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_RED_SIZE, &red);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_LUMINANCE_SIZE, &luminance);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTENSITY_SIZE, &intensity);
  return depth == 0 && (red > 0 || luminance > 0 || intensity > 0);
}

// The vertices of one blend: the plane's quad (positions and texture coordinates as the plane's
// own pass sends them, coverage 1), then, when the ring is needed, four quads around it, each
// between one edge of the quad and the same edge scaled about the centre (coverage 0).
struct Geometry {
  static constexpr size_t kMaxVertices = 4 + 4 * 4;
  std::array<float, kMaxVertices * 2> positions{};
  std::array<float, kMaxVertices * 2> texCoords{};
  std::array<float, kMaxVertices> coverage{};
  GLsizei count = 0;

  void add(float x, float y, float s, float t, float covered) {
    const auto i = static_cast<size_t>(count++);
    positions[2 * i] = x;
    positions[2 * i + 1] = y;
    texCoords[2 * i] = s;
    texCoords[2 * i + 1] = t;
    coverage[i] = covered;
  }
};

Geometry planeGeometry(bool flip, double ringScale) {
  // The first and third sub-arrays of the plain delegate's quad buffer (or the fifth, flipped).
  const float* corners = SimpleObjectVBODraw::kQuadVertices.data();
  const float* coords = SimpleObjectVBODraw::kQuadVertices.data() + (flip ? 32 : 16);
  Geometry g;
  for (size_t i = 0; i < 4; ++i) g.add(corners[2 * i], corners[2 * i + 1], coords[2 * i], coords[2 * i + 1], 1.0f);
  if (ringScale <= 1.0) return g;
  const auto k = static_cast<float>(ringScale);
  for (size_t i = 0; i < 4; ++i) {
    const size_t j = (i + 1) % 4;
    const float xi = corners[2 * i], yi = corners[2 * i + 1];
    const float xj = corners[2 * j], yj = corners[2 * j + 1];
    g.add(xi, yi, 0.0f, 0.0f, 0.0f);
    g.add(xj, yj, 0.0f, 0.0f, 0.0f);
    g.add(k * xj, k * yj, 0.0f, 0.0f, 0.0f);
    g.add(k * xi, k * yi, 0.0f, 0.0f, 0.0f);
  }
  return g;
}

std::array<double, 16> currentPlaneMatrix() {
  std::array<float, 16> projection{}, modelview{};
  glGetFloatv(GL_PROJECTION_MATRIX, projection.data());
  glGetFloatv(GL_MODELVIEW_MATRIX, modelview.data());
  std::array<double, 16> m{};
  for (size_t col = 0; col < 4; ++col)
    for (size_t row = 0; row < 4; ++row) {
      double sum = 0.0;
      for (size_t k = 0; k < 4; ++k) sum += double(projection[k * 4 + row]) * double(modelview[col * 4 + k]);
      m[col * 4 + row] = sum;
    }
  return m;
}

}  // namespace

std::optional<double> ringScaleForPlaneMatrix(const std::array<double, 16>& m) {
  for (double v : m)
    if (!std::isfinite(v)) return std::nullopt;
  // Affine: w = 1 wherever the quad goes (the plane lies at z = 0 of its own space).
  if (m[3] != 0.0 || m[7] != 0.0 || m[15] != 1.0) return std::nullopt;
  // Flat in depth and inside the clip range, so that clipping takes nothing away.
  if (m[2] != 0.0 || m[6] != 0.0 || !(std::abs(m[14]) < 1.0)) return std::nullopt;
  const double a = m[0], b = m[4], c = m[1], d = m[5], tx = m[12], ty = m[13];
  const double det = a * d - b * c;
  if (!(std::abs(det) > 1.0e-12)) return std::nullopt;
  // The viewport's corners in the quad's own units; the quad is [-1, 1] x [-1, 1] there.
  double reach = 0.0;
  for (double cx : {-1.0, 1.0})
    for (double cy : {-1.0, 1.0}) {
      const double x = (d * (cx - tx) - b * (cy - ty)) / det;
      const double y = (a * (cy - ty) - c * (cx - tx)) / det;
      reach = std::max({reach, std::abs(x), std::abs(y)});
    }
  if (reach <= 1.0 + kCoverSlack) return 1.0;
  const double scale = reach * kRingMargin;
  if (!(scale <= kMaxRingScale)) return std::nullopt;
  return scale;
}

bool samplesTexelCentres(const std::array<double, 16>& m, const SizeD& targetSize, const SizeD& texelSize,
                         bool flip) {
  if (!ringScaleForPlaneMatrix(m)) return false;
  const double a = m[0], b = m[4], c = m[1], d = m[5], tx = m[12], ty = m[13];
  const double det = a * d - b * c;
  // Texel coordinates (u, v) of the pixel centre (px, py).
  auto texel = [&](double px, double py, double& u, double& v) {
    const double x = 2.0 * px / targetSize.width - 1.0 - tx;
    const double y = 2.0 * py / targetSize.height - 1.0 - ty;
    const double lx = (d * x - b * y) / det;
    const double ly = (a * y - c * x) / det;
    u = (lx + 1.0) / 2.0 * texelSize.width;
    v = (flip ? (ly + 1.0) : (1.0 - ly)) / 2.0 * texelSize.height;
  };
  double u0 = 0, v0 = 0, ux = 0, vx = 0, uy = 0, vy = 0;
  texel(0.5, 0.5, u0, v0);
  texel(1.5, 0.5, ux, vx);
  texel(0.5, 1.5, uy, vy);
  const double step[2][2] = {{ux - u0, uy - u0}, {vx - v0, vy - v0}};
  // One texel per pixel step: a signed permutation.
  double whole[2][2];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) whole[i][j] = std::round(step[i][j]);
  const bool permutation = std::abs(whole[0][0] * whole[1][1] - whole[0][1] * whole[1][0]) == 1.0 &&
                           std::abs(whole[0][0]) + std::abs(whole[0][1]) == 1.0 &&
                           std::abs(whole[1][0]) + std::abs(whole[1][1]) == 1.0;
  if (!permutation) return false;
  // How far from a texel centre any pixel centre of the target lands.
  const double off = std::max(std::abs(u0 - 0.5 - std::round(u0 - 0.5)), std::abs(v0 - 0.5 - std::round(v0 - 0.5))) +
                     (std::abs(step[0][0] - whole[0][0]) + std::abs(step[1][0] - whole[1][0])) * targetSize.width +
                     (std::abs(step[0][1] - whole[0][1]) + std::abs(step[1][1] - whole[1][1])) * targetSize.height;
  return off < kTexelCentreSlack;
}

LayerFromPlaneBlender::LayerFromPlaneBlender(kivCrypto crypto)
    : crypto_(std::move(crypto)), programs_(kBlendModeShaders.size() + 1) {}

bool LayerFromPlaneBlender::planeQualifies(const TexturedPlane& plane, const SimpleObjectDraw* plainDelegate) {
  const auto delegate = plane.drawDelegate();
  if (!delegate || delegate.get() != plainDelegate || typeid(plane) != typeid(TexturedPlane)) return false;
  if (!plane.cacheRenderOutput()) return false;
  const auto& picture = plane.latestRenderOutput();
  if (!picture || picture->floatingPoint()) return false;
  const auto& texture = plane.texture();
  if (!texture || !texture->isReadyToDraw() || !texture->usesNormalizedCoords()) return false;
  if (TexturedPlaneDraw::hasCodecProgram(texture->codecSubType())) return false;
  if (const auto& chain = plane.fxStack1(); chain && chain->active()) return false;
  if (plane.color() != glm::vec4(1.0f)) return false;
  return !plane.glstate().blendEnable();
}

const LayerFromPlaneBlender::Program* LayerFromPlaneBlender::programFor(int32_t mode, bool overTransparent) {
  // Over transparent black every mode gives the same: one program, the last slot, made from
  // mode 0's source.
  const size_t index = overTransparent ? 0 : modeIndex(mode, kBlendModeShaders.size());
  Program& slot = programs_[overTransparent ? kBlendModeShaders.size() : index];
  if (!slot.tried) {
    slot.tried = true;
    const std::string name(kBlendModeShaders[index]);
    std::string defines = kLayerFromPlaneDefine;
    if (overTransparent) defines += kOverTransparentDefine;
    const auto vertex = crypto_.decryptStringResource(kVertexShader);
    const auto fragment = crypto_.decryptStringResource(name);
    const auto defined = fragment ? withDefines(*fragment, defines) : std::nullopt;
    if (vertex && defined) slot.shader = Shader::initWithVertexShaderSource(*vertex, *defined);
    if (slot.shader) {
      const GLuint program = slot.shader->program();
      glUseProgram(program);
      if (const GLint at = glGetUniformLocation(program, "sourceA"); at >= 0) glUniform1i(at, 0);
      if (const GLint at = glGetUniformLocation(program, "sourceB"); at >= 0) glUniform1i(at, 1);
      slot.strength = glGetUniformLocation(program, "fade_start");
      slot.invTargetSize = glGetUniformLocation(program, "invTargetSize");
      glUseProgram(0);
    } else {
      LogFormat("Compositor: no single-pass blend program for %s; those layers take two passes",
                overTransparent ? "the first layer of a stack" : name.c_str());
    }
  }
  return slot.shader ? &slot : nullptr;
}

bool LayerFromPlaneBlender::ensureTarget(TextureSourceFBO& target) {
  if (target.RenderTexture() == 0 || target.needsRebuild() || target.internalWidth() != target.Width() ||
      target.internalHeight() != target.Height())
    target.BindFBO();
  return target.RenderTexture() != 0;
}

bool LayerFromPlaneBlender::blend(TexturedPlane& plane, const std::shared_ptr<TextureSourceFBO>& below,
                                  TextureSourceFBO& out, int32_t mode, float strength, Camera& camera,
                                  const SizeD& viewSize, GLuint nearestSampler, bool belowExact) {
  const std::shared_ptr<TextureSource> source = plane.texture();
  const std::shared_ptr<TextureSourceFBO> picture = plane.latestRenderOutput();
  if (!source || !picture) return false;
  const bool overTransparent = below == nullptr;
  const Program* program = programFor(mode, overTransparent);
  if (program == nullptr) return false;

  if (picture->Width() != out.Width() || picture->Height() != out.Height()) return false;
  if (!ensureTarget(out) || !ensureTarget(*picture)) return false;
  if (!framebuffer_.usableInCurrentContext()) {
    framebuffer_ = GLFramebuffer::generate();
    if (!framebuffer_) return false;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_.name());
    const GLenum buffers[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    glDrawBuffers(2, buffers);
  }

  // The camera and the plane's transform, as the plane's own pass sets them.
  camera.drawToView(viewSize);
  const glm::vec2 quad = TexturedPlaneDraw::quadScale(source->needsAspectFit(), source->aspect());
  SimpleObjectDraw::applyTransform(plane);
  glScalef(quad.x, quad.y, 1.0f);
  const std::array<double, 16> matrix = currentPlaneMatrix();
  const std::optional<double> ring = ringScaleForPlaneMatrix(matrix);
  if (!ring) return false;

  glPushAttrib(GL_ALL_ATTRIB_BITS);
  glPushClientAttrib(GL_CLIENT_VERTEX_ARRAY_BIT);
  // The plane's texture on unit 1, bound as its own pass binds it on unit 0.
  const bool bound = source->bindTextureForTime(plane.drawTime(), GL_TEXTURE1);
  glActiveTexture(GL_TEXTURE1);
  const bool usable =
      bound && boundTextureShowsItsTexels() && !TexturedPlaneDraw::hasCodecProgram(source->codecSubType());
  if (!usable) {
    glPopClientAttrib();
    glPopAttrib();
    return false;
  }
  GLint texelWidth = 0, texelHeight = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &texelWidth);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &texelHeight);
  const SizeD texels{static_cast<double>(texelWidth), static_cast<double>(texelHeight)};
  const SizeD targetSize{static_cast<double>(out.Width()), static_cast<double>(out.Height())};
  const bool layerExact = samplesTexelCentres(matrix, targetSize, texels, source->flipVertical());
  glBindSampler(1, layerExact ? nearestSampler : 0);
  if (below) {
    below->bindTextureForTime(MediaTime::invalid(), GL_TEXTURE0);
    glBindSampler(0, belowExact ? nearestSampler : 0);
  }

  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_.name());
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, out.RenderTexture(), 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, picture->RenderTexture(), 0);
  bool drawn = false;
  const Geometry g = planeGeometry(source->flipVertical(), *ring);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    glUseProgram(program->shader->program());
    if (program->strength >= 0) glUniform1f(program->strength, strength);
    if (program->invTargetSize >= 0)
      glUniform2f(program->invTargetSize, 1.0f / static_cast<float>(out.Width()),
                  1.0f / static_cast<float>(out.Height()));
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, g.positions.data());
    glClientActiveTexture(GL_TEXTURE0);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glTexCoordPointer(2, GL_FLOAT, 0, g.texCoords.data());
    glClientActiveTexture(GL_TEXTURE1);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glTexCoordPointer(1, GL_FLOAT, 0, g.coverage.data());
    glDrawArrays(GL_QUADS, 0, g.count);
    glClientActiveTexture(GL_TEXTURE0);
    glUseProgram(0);
    drawn = true;
  }
  // The client arrays pointed into `g`; they are switched off again here.
  glPopClientAttrib();
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, 0, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindSampler(0, 0);
  glBindSampler(1, 0);
  glPopAttrib();
  return drawn;
}

}  // namespace tolvane
