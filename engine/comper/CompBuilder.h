#pragma once
// Turns a comp's clips into a Composition for the transcoder: the file test, the overlap
// resolution, the gap filling and the layout of every clip on the comp's timeline. Opens every
// clip file: runs on the comp maker's own queue, never on "Handler Queue".

#include <cstdint>
#include <optional>
#include <string>

#include "engine/comper/EditList.h"
#include "engine/comper/Transcoder.h"

namespace tolvane {

// The result codes of the file test.
enum class CompFileCheck : int32_t {
  kNoVideo = 0,     // "notplayable"
  kPicture = 1,     // "foundpicture"
  kCodecMix = 2,    // "codecmix"
  kAllHap = 3,      // the comp can be built
  kNoHap = 4,       // "codecmix"
};

// The file test over the clips, in list order: a picture name (".png", ".jpg", ".PNG", ".JPG")
// wins, then Hap and non-Hap video mixed, Hap only, non-Hap only, no video at all.
CompFileCheck checkFiles(const EditList& entries);
// The result word that ends a job whose file test gave `code`; nothing for kAllHap.
std::optional<std::string> resultWordFor(CompFileCheck code);

// Lays the resolved and filled list out over the comp from `startMs`: every clip lasts until the
// next one starts (the last for its own length); fillers are black and silent; with an audio file
// the clips' audio is replaced by that file's whole audio from the comp's time zero. Unreachable
// clips are logged and leave their time empty.
Composition layOutComp(const EditList& entries, double startMs, const std::optional<std::string>& audioFile);

}  // namespace tolvane
