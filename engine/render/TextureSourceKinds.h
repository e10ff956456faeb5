#pragma once
// The codes that say what a texture source is and what was found when it was made. They travel
// as these numbers (in notices and, through the load codes, in replies), so the values are fixed.
// No GL here: the track playback uses these without the render code.

#include <cstdint>

namespace tolvane {

// The kind of a source (TextureSource::subType).
enum class TextureSourceSubType : int32_t {
  kBase = 0,           // the base; also the segmentation-mask source of a capture device
  kNoise = 1,          // moving-line test pattern
  kRenderTarget = 2,   // TextureSourceFBO, RenderNode
  kHap = 3,            // Hap movie
  kImage = 4,          // still image
  kEffectChain = 5,    // effect-chain renderer
  kAVF = 6,            // FFmpeg movie (the general movie player)
  kDummy = 7,          // placeholder for an unplayable source
  kVT = 8,             // professional-codec movie player
  kCaptureDevice = 9,  // camera
  kSyphonInput = 10,   // frame-sharing input
  kColor = 11,         // solid colour
};

// What the scene data found when it made a source; kNotSet until it is set.
enum class LoadStatus : int32_t {
  kVideoWithAudio = 0,    // a movie with a video track and at least one audio track
  kVideoOrImage = 1,      // a movie without audio, a still image, a camera or a Syphon input
  kAudioOnly = 2,         // no picture but at least one audio track
  kNotSet = 6,            // the start value of every source
  kNothingPlayable = 8,   // no video track, not an image, no audio
  kImageTooLarge = 10,    // an image wider or higher than 16384 pixels
  kUnreachable = 11,      // the file cannot be reached
};

}  // namespace tolvane
