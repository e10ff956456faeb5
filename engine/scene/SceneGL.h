#pragma once
// SceneGL: the compositor. Turns the scene data of one frame into one picture, the destination
// target of a frame-buffer set (SceneView), in this order:
//   1. the effect chains of the active track planes;
//   2. every active plane into a picture of its own (its latestRenderOutput) — or, for a plane
//      whose picture is its texture drawn plainly (LayerFromPlane.h), by the first stack that
//      shows it, in the same pass as its blend (below);
//   3. the group tracks, highest track number first (a nested group has the higher number, so it
//      is finished before the group that holds it): members stacked, the group's chain, the
//      group's picture;
//   4-6. crossfader side A and side B stacked into their targets, then the crossfade mixer;
//   7. the return tracks: every plane that can send, stacked with the normal blend at its opacity
//      times its send level, the return's chain, the return's picture;
//   8-10. the master stack into the destination (or into the utility target when the master
//      chain runs);
//   11-12. the master chain's result drawn into the destination.
// The lists come from the layer-list builder (LayerLists.h); the crossfade mixer's mode and
// values are set by the Scene before each frame.
//
// Pictures: every render target holds its picture upright in GL's convention (the picture's top
// row at the target's top, i.e. the highest row index). Planes that show a render target flip it
// back with a vertical scale of −1.
//
// Blending (the blend programs' convention, MixerShaders.h): straight RGBA; a mode computes
// B(below, layer) per channel and the layer goes "over" the picture below with layer alpha ×
// strength (over an opaque picture: the picture mixed towards B by that amount).
// A layer at strength 0 therefore leaves the picture below unchanged; stacking skips such layers
// (and planes without a picture) instead of drawing them.
//
// Cost: a list of n layers costs n full-frame blend draws and no copies: two blend buffers swap
// roles at each layer and the last layer is drawn straight into the target; a plane keeps its
// picture by exchanging render targets with the set's blend buffer 0. Every picture of a stack
// has the target's size, so each output pixel reads exactly one texel of each input: the blend
// draws sample them nearest (one fetch instead of four filtered ones, the same values). When no
// track is on the crossfader, the two sides and the mixer are not drawn (nothing would show them).
//
// Single-pass layers: a plain track plane (no active effect chain, a texture drawn by
// fixed-function texturing; LayerFromPlane.h has the full list) costs no pass of its own. Its
// picture is drawn by the blend step of the first stack that shows it at a strength above 0,
// which reads the plane's texture through the plane's transform and writes the plane's picture
// target as a second output: the same pixels as the plane's own pass followed by the blend, in
// one pass. Stacks after that read the picture as usual. A picture still waiting is drawn in
// place (the plane's own pass into its own target, no exchange) when its step cannot take it
// after all, before a group or return effect chain runs, and after the master stack (before the
// master chain); so every plane ends the frame with this frame's picture, and the group, return
// and master chains see the same pictures as with a pass per plane. When some active plane shows
// another plane's picture (a RenderNode texture), every picture is drawn in step 2 as before.
//
// Threads: only the Scene's render queue, with the render context current. The scene data's
// lists, the planes and the frame-buffer set are not touched by other threads meanwhile.
// Nothing here reports errors or reads GL errors.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/render/Camera.h"
#include "engine/render/DrawDelegates.h"
#include "engine/render/Drawables.h"
#include "engine/render/GLObjects.h"
#include "engine/render/KivCrypto.h"
#include "engine/render/SceneView.h"
#include "engine/render/TextureSourceFBO.h"
#include "engine/scene/LayerFromPlane.h"
#include "engine/scene/SceneData.h"

namespace tolvane {

// How a stack weighs its layers.
struct OpacitySource {
  // Each plane's own blend mode at its opacity (the master stack, the sides, the groups).
  static OpacitySource ownBlendMode() { return OpacitySource{-1, false}; }
  // The normal blend at the plane's opacity × its send level `index` (a return track's
  // sources). A plane whose sends have no such entry, and every plane for a negative index,
  // contributes nothing.
  static OpacitySource sendLevel(int64_t index) { return OpacitySource{index, true}; }

  int64_t sendIndex;
  bool sends;
};

class SceneGL {
 public:
  using Planes = std::vector<std::shared_ptr<TexturedPlane>>;

  // The return tracks' numbers start here; return i takes send level i.
  static constexpr int32_t kFirstReturnTrackNR = 100001;
  // The normal blend (mode 0).
  static constexpr BlendMode kNormalBlendMode = BlendMode::kNormal;

  // initWithSceneData: the effect result plane, the blender plane (one program per blend mode),
  // the crossfade mixer from the scene data, and the draw delegates. Render context current.
  explicit SceneGL(SceneData& data, kivCrypto crypto = kivCrypto());

  // Makes the mixer delegate (for the crossfade mixer and the blender plane) and the plain-plane
  // delegate (for every plane of the scene data whose class is exactly TexturedPlane) when they
  // do not exist yet, and hands them out.
  void linkDataobjectsToDrawObjects(SceneData& data);

