/*
 * Converts a planar YUV picture into an RGBA texture on the GPU. On first use draw builds the
 * shader program through build and compile. Each draw uploads the three planes into textures on
 * units 0 to 2, which are reallocated only when size or depth changes, and renders a full-viewport
 * strip through a framebuffer made for that draw. DrawStateGuard records the GL state draw touches
 * and restores it when draw returns. Every failure goes through fail, which leaves the pass in
 * kFailed so each later draw returns false at once.
 */
#include "engine/sources/YuvToRgbaPass.h"

#include <string>

#include "engine/platform/Log.h"

namespace tolvane {
namespace {

constexpr const char* kVertexShader = R"(#version 130
void main() { gl_Position = gl_Vertex; }
)";

// Coefficients in 8-bit levels (PlanarToPacked.h): luma = (Y - oy) * cy; red = luma + crv * Cr,
// green = luma - cgu * Cb - cgv * Cr, blue = luma + cbu * Cb, with Cb and Cr centred on 128.
constexpr const char* kFragmentShader = R"(#version 130
uniform sampler2D planeY;
uniform sampler2D planeU;
uniform sampler2D planeV;
uniform vec2 lumaScale;     // 1 / the luma plane's size
uniform vec2 chromaScale;   // 1 / the chroma planes' size
uniform vec2 chromaStep;    // 1 or 0.5 chroma samples per pixel, across and down
uniform float sampleScale;  // a texel's value to 8-bit levels
uniform vec2 luma;          // cy, oy
uniform vec4 chroma;        // crv, cbu, cgu, cgv
void main() {
  vec2 c = (floor(floor(gl_FragCoord.xy) * chromaStep) + 0.5) * chromaScale;
  float y = texture2D(planeY, gl_FragCoord.xy * lumaScale).r * sampleScale;
  float cb = texture2D(planeU, c).r * sampleScale - 128.0;
  float cr = texture2D(planeV, c).r * sampleScale - 128.0;
  float l = (y - luma.y) * luma.x;
  vec3 rgb = vec3(l + chroma.x * cr, l - chroma.z * cb - chroma.w * cr, l + chroma.y * cb);
  gl_FragColor = vec4(clamp(rgb / 255.0, 0.0, 1.0), 1.0);
}
)";

// Returns an empty shader on failure, with up to 511 characters of the driver's log in *log; if
// the shader cannot be generated, the log is left as it was.
GLShaderObject compile(GLenum type, const char* source, std::string* log) {
  GLShaderObject shader = GLShaderObject::generate(type);
  if (!shader) return shader;
  glShaderSource(shader.name(), 1, &source, nullptr);
  glCompileShader(shader.name());
  GLint status = GL_FALSE;
  glGetShaderiv(shader.name(), GL_COMPILE_STATUS, &status);
  if (status != GL_TRUE) {
    char text[512] = {};
    glGetShaderInfoLog(shader.name(), sizeof text, nullptr, text);
    *log = text;
    shader.reset();
  }
  return shader;
}

// What a draw changes and puts back: attribute state (enables, viewport, colour mask, texture
// bindings and the active unit, polygon mode), pixel-store state, and the bindings that no
// attribute group covers.
class DrawStateGuard {
 public:
  // Captures the state before draw changes any of it, so it has to exist before draw's first bind
  // or pixel-store call.
  DrawStateGuard() {
    glPushAttrib(GL_ENABLE_BIT | GL_VIEWPORT_BIT | GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT | GL_POLYGON_BIT);
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &unpackBuffer_);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer_);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer_);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program_);
  }
  ~DrawStateGuard() {
    // The framebuffers first: popping the colour-buffer group sets the draw buffer of whichever
    // framebuffer is bound.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(drawFramebuffer_));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer_));
    glUseProgram(static_cast<GLuint>(program_));
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(unpackBuffer_));
    glPopClientAttrib();
    glPopAttrib();
  }
  DrawStateGuard(const DrawStateGuard&) = delete;
  DrawStateGuard& operator=(const DrawStateGuard&) = delete;

 private:
  GLint unpackBuffer_ = 0;
  GLint drawFramebuffer_ = 0;
  GLint readFramebuffer_ = 0;
  GLint program_ = 0;
};

}  // namespace

// After this, the state check at the top of draw rejects every call, and the program and the plane
// records are emptied.
void YuvToRgbaPass::fail(const char* why) {
  LogFormat("planar YUV pictures: no conversion on the GPU (%s), converting them on the CPU", why);
  state_ = State::kFailed;
  program_.reset();
  for (Plane& plane : planes_) plane = Plane{};
}

bool YuvToRgbaPass::build() {
  if (epoxy_gl_version() < 30 && !epoxy_has_gl_extension("GL_ARB_framebuffer_object")) {
    fail("needs OpenGL 3.0");
    return false;
  }
  std::string log;
  GLShaderObject vertex = compile(GL_VERTEX_SHADER, kVertexShader, &log);
  // The fragment shader is compiled only when the vertex one succeeded, so the log holds the first
  // failure.
  GLShaderObject fragment = vertex ? compile(GL_FRAGMENT_SHADER, kFragmentShader, &log) : GLShaderObject();
  if (!fragment) {
    fail(log.empty() ? "cannot make the program" : log.c_str());
    return false;
  }
  GLProgram program = linkProgramFromShaders(vertex, fragment);
  if (!program) {
    fail("the program does not link");
    return false;
  }
  // build runs before draw's guard exists, so it restores the current program itself; the samplers
  // are tied to units 0, 1 and 2, where draw binds the Y, U and V planes.
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  glUseProgram(program.name());
  glUniform1i(glGetUniformLocation(program.name(), "planeY"), 0);
  glUniform1i(glGetUniformLocation(program.name(), "planeU"), 1);
  glUniform1i(glGetUniformLocation(program.name(), "planeV"), 2);
  glUseProgram(static_cast<GLuint>(current));
  lumaScale_ = glGetUniformLocation(program.name(), "lumaScale");
  chromaScale_ = glGetUniformLocation(program.name(), "chromaScale");
  chromaStep_ = glGetUniformLocation(program.name(), "chromaStep");
  sampleScale_ = glGetUniformLocation(program.name(), "sampleScale");
  luma_ = glGetUniformLocation(program.name(), "luma");
  chroma_ = glGetUniformLocation(program.name(), "chroma");
  program_ = std::move(program);
  state_ = State::kReady;
  return true;
}

