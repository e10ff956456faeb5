#pragma once
// TextureSourceHAP: plays movies in the Hap family ('Hap1', 'Hap5', 'HapY', 'HapM', 'HapA').
// Frames stay block-compressed from the file to the GPU: a decode only reads the sample and undoes
// its second-stage compression (HapDXTOutput, HapFrame); the planes go to GL as compressed 2D
// textures (HapTextures). 'HapY' and 'HapM' pictures hold scaled YCoCg colour ('HapM' with an
// RGTC1 alpha plane in a second texture) and 'HapA' alpha only; the draw programs chosen by the
// codec convert them.
//
// A player source on TextureSourcePlayers: the frame cache lists every sample, the base pins
// frames ahead of time and runs load-to-memory; this class decodes one frame into a record
// (a HapFrame kept as the record's data), uploads at bind time and binds.
//
// Modes:
// - asynchronous (the scene data's): decodes on "HapGeneratorQueue-%s" (playhead, output 0) and
//   "HapPreloadQueue-%s" (start collection, markers, fills, output 1); the upload happens in
//   bindTextureForTime() on the render queue, only when the chosen frame differs from the shown
//   one; the start frame is uploaded ahead of its start between frames (prepareStartFrame, which
//   makes the source ready to draw). Uploads and binds need the render context (or any engine
//   context) current.
// - synchronous: updateForTime() decodes and uploads at once on the calling thread, in a GL
//   context of the source's own (made on first use); a fence hands each upload to the context
//   that binds.
//
// Creation blocks the caller until the start collection at the seek time is decoded (a few
// milliseconds: reading and unpacking three samples). Destruction stops the queues, deletes the
// textures (at once with an engine context current, else deferred to their context's thread) and
// posts the deallocation notice.
//
// Failure: a missing file, a negative track index or a track that is not Hap leaves the source
// without outputs: nothing decodes, it never becomes ready, its sizes stay 0. A sample that
// cannot be read or parsed stays out of memory (one log line). A frame the upload refuses (plane
// size not a multiple of 4, unknown plane format, short plane, more planes than a slot holds) is
// logged and the front slot keeps the picture it had.

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/platform/GLContext.h"
#include "engine/sources/HapDXTOutput.h"
#include "engine/sources/HapTextures.h"
#include "engine/sources/TextureSourcePlayers.h"

namespace tolvane {

// The Hap frame a cached record holds (its cpuData).
class HapCpuFrame final : public CpuFrameData {
 public:
  explicit HapCpuFrame(std::shared_ptr<const HapFrame> frame) : frame_(std::move(frame)) {}
  // The compressed sample's size.
  uint64_t byteSize() const override { return frame_ ? frame_->sampleSize() : 0; }
  const std::shared_ptr<const HapFrame>& frame() const { return frame_; }

 private:
  std::shared_ptr<const HapFrame> frame_;
};

class TextureSourceHAP final : public TextureSourcePlayers {
 public:
  // initWithURL:videoTrackIndex:OnParentContext:andSeekTo:useAsynchronousMode:. Returns after
  // the start collection at seekTo is decoded (asynchronous mode) or the frame of seekTo is
  // uploaded (synchronous mode). The parent context is the one the source draws for; it is not
  // needed for sharing (all engine contexts share objects). `file`: the file the load checked and
  // opened (SourceLoader.h), which the source reads instead of opening url; null: url is opened
  // here, once.
  TextureSourceHAP(const std::filesystem::path& url, int32_t videoTrackIndex, GLContext* parentContext,
                   const MediaTime& seekTo, bool useAsynchronousMode, std::shared_ptr<const MediaFile> file = nullptr);
  ~TextureSourceHAP() override;

