// Programs and uniform objects on a headless GL context.

#include <gtest/gtest.h>

#include <typeindex>

#include "engine/render/Shader.h"
#include "engine/render/TextureSourceFBO.h"
#include "testing/GLTest.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

using testing::GLTest;

// Key used to write encrypted resources into a temporary directory for the encrypted-resource
// test.
const ShaderKey kTestKey = *parseShaderKeyHex("a1b2c3d4e5f60718293a4b5c6d7e8f90");

constexpr const char* kPassVertex = "#version 120\nvoid main() { gl_Position = gl_Vertex; }\n";
constexpr const char* kColorFragment =
    "#version 120\nuniform vec4 color;\nvoid main() { gl_FragColor = color; }\n";

// Declares a uniform of every kind; each one is read, so the compiler keeps it active.
constexpr const char* kEveryTypeVertex = R"(#version 120
uniform float uVertexOnly;
void main() { gl_Position = gl_ModelViewProjectionMatrix * gl_Vertex * uVertexOnly; }
)";
// Declares both supported and unsupported kinds, so one program covers both halves of the first
// test. The rectangle extension makes sampler2DRect usable.
constexpr const char* kEveryTypeFragment = R"(#version 120
#extension GL_ARB_texture_rectangle : enable
uniform float uFloat;
uniform vec2 uVec2;
uniform vec3 uVec3;
uniform vec4 uVec4;
uniform int uInt;
uniform bool uBool;
uniform mat3 uMat3;
uniform mat4 uMat4;
uniform sampler2D uSampler2D;
uniform sampler2DRect uSamplerRect;
uniform ivec2 uIVec2;
uniform bvec3 uBVec3;
uniform mat2 uMat2;
uniform sampler1D uSampler1D;
uniform sampler3D uSampler3D;
uniform samplerCube uSamplerCube;
uniform sampler2DShadow uShadow;
uniform float uArray[4];
void main() {
  vec4 c = vec4(uFloat) + vec4(uVec2, uVec3.x, 0.0) + uVec4 + vec4(float(uInt)) + vec4(uBool ? 1.0 : 0.0);
  c.xyz += uMat3 * vec3(1.0);
  c += uMat4 * vec4(1.0);
  c += texture2D(uSampler2D, vec2(0.5)) + texture2DRect(uSamplerRect, vec2(0.5));
  c += vec4(float(uIVec2.x), uBVec3.y ? 1.0 : 0.0, uMat2[0][1], 0.0);
  c += texture1D(uSampler1D, 0.5) + texture3D(uSampler3D, vec3(0.5)) + textureCube(uSamplerCube, vec3(1.0));
  c += shadow2D(uShadow, vec3(0.5));
  c.x += uArray[0] + uArray[1] + uArray[2] + uArray[3];
  gl_FragColor = c;
}
)";

using ShaderTest = GLTest;

// Exactly one uniform object per supported active uniform, with the class chosen by GL type: bool
// shares Uniform1i, and the rectangle sampler shares UniformSampler2D. Each object's location must
// match what GL reports for that name.
TEST_F(ShaderTest, MakesOneObjectOfTheRightClassPerSupportedUniform) {
  auto shader = Shader::initWithVertexShaderSource(kEveryTypeVertex, kEveryTypeFragment);
  ASSERT_NE(shader, nullptr);
  const std::pair<const char*, std::type_index> expected[] = {
      {"uVertexOnly", typeid(Uniform1f)},       {"uFloat", typeid(Uniform1f)},
      {"uVec2", typeid(Uniform2f)},             {"uVec3", typeid(Uniform3f)},
      {"uVec4", typeid(Uniform4f)},             {"uInt", typeid(Uniform1i)},
      {"uBool", typeid(Uniform1i)},             {"uMat3", typeid(UniformMatrix3fv)},
      {"uMat4", typeid(UniformMatrix4fv)},      {"uSampler2D", typeid(UniformSampler2D)},
      {"uSamplerRect", typeid(UniformSampler2D)},
  };
  for (const auto& [name, type] : expected) {
    std::shared_ptr<Uniform> uniform = shader->findUniformByName(name);
    ASSERT_NE(uniform, nullptr) << name;
    EXPECT_EQ(std::type_index(typeid(*uniform)), type) << name;
    EXPECT_EQ(static_cast<GLint>(uniform->location()), glGetUniformLocation(shader->program(), name)) << name;
  }
  // Integer and boolean vectors, 2x2 matrices, 1D/3D/cube/shadow samplers and arrays get none,
  // and neither do the built-in gl_ uniforms that Mesa lists as active.
  for (const char* name : {"uIVec2", "uBVec3", "uMat2", "uSampler1D", "uSampler3D", "uSamplerCube",
                           "uShadow", "uArray", "uArray[0]", "gl_ModelViewProjectionMatrix"})
    EXPECT_EQ(shader->findUniformByName(name), nullptr) << name;
  // The count, 11, shows that no unsupported or built-in uniform got an object.
  EXPECT_EQ(shader->Uniforms().size(), std::size(expected));
}

