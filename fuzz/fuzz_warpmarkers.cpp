// Fuzzes the warp-marker reader: the input is either a clip's analysis file (first byte even) or
// a marker text sent by the devices (first byte odd). Whatever is read, the table must stay
// within its capacity and map finite beats to numbers (never NaN).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/playback/WarpMarkers.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tolvane::fuzz::quietLog();
  if (size < 1) return 0;
  static const std::string movie = (tolvane::fuzz::runFolder() / "clip.mov").string();
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // One table for the whole run, as a track keeps one: clear() makes every input load afresh.
  static tolvane::WarpMarkers markers;
  markers.clear();
  if (data[0] % 2 == 0) {
    {
      std::ofstream out(movie + ".asd", std::ios::binary | std::ios::trunc);
      out.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    markers.file(movie, std::nullopt);
  } else {
    markers.file(movie, body);
  }
  const int64_t count = markers.markercount();
  if (count < 0 || count > tolvane::WarpMarkers::kCapacity) abort();
  for (double beat : {-1e9, -1.0, 0.0, 0.5, 1.0, 3.75, 16.0, 1e9}) {
    if (std::isnan(markers.beat2time(beat))) abort();
  }
  for (int64_t i = 0; i < count; ++i) {
    if (std::isnan(markers.markertempo(i))) abort();
    if (count > 0 && std::isnan(markers.beat2time(markers.markerbeat(i)))) abort();
  }
  return 0;
}
