#pragma once
// The text of an FFmpeg error code, for log lines and reports.

extern "C" {
#include <libavutil/error.h>
}

#include <string>

namespace tolvane {

inline std::string avErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace tolvane