TEST_F(ShaderTest, UniformObjectsStartWithTheirInitialValues) {
  auto shader = Shader::initWithVertexShaderSource(kEveryTypeVertex, kEveryTypeFragment);
  ASSERT_NE(shader, nullptr);
  // Scalars, vectors and samplers start at 0, while matrices start as identity.
  EXPECT_EQ(shader->findUniform<Uniform1f>("uFloat")->data(), 0.0f);
  EXPECT_EQ(shader->findUniform<Uniform4f>("uVec4")->data(), glm::vec4(0.0f));
  EXPECT_EQ(shader->findUniform<UniformMatrix3fv>("uMat3")->data(), glm::mat3(1.0f));
  EXPECT_EQ(shader->findUniform<UniformMatrix4fv>("uMat4")->data(), glm::mat4(1.0f));
  EXPECT_EQ(shader->findUniform<UniformSampler2D>("uSampler2D")->data(), 0);
  // Matrices reach GL column by column, as glm stores them.
  glm::mat4 m(1.0f);
  // In glm, m[3] is the fourth column. Uploaded elements 12 to 14 reading 1, 2, 3 show the matrix
  // goes up without transposing.
  m[3] = glm::vec4(1.0f, 2.0f, 3.0f, 1.0f);
  shader->findUniform<UniformMatrix4fv>("uMat4")->setData(m);
  shader->useProgramAndSendUniformValues();
  float uploaded[16] = {};
  glGetUniformfv(shader->program(), glGetUniformLocation(shader->program(), "uMat4"), uploaded);
  EXPECT_EQ(uploaded[12], 1.0f);
  EXPECT_EQ(uploaded[13], 2.0f);
  EXPECT_EQ(uploaded[14], 3.0f);
}

// Two values are set before one upload; only the second, green, reaches GL, and the middle pixel
// (2,2) of the 4 x 4 target is green.
TEST_F(ShaderTest, TheLastValueSetBeforeADrawIsTheOneDrawn) {
  auto shader = Shader::initWithVertexShaderSource(kPassVertex, kColorFragment);
  ASSERT_NE(shader, nullptr);
  auto color = shader->findUniform<Uniform4f>("color");
  ASSERT_NE(color, nullptr);
  TextureSourceFBO target(4, 4, false);
  target.BindFBO();
  color->setData({1.0f, 0.0f, 0.0f, 1.0f});
  color->setData({0.0f, 1.0f, 0.0f, 1.0f});
  shader->useProgramAndSendUniformValues();
  glBegin(GL_QUADS);
  glVertex2f(-1, -1);
  glVertex2f(1, -1);
  glVertex2f(1, 1);
  glVertex2f(-1, 1);
  glEnd();
  glUseProgram(0);
  EXPECT_EQ(testing::readPixel(target.FrameBuffer(), 2, 2), (testing::RGBA8{0, 255, 0, 255}));
}