  // Asynchronous: queues the playhead decode (coalesced) and returns false. Synchronous: decodes
  // and uploads the frame of the time, returns false.
  bool updateForTime(const MediaTime& time) override;
  // Picks the frame for the time in memory (else its next, else its previous one), uploads it
  // into the back slot when it differs from the front slot's, and binds the front slot's planes
  // on textureUnit and the units after it. False (texture 0 bound on textureUnit) when there is
  // no picture. Keeps no bind statistics.
  bool bindTextureForTime(const MediaTime& time, GLenum textureUnit) override;
  MediaTime shownTime() const override;
  // The source's contexts follow the engine's one share group: nothing to move.
  void setRenderer(int virtualScreen) override;
  std::string description() const override;

  bool assingNewDataToCachedFrame(const CachedFrame& frame, int32_t player) override;
  // The compressed sample's size of the record's Hap frame; 0 without one.
  uint64_t getCPUDataSizeForBuffer(const CachedFrame& frame) const override;
  // Drops every pin that fills made.
  void releaseLoadramBuffers() override;
  // Always 1 (bound): the playhead decoding never runs ahead for this source.
  int32_t getBindStats() const { return 1; }

  // The Hap frame of the time from output `player`, or nullptr. Sets width, height and
  // imageSize from a frame that comes back.
  std::shared_ptr<const HapFrame> getDecodedFrameForTime(const MediaTime& time, int32_t player);
  // The compressed upload of `frame` into `slot`, stamped with `time`; see HapTextures.h. On
  // success also the source's codec, textureSize (the planes' size) and aspect.
  bool sendDecodedFrameToGL(const HapFrame* frame, const MediaTime& time, HapTextureDescription& slot);
  // Synchronous mode: decode and upload the frame of the time into the back slot, then swap.
  bool sendDecodedFrameToGLForTime(const MediaTime& time);
  bool decodeFrameAndSendToGLForTime(const MediaTime& time, uint32_t slotIndex, int32_t player);
  void swapBuffers();
  // Deletes both slots' textures (at once with an engine context current, else deferred).
  void deleteTexture();

  SerialQueue* noiseGenQueue() const { return noiseGenQueue_.get(); }
  const HapTextureDescription& textureDescription(size_t i) const { return slots_[i]; }
  uint32_t frontBuffer() const { return frontBuffer_; }
  uint32_t backBuffer() const { return backBuffer_; }
  // Picture size of the last frame decoded.
  uint32_t width() const { return width_.load(); }
  uint32_t height() const { return height_.load(); }
  bool asyncMode() const { return asyncMode_; }
  uint64_t uploadCount() const { return uploads_.load(); }

  // Hap sources alive in the process.
  static int liveCount();

 protected:
  // The playhead decode; the source is ready exactly when it succeeded.
  void runPlayheadRequest(const MediaTime& time) override;
  // Asynchronous mode: the frame's planes uploaded into the back slot, which becomes the front
  // slot; the source is then ready to draw. Synchronous mode uploads on its own context at
  // updateForTime(): nothing here (false).
  bool uploadStartFrame(const CachedFrame& frame, bool otherSlot) override;

 private:
  void openFile(const std::filesystem::path& url, std::shared_ptr<const MediaFile> file, int32_t videoTrackIndex);
  HapDXTOutput* output(int32_t player) const;
  void noteDecodedSize(const HapFrame& frame);
  void bindUnitZero(GLenum textureUnit);

  const bool asyncMode_;
  std::unique_ptr<GLContext> ownContext_;  // synchronous mode only, made on first use
  std::array<std::unique_ptr<HapDXTOutput>, 2> hapOutput_;  // written before setCache()
  std::array<HapTextureDescription, 2> slots_;  // the two texture slots (front and back)
  std::array<GLFence, 2> slotFences_;  // synchronous mode: the upload's hand-over
  uint32_t frontBuffer_ = 0;
  uint32_t backBuffer_ = 1;
  std::atomic<uint32_t> width_{0};
  std::atomic<uint32_t> height_{0};
  std::atomic<uint64_t> uploads_{0};
  std::unique_ptr<SerialQueue> noiseGenQueue_;
};

}  // namespace tolvane
