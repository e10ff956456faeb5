#pragma once
// Effect shaders written by a test: "noTransform.vert" and one "<fx name>.frag" per built-in
// plane, encrypted with a test key in a folder of their own, so that chain tests do not depend on
// what the real effects draw. Each fragment shader declares and uses every uniform of its plane
// ("aspect" and "texdim" where the plane binds them) and by default returns its input unchanged;
// a body given for an fx name changes `c`, the input colour, before it is written.
// Made and used with a GL context current.

#include <map>
#include <string>

#include "engine/effects/BuiltinEffectPlanes.h"
#include "engine/render/KivCrypto.h"
#include "engine/render/ShaderCrypto.h"
#include "testing/TestSupport.h"

namespace tolvane::testing {

// Raises red by one step of an 8-bit target: the number of passes shows in the picture.
inline constexpr const char* kAddOneToRed = "c.r += 1.0 / 255.0;";
// Zeroes red and green: an effect that plainly changes the picture.
inline constexpr const char* kBlueOnly = "c.rg = vec2(0.0);";

class EffectTestShaders {
 public:
  explicit EffectTestShaders(const std::map<std::string, std::string>& bodies = {}) {
    writeRaw("noTransform.vert",
             "#version 120\nvoid main() {\n  gl_Position = ftransform();\n  gl_TexCoord[0] = gl_MultiTexCoord0;\n"
             "  gl_FrontColor = gl_Color;\n}\n");
    for (const auto& plane : builtinEffectPlanes()) {
      const std::string name(plane.fxName);
      const auto body = bodies.find(name);
      writeEffect(plane, body == bodies.end() ? std::string() : body->second);
    }
  }

  // Rewrites one effect's shader with another body.
  void writeEffect(const BuiltinEffectPlane& plane, const std::string& body) {
    std::string glsl = "#version 120\nuniform sampler2D sourceA;\n";
    std::string guard = "0.0";
    for (std::string_view value : plane.values) {
      if (isNoGLValue(value)) continue;
      glsl += "uniform float " + std::string(value) + ";\n";
      guard += " + " + std::string(value);
    }
    if (plane.bindsAspect) {
      glsl += "uniform float aspect;\n";
      guard += " + aspect";
    }
    if (plane.bindsTexDim) {
      glsl += "uniform vec2 texdim;\n";
      guard += " + texdim.x";
    }
    glsl += "void main() {\n  vec4 c = texture2D(sourceA, gl_TexCoord[0].st);\n";
    // Keeps every uniform active without changing the picture for any value a test sends.
    glsl += "  if (" + guard + " == -123456.5) c = vec4(0.0);\n";
    glsl += "  " + body + "\n  gl_FragColor = c;\n}\n";
    writeRaw(std::string(plane.fxName) + ".frag", glsl);
  }

  void writeRaw(const std::string& fileName, const std::string& glsl) {
    dir_.write(fileName, encryptShaderSource(key(), glsl));
  }

  kivCrypto crypto() const { return kivCrypto(key(), dir_.path()); }

 private:
  static ShaderKey key() { return *parseShaderKeyHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0"); }
  TempDir dir_;
};

}  // namespace tolvane::testing