// A noGL uniform ignores any location, both from its constructor and from setLocation, and reports
// kNoLocation. After setUniforms with the two noGL objects, "level" reads GL's initial 0, not
// 0.75, so their values never reach GL.
TEST_F(ShaderTest, NoGLMembersNeverUploadAndHaveNoLocation) {
  auto shader = Shader::initWithVertexShaderSource(
      kPassVertex, "#version 120\nuniform float level;\nvoid main() { gl_FragColor = vec4(level); }\n");
  ASSERT_NE(shader, nullptr);
  const GLint location = glGetUniformLocation(shader->program(), "level");
  auto stand = std::make_shared<Uniform1fnoGL>("level", static_cast<uint32_t>(location));
  EXPECT_EQ(stand->location(), Uniform::kNoLocation);
  stand->setLocation(static_cast<uint32_t>(location));
  EXPECT_EQ(stand->location(), Uniform::kNoLocation);
  stand->setData(0.75f);
  auto key = std::make_shared<Uniform4fnoGL>("key", glm::vec4(0.1f, 0.2f, 0.3f, 0.4f));
  EXPECT_EQ(key->data(), glm::vec4(0.1f, 0.2f, 0.3f, 0.4f));
  EXPECT_EQ(key->location(), Uniform::kNoLocation);
  shader->setUniforms({stand, key});
  shader->useProgramAndSendUniformValues();
  float uploaded = -1.0f;
  glGetUniformfv(shader->program(), location, &uploaded);
  EXPECT_EQ(uploaded, 0.0f);
  glUseProgram(0);
}

// Each kind of failure returns null and logs exactly one line starting with its stage's phrase. An
// empty vertex source fails to compile; a fragment without main compiles but fails at link.
TEST_F(ShaderTest, BuildFailuresLogOneLineAndMakeNoShader) {
  struct Case {
    const char* what;
    const char* vertex;
    const char* fragment;
    const char* logged;
  };
  const Case cases[] = {
      {"vertex syntax", "#version 120\nvoid main() { gl_Position = ; }\n", kColorFragment,
       "Failed to compile vertex shader"},
      {"empty vertex", "", kColorFragment, "Failed to compile vertex shader"},
      {"fragment syntax", kPassVertex, "#version 120\nvoid main() { gl_FragColor = vec3(1.0) }\n",
       "Failed to compile fragment shader"},
      {"no fragment main", kPassVertex, "#version 120\nvoid notMain() {}\n", "Failed to link program: "},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(Shader::initWithVertexShaderSource(c.vertex, c.fragment), nullptr) << c.what;
    ASSERT_EQ(log.lines().size(), 1u) << c.what;
    // rfind(prefix, 0) == 0 is a starts-with test on the single logged line.
    EXPECT_EQ(log.lines()[0].rfind(c.logged, 0), 0u) << c.what << ": " << log.lines()[0];
  }
  // The failed builds left no program behind and no GL error.
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Shader sources are read by file name through kivCrypto with the test key. A missing file gives
// one log line from reading the resource, not a compile or link failure.
TEST_F(ShaderTest, BuildsFromEncryptedResources) {
  ::tolvane::testing::TempDir dir;
  dir.write("plane.vert", encryptShaderSource(kTestKey, kPassVertex));
  dir.write("plane.frag", encryptShaderSource(kTestKey, kColorFragment));
  kivCrypto crypto(kTestKey, dir.path());
  auto shader = Shader::initWithVertexShaderFileName("plane.vert", "plane.frag", crypto);
  ASSERT_NE(shader, nullptr);
  EXPECT_NE(shader->findUniform<Uniform4f>("color"), nullptr);

  testing::LogCapture log;
  EXPECT_EQ(Shader::initWithVertexShaderFileName("plane.vert", "missing.frag", crypto), nullptr);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_FALSE(log.contains("Failed to"));
}

// Built from the default crypto's resources; DebugRGB.frag must expose the sourceA sampler.
TEST_F(ShaderTest, TheEnginesBuiltInProgramBuilds) {
  auto shader = Shader::initWithVertexShaderFileName("noTransformCF.vert", "DebugRGB.frag");
  ASSERT_NE(shader, nullptr);
  EXPECT_NE(shader->findUniform<UniformSampler2D>("sourceA"), nullptr);
}

// Letting go of the shader deletes its GL program. A uniform held elsewhere survives, but its name
// is emptied.
TEST_F(ShaderTest, LettingGoDeletesTheProgramAndEmptiesHeldUniforms) {
  auto shader = Shader::initWithVertexShaderSource(kPassVertex, kColorFragment);
  ASSERT_NE(shader, nullptr);
  const GLuint program = shader->program();
  std::shared_ptr<Uniform> kept = shader->findUniformByName("color");
  shader.reset();
  EXPECT_EQ(glIsProgram(program), GL_FALSE);
  EXPECT_EQ(kept->paramName(), "");
}

}  // namespace
}  // namespace tolvane
