/*
 * Draws the render planes with GL's fixed-function pipeline. SimpleObjectDraw sends an object's GL
 * state, puts its transform on the current matrix and sets its colour. SimpleObjectVBODraw keeps
 * one static vertex buffer with the unit quad's positions and four texture-coordinate sets, and
 * draws it as a single quad. TexturedPlaneDraw picks a shader program by the drawn source's codec
 * subtype, builds each program once on first use from resources read through crypto_, updates
 * per-draw uniforms, scales the quad for aspect and draws. TexturedPlaneWithShaderDraw binds up to
 * two textures and the plane's own shader, and TexturedPlaneMixerDraw resets the matrices before
 * doing the same.
 */
#include "engine/render/DrawDelegates.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

namespace tolvane {

// ---- SimpleObjectDraw ----

void SimpleObjectDraw::draw(SimpleObject& object) {
  // GL state first, then the transform on the current matrix (the modelview after
  // Camera::drawToView), then the colour.
  object.glstate().sendToGL();
  applyTransform(object);
  const glm::vec4 color = object.color();
  glColor4f(color.r, color.g, color.b, color.a);
}

// GL post-multiplies, so vertices are scaled first, then rotated about z by rotation.z degrees,
// then moved. The x and y rotations are not applied.
void SimpleObjectDraw::applyTransform(const Object3D& object) {
  const glm::vec3 position = object.position();
  const glm::vec3 rotation = object.rotation();
  const glm::vec3 scale = object.scale();
  glTranslatef(position.x, position.y, position.z);
  glRotatef(rotation.z, 0.0f, 0.0f, 1.0f);
  glScalef(scale.x, scale.y, scale.z);
}

// ---- SimpleObjectVBODraw ----

const std::array<float, SimpleObjectVBODraw::kBufferBytes / sizeof(float)> SimpleObjectVBODraw::kQuadVertices = {
    -1, 1, 1, 1, 1, -1, -1, -1,                  // positions
    0, 0, 1920, 0, 1920, 1080, 0, 1080,          // pixel coordinates
    0, 0, 1, 0, 1, 1, 0, 1,                      // normalised coordinates
    0, 1080, 1920, 1080, 1920, 0, 0, 0,          // pixel coordinates, flipped
    0, 1, 1, 1, 1, 0, 0, 0,                      // normalised coordinates, flipped
};

// initVBOs issues GL calls, so a GL context must be current at construction.
SimpleObjectVBODraw::SimpleObjectVBODraw() { initVBOs(); }

// If generation fails, verticesVBO_ stays empty and drawVBO draws nothing. The data is uploaded
// once, and the buffer is unbound so later client-array pointers do not read from it.
void SimpleObjectVBODraw::initVBOs() {
  verticesVBO_ = GLBuffer::generate();
  if (!verticesVBO_) return;
  glBindBuffer(GL_ARRAY_BUFFER, verticesVBO_.name());
  glBufferData(GL_ARRAY_BUFFER, kBufferBytes, kQuadVertices.data(), GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void SimpleObjectVBODraw::drawVBO(bool normalizedCoords, bool flip) {
  if (!verticesVBO_) return;
  // Picks one of the 8-float blocks after the positions in block 0: 1 is pixel, 2 normalised, 3
  // pixel flipped, 4 normalised flipped. For example, normalised and flipped gives block 4.
  const size_t texCoords = normalizedCoords ? (flip ? 4 : 2) : (flip ? 3 : 1);
  glBindBuffer(GL_ARRAY_BUFFER, verticesVBO_.name());
  glEnableClientState(GL_VERTEX_ARRAY);
  glClientActiveTexture(GL_TEXTURE0);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glVertexPointer(2, GL_FLOAT, 0, reinterpret_cast<const void*>(bufferOffset(0)));
  glTexCoordPointer(2, GL_FLOAT, 0, reinterpret_cast<const void*>(bufferOffset(texCoords)));
  // The buffer and client states stay enabled on return, and callers unbind the array buffer after
  // the draw.
  glDrawArrays(GL_QUADS, 0, 4);
}

// ---- TexturedPlaneDraw ----

const std::array<CodecProgramSpec, 5> TexturedPlaneDraw::kCodecPrograms = {{
    {fourCC("HapY"), "ScaledCoCgYToRGBA", "ScaledCoCgYToRGBA", {"cocgsy_src", nullptr}, false, false},
    {fourCC("HapM"), "ScaledCoCgYToRGBA", "ScaledCoCgYPlusAToRGBA", {"cocgsy_src", "alpha_src"}, false, false},
    {fourCC("HapA"), "ScaledCoCgYToRGBA", "hapAlphaOnlyToRGBA", {"tex", nullptr}, false, false},
    {fourCC("xRCT"), "noTransformTexDim", "passthroughRect", {"sourceA", nullptr}, true, false},
    {fourCC("rCML"), "noTransformTexDimML", "passthroughRectML", {"sourceA", "sourceML"}, true, true},
}};

namespace {

// The size the rectangle programs assume until a draw tells them the real one.
constexpr float kDefaultTexDimWidth = 1920.0f;
constexpr float kDefaultTexDimHeight = 1080.0f;
// texdimML gets this value once, when the program is linked, and draw never changes it.
constexpr float kDefaultMaskDim = 513.0f;

// A decrypted shader text with any byte at or above 0x80, or a NUL, is refused, and no shader is
// made.
bool isPlainAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\0'; });
}

}  // namespace

// crypto_ reads the shader resources that loadShaderOfType compiles.
TexturedPlaneDraw::TexturedPlaneDraw(kivCrypto crypto) : crypto_(std::move(crypto)) {}

// A linear search of the codec table. It returns -1 for an unknown code, and callers then skip the
// program and its uniforms.
int TexturedPlaneDraw::indexForCode(FourCC code) {
  for (size_t i = 0; i < kCodecPrograms.size(); ++i)
    if (kCodecPrograms[i].code == code) return static_cast<int>(i);
  return -1;
}

// The file name is the program name plus ".vert" or ".frag". It returns 0 when the text is missing
// or not plain ASCII, creation fails, or compiling fails. On success, release passes the shader
// name to the caller.
GLuint TexturedPlaneDraw::loadShaderOfType(GLenum type, const char* name) {
  const std::string fileName = std::string(name) + (type == GL_VERTEX_SHADER ? ".vert" : ".frag");
  std::optional<std::string> text = crypto_.decryptStringResource(fileName);
  if (!text || !isPlainAscii(*text)) return 0;
  GLShaderObject shader = GLShaderObject::generate(type);
  if (!shader) return 0;
  const GLchar* source = text->c_str();
  const GLint length = static_cast<GLint>(text->size());
  glShaderSource(shader.name(), 1, &source, &length);
  glCompileShader(shader.name());
  GLint status = GL_FALSE;
  glGetShaderiv(shader.name(), GL_COMPILE_STATUS, &status);
  if (status != GL_TRUE) return 0;  // the owner deletes the shader object
  return shader.release();
}

// programs_ holds one linked program per table index and returns it on later calls. A failed link
// is not stored, so each later call tries again. For example, "HapM" is index 1, with cocgsy_src
// on unit 0 and alpha_src on unit 1.
GLuint TexturedPlaneDraw::shaderProgramObjectForSubtype(FourCC code) {
  const int index = indexForCode(code);
  if (index < 0) return 0;
  Program& slot = programs_[static_cast<size_t>(index)];
  if (slot.program) return slot.program.name();
  const CodecProgramSpec& entry = kCodecPrograms[static_cast<size_t>(index)];

  GLShaderObject vertex = GLShaderObject::adopt(loadShaderOfType(GL_VERTEX_SHADER, entry.vertexName));
  GLShaderObject fragment = GLShaderObject::adopt(loadShaderOfType(GL_FRAGMENT_SHADER, entry.fragmentName));
  // Both shaders are loaded before linking, and the link's result alone decides whether a program
  // exists.
  GLProgram program = linkProgramFromShaders(vertex, fragment);
  if (!program) return 0;  // the shader objects are deleted on the way out

  // Uniforms can be set only on the program in use, so it is bound here and unbound once they are
  // set.
  glUseProgram(program.name());
  // Sampler i goes to texture unit i. A nullptr entry means a one-sampler program, and a name the
  // linker dropped has location -1 and is skipped.
  for (GLint unit = 0; unit < 2; ++unit) {
    const char* sampler = entry.samplers[static_cast<size_t>(unit)];
    if (sampler == nullptr) continue;
    const GLint location = glGetUniformLocation(program.name(), sampler);
    if (location >= 0) glUniform1i(location, unit);
  }
  // Cleared before filling, so a slot never keeps a location from another program.
  slot.texDims = -1;
  slot.maskParam.reset();
  if (entry.rectangle) {
    slot.texDims = glGetUniformLocation(program.name(), "texdim");
    // Rectangle programs start with the default size until a draw sends the texture's real one.
    if (slot.texDims >= 0) glUniform2f(slot.texDims, kDefaultTexDimWidth, kDefaultTexDimHeight);
  }
  if (entry.mask) {
    const GLint maskDims = glGetUniformLocation(program.name(), "texdimML");
    if (maskDims >= 0) glUniform2f(maskDims, kDefaultMaskDim, kDefaultMaskDim);
    const GLint param = glGetUniformLocation(program.name(), "mlParam0");
    if (param >= 0) {
      // Kept in the slot so each draw can update mlParam0. It starts at 0.
      slot.maskParam = std::make_shared<Uniform1f>("mlParam0", static_cast<uint32_t>(param));
      slot.maskParam->setData(0.0f);
      slot.maskParam->sendToGL();
    }
  }
  glUseProgram(0);
  // Stored only after a successful link and setup.
  slot.program = std::move(program);
  return slot.program.name();
}

// For an unknown code or a failed link, the program is 0, so glUseProgram(0) leaves the
// fixed-function pipeline in use.
GLuint TexturedPlaneDraw::useShaderProgramForSubtype(FourCC code) {
  const GLuint program = shaderProgramObjectForSubtype(code);
  glUseProgram(program);
  return program;
}

// For aspect 1 or more, x widens by the aspect. Below 1, y stretches by 1/aspect, so 0.5 gives (1,
// 2). No fit, zero, negative, NaN or infinite aspect gives (1, 1); !(aspect > 0) also catches NaN.
glm::vec2 TexturedPlaneDraw::quadScale(bool needsAspectFit, double aspect) {
  if (!needsAspectFit || !(aspect > 0.0) || !std::isfinite(aspect)) return {1.0f, 1.0f};
  if (aspect < 1.0) return {1.0f, static_cast<float>(1.0 / aspect)};
  return {static_cast<float>(aspect), 1.0f};
}

void TexturedPlaneDraw::draw(SimpleObject& object) {
  // Objects that are not textured planes draw as plain simple objects.
  auto* plane = dynamic_cast<TexturedPlane*>(&object);
  if (plane == nullptr) {
    SimpleObjectDraw::draw(object);
    return;
  }
  const std::shared_ptr<TextureSource>& texture = plane->texture();
  // With no texture, or one not ready, nothing is drawn and no GL state is touched.
  if (!texture || !texture->isReadyToDraw()) return;

  // glPopAttrib at the end restores the enables, polygon mode and other attribute state changed
  // below.
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  TextureSource* source = texture.get();
  // When the plane's first effect chain is active, its output is drawn instead. Its codec subtype
  // then picks the program, and its flags pick the coordinates.
  if (const auto& chain = plane->fxStack1(); chain && chain->active()) source = chain.get();

  source->bindTextureForTime(plane->drawTime(), GL_TEXTURE0);
  const FourCC code = source->codecSubType();
  useShaderProgramForSubtype(code);
  // Looked up again to reach the slot whose uniforms belong to the program made current just
  // above.
  if (const int index = indexForCode(code); index >= 0) {
    Program& slot = programs_[static_cast<size_t>(index)];
    if (slot.program && kCodecPrograms[static_cast<size_t>(index)].rectangle && slot.texDims >= 0) {
      const SizeD size = source->textureSize();
      // The real texture size replaces the default set when the program was linked.
      glUniform2f(slot.texDims, static_cast<float>(size.width), static_cast<float>(size.height));
    }
    if (slot.program && slot.maskParam) {
      const auto* masked = dynamic_cast<const MaskedTextureSource*>(source);
      // mlParam0 gets the mask source's value for its current mode, or 0 when the source is not a
      // MaskedTextureSource.
      slot.maskParam->setData(masked ? static_cast<float>(masked->getCoreMLParamValueForCurrentMode()) : 0.0f);
      slot.maskParam->sendToGL();
    }
  }

  // The aspect fit comes from the plane's own texture, even when an effect chain supplies the
  // pixels.
  const glm::vec2 scale = quadScale(texture->needsAspectFit(), texture->aspect());
  SimpleObjectDraw::draw(object);
  // Applied after the object's transform, so the aspect multiplies onto the object's own scale.
  glScalef(scale.x, scale.y, 1.0f);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  drawVBO(source->usesNormalizedCoords(), source->flipVertical());
  // Unbound so later client-array pointers are taken as memory addresses, not buffer offsets.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glPopAttrib();
}

// ---- TexturedPlaneWithShaderDraw ----

void TexturedPlaneWithShaderDraw::draw(SimpleObject& object) {
  auto* plane = dynamic_cast<TexturedPlaneWithShader*>(&object);
  if (plane == nullptr) {
    SimpleObjectDraw::draw(object);
    return;
  }
  // Pushed before any state changes, so glPopAttrib restores the texture enables and env modes set
  // below.
  glPushAttrib(GL_ALL_ATTRIB_BITS);
  SimpleObjectDraw::draw(object);
  // 2D texturing on with GL_REPLACE on both units, so without a shader the texture colour replaces
  // the vertex colour.
  for (GLenum unit : {GL_TEXTURE0, GL_TEXTURE1}) {
    glActiveTexture(unit);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  }
  bool normalized = false;
  if (const auto& first = plane->texture()) {
    // Bound with an invalid time, so the source chooses its own frame. The coordinate set follows
    // the first texture alone.
    first->bindTextureForTime(MediaTime::invalid(), GL_TEXTURE0);
    normalized = first->usesNormalizedCoords();
  } else {
    // A missing texture leaves the unit unbound, so no earlier texture is sampled.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  if (const auto& second = plane->texture2()) {
    second->bindTextureForTime(MediaTime::invalid(), GL_TEXTURE1);
  } else {
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // The plane's shader, when present, takes over from the fixed-function texturing set above.
  if (auto shader = plane->getShader()) shader->useProgramAndSendUniformValues();

  // Unit 0 is left active, and white makes a fixed-function draw show the texture unchanged.
  glActiveTexture(GL_TEXTURE0);
  glEnable(GL_TEXTURE_2D);
  glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  drawVBO(normalized, false);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  if (plane->texture()) glUseProgram(0);
  glPopAttrib();
}

// ---- TexturedPlaneMixerDraw ----

void TexturedPlaneMixerDraw::draw(SimpleObject& object) {
  // All three matrices are reset to identity, so the plane draws with only its own transform in
  // clip space, ignoring any camera projection. The modelview is left current for that transform.
  glMatrixMode(GL_TEXTURE);
  glLoadIdentity();
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  TexturedPlaneWithShaderDraw::draw(object);
}

}  // namespace tolvane