bool YuvToRgbaPass::draw(const Picture& picture, GLenum target, GLuint texture) {
  const PlanarLayout* layout = picture.planar();
  if (!layout || texture == 0 || state_ == State::kFailed) return false;
  if (state_ == State::kUnbuilt && !build()) return false;
  const int width = picture.width();
  const int height = picture.height();
  const int bytes = layout->bytesPerSample;

  DrawStateGuard guard;
  // With no unpack buffer bound the plane pointers are read as client memory, and an alignment of
  // 1 accepts rows of any byte length.
  glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
  glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
  glPixelStorei(GL_UNPACK_SWAP_BYTES, GL_FALSE);
  const GLenum type = bytes == 1 ? GL_UNSIGNED_BYTE : GL_UNSIGNED_SHORT;
  for (int i = 0; i < 3; ++i) {
    Plane& plane = planes_[static_cast<size_t>(i)];
    // Chroma planes round up: an odd-sized picture's last column and row have chroma of their own.
    const int w = i == 0 ? width : -((-width) >> layout->chromaShiftX);
    // Rows round up the same way: a height of 1081 with chromaShiftY 1 gives -((-1081) >> 1) =
    // -(-541) = 541.
    const int h = i == 0 ? height : -((-height) >> layout->chromaShiftY);
    glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
    if (!plane.texture) plane.texture = GLTexture::generate();
    glBindTexture(GL_TEXTURE_2D, plane.texture.name());
    // Row length is counted in samples: a stride of 3,840 bytes at 2 bytes per sample gives 1,920,
    // so any padding after each row is skipped.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, layout->strides[i] / bytes);
    if (plane.width != w || plane.height != h || plane.bytesPerSample != bytes) {
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
      glTexImage2D(GL_TEXTURE_2D, 0, bytes == 1 ? GL_R8 : GL_R16, w, h, 0, GL_RED, type, layout->planes[i]);
      plane.width = w;
      plane.height = h;
      plane.bytesPerSample = bytes;
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RED, type, layout->planes[i]);
    }
  }

  // A framebuffer is made for each draw because framebuffer objects are not shared between the
  // contexts of a share group.
  GLuint framebuffer = 0;
  glGenFramebuffers(1, &framebuffer);
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
  glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, texture, 0);
  const bool complete = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  if (complete) {
    // The viewport matches the picture, so fragment (x, y) lands on texel (x, y) of the target
    // even when the texture is larger.
    glViewport(0, 0, width, height);
    // These tests and conversions would alter or drop the written values; the guard's pop of the
    // enable group undoes the disabling.
    for (GLenum cap : {GL_BLEND, GL_SCISSOR_TEST, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_ALPHA_TEST, GL_CULL_FACE,
                       GL_FRAMEBUFFER_SRGB, GL_COLOR_LOGIC_OP, GL_DITHER})
      glDisable(cap);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glUseProgram(program_.name());
    const YuvToRgbCoefficients& k = layout->coefficients;
    // The coefficients are 16.16 fixed point, so a cy of 65536 becomes 1.0; oy stays in 8-bit
    // levels.
    constexpr float kFixed = 1.0f / 65536.0f;
    glUniform2f(lumaScale_, 1.0f / static_cast<float>(width), 1.0f / static_cast<float>(height));
    glUniform2f(chromaScale_, 1.0f / static_cast<float>(planes_[1].width), 1.0f / static_cast<float>(planes_[1].height));
    // Half a chroma sample per pixel on a subsampled axis: pixel 5 reads chroma texel floor(2.5) =
    // 2, at its centre.
    glUniform2f(chromaStep_, layout->chromaShiftX ? 0.5f : 1.0f, layout->chromaShiftY ? 0.5f : 1.0f);
    // A texel read as a fraction of 65535, times this scale, gives 8-bit levels: at 10 bits the
    // scale is 65535 / 4, so a sample of 1020 becomes 255.
    glUniform1f(sampleScale_, bytes == 1 ? 255.0f : 65535.0f / static_cast<float>(1 << (layout->bitDepth - 8)));
    glUniform2f(luma_, static_cast<float>(k.cy) * kFixed, static_cast<float>(k.oy));
    glUniform4f(chroma_, static_cast<float>(k.crv) * kFixed, static_cast<float>(k.cbu) * kFixed,
                static_cast<float>(k.cgu) * kFixed, static_cast<float>(k.cgv) * kFixed);
    // Four vertices as a strip cover clip space from -1 to 1, so each viewport pixel is drawn
    // once; the bottom row is the target's row 0 and the planes' first row.
    glBegin(GL_TRIANGLE_STRIP);
    glVertex2f(-1.0f, -1.0f);
    glVertex2f(1.0f, -1.0f);
    glVertex2f(-1.0f, 1.0f);
    glVertex2f(1.0f, 1.0f);
    glEnd();
  }
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &framebuffer);
  // An incomplete framebuffer is a permanent failure; nothing was drawn, so the texture is
  // unchanged.
  if (!complete) fail("the texture cannot be drawn into");
  return complete;
}

}  // namespace tolvane
