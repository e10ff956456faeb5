#pragma once
// TexturedPlaneWithShaderISF: the effect plane of an ISF shader (device type 35). Built from the
// effect's dictionary (IsfDictionary.h) on the render queue: it rewrites the GLSL
// (glslTransformer.h), compiles it, finds the uniforms of the inputs and the standard values
// (TIME, TIMEDELTA, DATE, FRAMEINDEX, PASSINDEX, RENDERSIZE), plans the passes with their targets
// and size expressions (ISFDynamicCGSize.h) and uploads the imported images, which the loader
// decoded (IsfPictures.h): nothing here reads a file.
//
// Every frame the chain hands it the effect's values and the shader time and date, then lends it
// its buffers (runOwnPasses), and the plane draws its passes:
//   - each pass draws into the chain's write buffer at its evaluated size, bounded by memory
//     (fitIsfPassSizesToMemory: 4 x the picture's bytes; one log line per plane when it bites)
//     and by the GPU's largest side (a "FLOAT" pass into a 32-bit float buffer of the plane's own), reading the effect input on unit 0 and, from unit
//     2 on, the imported images, the temporary targets and the persistent targets, in that order;
//     a pass reads its own temporary target as transparent black, its own persistent target as
//     that target's output of the previous frame;
//   - a temporary target's output is kept for the later passes of the frame (an 8-bit one drawn
//     in place in the chain's pool buffer of its name, a float one exchanged with the plane's
//     own; never copied), a persistent target's in the plane's own buffer from frame to frame;
//     the last pass's output is the effect's output. Buffers keep their sizes from frame to
//     frame while the pass sizes stay (no texture is allocated again).
// Persistent buffers start transparent black and live as long as the plane: a change of the
// chain's structure makes new planes and so starts them afresh.
//
// A shader that does not compile is logged once with the compiler's first error line; the plane
// then stays inactive (the chain passes its input on). A program is first compiled as the
// rewriting gives it; a shader that does not say its GLSL version is then tried with each
// version the context takes, oldest first, up to the newest compatibility one (4.50 on Mesa).
// Programs come from the process's program cache (engine/render/ProgramCache.h): planes of the
// same rewritten texts share one program (and a failure), each with its own values.
//
// Threads: made, updated and drawn on the Scene's render queue with the render context current.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/TexturedPlane2dFX.h"
#include "engine/effects/isf/ISFDynamicCGSize.h"
#include "engine/effects/isf/IsfDictionary.h"

namespace tolvane {

// Draws one pass of an ISF plane: blend state and transform of the plane, its texture on unit 0,
// its textures on units 2, 3, ..., its program with all values, the unit quad with normalised
// texture coordinates, unflipped (the rewritten sampling functions flip y themselves).
class TexturedPlaneISFDraw : public TexturedPlane2dFXDraw {
 public:
  void draw(SimpleObject& object) override;
};

class TexturedPlaneWithShaderISF : public TexturedPlane2dFX {
 public:
  static constexpr uint32_t kPersistentWidth = 640;
  static constexpr uint32_t kPersistentHeight = 360;

  // initWithISFDictionary:. Needs the render context current.
  explicit TexturedPlaneWithShaderISF(const IsfDictionary& dictionary);
  ~TexturedPlaneWithShaderISF() override;

  // The compiled program, or nothing when it did not compile (tried once).
  std::shared_ptr<Shader> getShader() override;
  void cacheUniforms() override {}
  // Values in the handler's order (FxISFDeviceHandler.h): the state, then per input its numbers.
  void updateValuesUsingDeviceParameters(const std::vector<double>& values) override;
  void setShaderTime(float seconds) override;
  void setShaderDate(const std::array<float, 4>& date) override;
  void setTextureDims(SizeD size) override;
  void setPassIndex(int32_t pass) override;
  int32_t multipassRender() override { return static_cast<int32_t>(passes_.size()); }

  uint32_t tempBufferCount() const override { return static_cast<uint32_t>(tempBufferNames_.size()); }
  bool runsOwnPasses() const override { return true; }
  void runOwnPasses(FxChainPasses& chain) override;
  void setRenderer(int virtualScreen) override;

  const IsfDictionary& ISFdict() const { return ISFdict_; }
  const std::vector<std::string>& tempBufferNames() const { return tempBufferNames_; }
  const std::vector<std::string>& permBufferNames() const { return permBufferNames_; }
  int32_t frameIndex() const { return frameIndex_; }
  // The size each pass was drawn at in the latest frame (evaluated, then bounded).
  std::vector<IsfSize> passSizes() const;
  // The render target of a persistent buffer (tests).
  std::shared_ptr<TextureSourceFBO> persistentBuffer(const std::string& name) const;

 private:
  struct Pass {
    std::string target;
    bool persistent = false;
    bool floatingPoint = false;
    bool temporary = false;  // a target that is neither persistent nor "resultImage"
    std::unique_ptr<ISFDynamicCGSize> size;
  };
  struct ImageSampler {
    std::shared_ptr<TextureSource> texture;
    std::shared_ptr<UniformSampler2D> sampler;
    std::shared_ptr<Uniform2f> size;
  };

  void buildShader();
  void initParameters();
  void initExtraBuffers();
  // Uploads the images the loader decoded into `source` (the dictionary the plane is made from).
  void initImportedImages(const IsfDictionary& source);
  // The buffers bound for pass p, in unit order, with their sampler and size uniforms.
  void bindPassBuffers(size_t pass, FxChainPasses& chain);
  std::shared_ptr<TextureSourceFBO> temporaryBuffer(const std::string& name, FxChainPasses& chain) const;
  std::shared_ptr<Uniform2f> sizeUniform(const std::string& samplerName) const;
  std::shared_ptr<UniformSampler2D> samplerUniform(const std::string& name) const;
  // Draws a buffer of any depth into an 8-bit one (a blit cannot turn float into 8 bits), with
  // unit 0 alone enabled.
  void drawCopy(const std::shared_ptr<TextureSourceFBO>& from, TextureSourceFBO& to);

  IsfDictionary ISFdict_;
  std::shared_ptr<TexturedPlaneISFDraw> drawDelegate_;
  std::shared_ptr<Shader> shader_;
  bool shaderTried_ = false;

  std::vector<IsfValueSlot> slots_;
  std::vector<std::shared_ptr<Uniform>> slotUniforms_;  // per slot; nullptr when the shader lacks it
  std::shared_ptr<Uniform1f> active_;
  std::shared_ptr<Uniform1f> time_, timeDelta_;
  std::shared_ptr<Uniform4f> date_;
  std::shared_ptr<Uniform1i> frameIndexUniform_, passIndexUniform_;
  std::shared_ptr<Uniform2f> renderSize_;
  std::shared_ptr<Uniform2f> inputImageSize_;
  float previousTime_ = 0.0f;
  int32_t frameIndex_ = 0;
  bool countMismatchLogged_ = false;
  bool sizeBoundLogged_ = false;
  std::vector<IsfSize> drawnSizes_;  // per pass, the latest frame
  std::vector<Pass> passes_;
  std::vector<std::string> tempBufferNames_;
  std::vector<std::string> permBufferNames_;
  std::map<std::string, std::shared_ptr<TextureSourceFBO>> persistentBuffers_;
  std::map<std::string, std::shared_ptr<TextureSourceFBO>> floatBuffers_;  // temporary "FLOAT" targets
  std::shared_ptr<TextureSourceFBO> floatWriteFBO_;
  std::vector<ImageSampler> imported_;
  int32_t maxTextureSide_ = 4096;
  bool refused_ = false;  // needs more texture units than the GPU has
};

}  // namespace tolvane