  // Composites one frame into the set (order above). The set must be held for rendering.
  void drawSceneData(SceneData& data, Camera& camera, SceneView& view);
  // Renders one plane into the set's blend buffer 0 (cleared) through its delegate; when the plane
  // caches its output it takes that target as its latestRenderOutput and the set gets the
  // plane's previous target (resized to the destination's size) as its new blend buffer 0.
  void renderObject(TexturedPlane& plane, Camera& camera, SceneView& view);
  void renderObjectCollection(const Planes& planes, Camera& camera, SceneView& view);
  // Single-pass layers (above) on or off; on by default. Off, every plane takes its own pass.
  void setSinglePassLayers(bool on) { singlePassLayers_ = on; }
  bool singlePassLayers() const { return singlePassLayers_; }
  // How many layers of the last frame were drawn in one pass with their plane's picture.
  size_t singlePassLayerCount() const { return singlePassLayerCount_; }
  // Stacks the planes' pictures, the first at the bottom, over transparent black into the target.
  // An empty stack (or one whose layers all contribute nothing) leaves the target transparent.
  void blendCollection(const Planes& planes, Camera& camera, SceneView& view, TextureSourceFBO& target,
                       OpacitySource opacity);

  // Draws layers of the source once, off screen, through the paths a track's layer takes, so that
  // the first frame that shows a picture of its kind costs what every later frame does (the codec
  // program built, and the GL driver's code for that program with that kind of texture made):
  // two planes showing the source at `time` (as fresh track planes: untransformed, opaque, the
  // normal blend) are stacked into a scratch frame-buffer set of `size` (the render size), the
  // first over transparent black, the second over the first, each by its own pass and the blend,
  // or by the single-pass blend where the plane qualifies. The scratch targets are made for the
  // call and deleted after it. The frame's own figures (singlePassLayerCount) are kept. Render
  // queue, render context current, between frames; the source must be ready to draw.
  void prepareFirstDraw(const std::shared_ptr<TextureSource>& source, const MediaTime& time, Camera& camera,
                        SizeD size);

  const std::shared_ptr<TexturedPlaneDraw>& DrawTexturedPlane() const { return drawTexturedPlane_; }
  const std::shared_ptr<TexturedPlane>& fxResultPlane() const { return fxResultPlane_; }
  const std::shared_ptr<TexturedPlaneMixerDraw>& DrawTexturedPlaneMixer() const { return drawTexturedPlaneMixer_; }
  const std::shared_ptr<TexturedPlaneMixer>& blenderPlane() const { return blenderPlane_; }
  const Planes& crossfadeMixerRenderItem() const { return crossfadeMixerRenderItem_; }

  // The blend mode and strength that a plane's layer gets in a stack, or a strength of 0 when it
  // contributes nothing. Strengths are limited to 0..1 (a value that is not a number counts as 0).
  struct Layer {
    BlendMode blendMode = kNormalBlendMode;
    float strength = 0.0f;
  };
  static Layer layerFor(const TexturedPlane& plane, OpacitySource opacity);

 private:
  // Shows the target's picture through `plane` (texture = target, vertical scale negated), then
  // takes the texture away again: the plane's picture is then in its latestRenderOutput.
  void renderPictureOfTarget(TexturedPlane& plane, const std::shared_ptr<TextureSourceFBO>& target,
                             Camera& camera, SceneView& view);
  // Step 2: renderObject for every active plane, except those whose pictures wait for a stack.
  void renderActivePlanes(const Planes& planes, Camera& camera, SceneView& view);
  bool isPending(const TexturedPlane& plane) const;
  void pictureDrawn(const TexturedPlane& plane);
  // The plane's own pass, into its own picture target (resized to the destination's size).
  void drawPictureInPlace(TexturedPlane& plane, Camera& camera, SceneView& view);
  void drawPendingPictures(Camera& camera, SceneView& view);

  std::shared_ptr<TexturedPlaneDraw> drawTexturedPlane_;
  std::shared_ptr<TexturedPlane> fxResultPlane_;
  std::shared_ptr<TexturedPlaneMixerDraw> drawTexturedPlaneMixer_;
  std::shared_ptr<TexturedPlaneMixer> blenderPlane_;
  Planes crossfadeMixerRenderItem_;
  // The picture below the first layer of every stack: one transparent texel, which samples
  // exactly like a cleared full-frame buffer without costing a full-frame clear.
  std::shared_ptr<TextureSourceFBO> transparent_;
  // Nearest sampling, clamped, bound on units 0 and 1 while a stack's inputs match its target.
  GLSampler nearestSampler_;
  // The layers of the stack being drawn (kept to spare an allocation per stack).
  struct Step {
    std::shared_ptr<TextureSourceFBO> picture;
    Layer layer;
    TexturedPlane* pending = nullptr;  // the plane, while its picture waits for this step
  };
  std::vector<Step> steps_;
  LayerFromPlaneBlender layerFromPlane_;
  bool singlePassLayers_ = true;
  size_t singlePassLayerCount_ = 0;
  // This frame's planes whose pictures are not drawn yet (step 2 to the end of the frame).
  std::vector<TexturedPlane*> pendingPictures_;
};

}  // namespace tolvane
