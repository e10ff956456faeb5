// An ISF file's text: header extraction and parse, the shape checks, the input numbering and
// counts, and for a header the loader would accept, the parameter handler, a snapshot, the pass
// plan and the GLSL rewriting.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/effects/isf/FxISFDeviceHandler.h"
#include "engine/effects/isf/ISFShaderTools.h"
#include "engine/effects/isf/glslTransformer.h"
#include "fuzz/FuzzSupport.h"
#include "shared/text/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  fuzz::quietLog();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!isValidUtf8(text)) return 0;
  auto header = ISFShaderTools::getJSONDictonaryFromISF(text);
  if (!header || !ISFShaderTools::headerShapeIsUsable(*header)) return 0;
  ISFShaderTools::addKIVIndex(*header);
  if (ISFShaderTools::getParameterInfo(*header) != IsfStatus::kLoaded) return 0;
  for (const auto& input : (*header)["INPUTS"])
    if (!findIsfInputType(input["TYPE"].get_ref<const std::string&>())) return 0;
  (*header)["kISFJSONFragmentRaw"] = ISFShaderTools::getGLSLcodeFromISF(text);
  FxISFDeviceHandler handler(*header);
  FxError error = FxError::kNone;
  for (const auto& slot : handler.slots())
    handler.updateParameter({"/device1", "fx", "update_parameter", "k", slot.name, "0.5", "1", "0.25", "0.5", "0", "0"},
                            error);
  (void)handler.parametersForTime(1000);
  (void)handler.parametersForTime(16'000'000);
  (void)isfPassPlan(*header);
  (void)glslTransformer::transformISFFragmentShader(*header);
  (void)glslTransformer::transformISFVertexShader(*header);
  return 0;
}
