#pragma once
// glslTransformer: turns the GLSL texts of an ISF dictionary into a complete vertex and fragment
// shader pair for the engine's GL (legacy GLSL, compatibility profile): declares the standard
// uniforms, the input uniforms and the samplers of imported images and pass targets, defines the
// image-sampling functions and macros ISF shaders use, and rewrites a few names.
//
// Fragment shader, from the top: empty precision macros, the macros vv_FragNormCoord, IMG_SIZE,
// IMG_THIS_NORM_PIXEL and IMG_THIS_PIXEL, the varyings, the standard uniforms, the image size
// uniforms, the pass target and imported image samplers (last first), the input uniforms (last
// first), kivFragCoord / IMG_NORM_PIXEL / IMG_PIXEL, then the file's body with gl_FragCoord read
// through kivFragCoord() and isf_FragColor as gl_FragColor. Coordinates count from the bottom
// left of the picture as shown, as in every ISF host: isf_FragNormCoord, kivFragCoord() (the
// framebuffer's y turned over: targets hold their picture top row first), IMG_NORM_PIXEL
// (normalised) and IMG_PIXEL (pixels of the image read, whatever the pass's size).
// Precision statements become comments. IMG_SIZE(x) is the size in pixels of image x: every
// sampler the rewriting declares has a vec2 uniform "<name>_isfImgSize" that the plane sets.
// Lines holding "extension" move to the top (the last one first), and a "#version" line above
// them, since GLSL wants both before anything else.
//
// Vertex shader: the input uniforms, the standard uniforms and varyings, isf_vertShaderInit()
// (vv_vertShaderInit() for older files), and the file's vertex text or a main that only calls
// isf_vertShaderInit().
//
// Pure text functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "engine/effects/isf/IsfDictionary.h"

namespace tolvane {

class glslTransformer {
 public:
  // The suffix of the image size uniforms.
  static constexpr std::string_view kImageSizeSuffix = "_isfImgSize";

  // The complete fragment shader; nothing (logged) without "kISFJSONFragmentRaw".
  static std::optional<std::string> transformISFFragmentShader(const IsfDictionary& dictionary);
  // The complete vertex shader.
  static std::string transformISFVertexShader(const IsfDictionary& dictionary);
  // The text with every line that contains "extension" moved to the top (see above); unchanged
  // when there is none.
  static std::string moveExtensionsToTop(std::string_view text);
  // The first "#version" line moved above everything (others removed); unchanged without one.
  static std::string moveVersionToTop(std::string_view text);
  // "uniform <type> <NAME>;\n" per input, the last input first.
  static std::string makeInputsStringsUsingDict(const IsfDictionary& dictionary);
};

}  // namespace tolvane
