/*
 * Turns a decoded FFmpeg frame into either a packed 8-bit picture or a planar picture that keeps
 * the frame for GPU conversion. yuvColourOf() picks the matrix and range once, and both
 * planarLayoutOf() and PictureConverter::Impl::prepare() use it, so the GPU and CPU paths convert
 * colour alike. Impl keeps one converter setup and rebuilds it only when a frame's size, format or
 * colour differs from the last one. ProRes-style 10-bit 4:2:2 and 4:4:4 frames go through
 * convertPlanar10ToPacked in row bands on helper queues, and every other format goes through one
 * swscale context. Output pictures come from a pool so that frames of the same size reuse memory.
 */
#include "engine/sources/PictureConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "engine/platform/Log.h"
#include "engine/platform/SerialQueue.h"
#include "engine/sources/FFmpegFile.h"
#include "engine/sources/PlanarToPacked.h"

namespace tolvane {
namespace {

// Never below one, even when hardware_concurrency() reports 0 (unknown) or 1.
int allCoresButOne() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1); }

// The yuvj formats carry full range in the format itself, whatever the frame's color_range says.
bool fullRangeFormat(int format) {
  return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
         format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

}  // namespace

YuvColour yuvColourOf(const AVFrame* frame) {
  YuvColour colour;
  // An untagged frame is guessed by its height: 1080 rows gives BT.709, 576 rows gives BT.601. Any
  // other tagged space, BT.2020 constant luminance included, falls to BT.601.
  colour.swsColorspace = frame->colorspace == AVCOL_SPC_BT709                                 ? SWS_CS_ITU709
                         : frame->colorspace == AVCOL_SPC_UNSPECIFIED && frame->height >= 720 ? SWS_CS_ITU709
                         : frame->colorspace == AVCOL_SPC_BT2020_NCL                          ? SWS_CS_BT2020
                                                                                              : SWS_CS_ITU601;
  colour.fullRange = frame->color_range == AVCOL_RANGE_JPEG || fullRangeFormat(frame->format);
  return colour;
}

bool planarLayoutOf(const AVFrame* frame, PlanarLayout* layout) {
  // Hardware frames are refused, as are frames with no size.
  if (!frame || frame->width <= 0 || frame->height <= 0 || frame->hw_frames_ctx) return false;
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
  // Accepts only three-component planar YUV with native little-endian samples and chroma halved at
  // most, so 4:2:0, 4:2:2, 4:4:4 and 4:4:0 qualify and 4:1:1 does not.
  if (!d || d->nb_components != 3 || !(d->flags & AV_PIX_FMT_FLAG_PLANAR) ||
      (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_BE | AV_PIX_FMT_FLAG_PAL |
                   AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_HWACCEL)) ||
      d->log2_chroma_w > 1 || d->log2_chroma_h > 1)
    return false;
  const int depth = d->comp[0].depth;
  // For example, 10-bit samples take two bytes, 8-bit samples one, and a depth above 16 is
  // refused.
  const int bytes = depth == 8 ? 1 : depth > 8 && depth <= 16 ? 2 : 0;
  if (bytes == 0) return false;
  for (int i = 0; i < 3; ++i) {
    const AVComponentDescriptor& c = d->comp[i];
    // Each component must sit alone in its own plane in Y, U, V order, at one depth, with the
    // value in the low bits. Rows must run top-down (positive linesize) in whole samples.
    if (c.plane != i || c.depth != depth || c.step != bytes || c.shift != 0 || c.offset != 0) return false;
    if (!frame->data[i] || frame->linesize[i] <= 0 || frame->linesize[i] % bytes != 0) return false;
  }
  const YuvColour colour = yuvColourOf(frame);
  *layout = PlanarLayout{};
  for (int i = 0; i < 3; ++i) {
    layout->planes[i] = frame->data[i];
    layout->strides[i] = frame->linesize[i];
  }
  layout->bytesPerSample = bytes;
  layout->bitDepth = depth;
  layout->chromaShiftX = d->log2_chroma_w;
  layout->chromaShiftY = d->log2_chroma_h;
  layout->coefficients = yuvToRgbCoefficients(sws_getCoefficients(colour.swsColorspace), colour.fullRange);
  return true;
}

std::shared_ptr<Picture> wrapPlanarFrame(const AVFrame* frame) {
  PlanarLayout layout;
  if (!planarLayoutOf(frame, &layout)) return nullptr;
  return Picture::wrapPlanar(frame, layout);
}

class PictureConverter::Impl {
 public:
  // Any format other than RGBA gives BGRA.
  Impl(int threads, uint32_t pixelFormat)
      : threads_(threads),
        pixelFormat_(pixelFormat == kPixelFormatRGBA ? kPixelFormatRGBA : kPixelFormatBGRA),
        avFormat_(pixelFormat_ == kPixelFormatRGBA ? AV_PIX_FMT_RGBA : AV_PIX_FMT_BGRA) {}

  std::shared_ptr<Picture> convert(const AVFrame* frame) {
    if (!prepare(frame)) return nullptr;
    // No bytesPerRow is passed, so rows are tightly packed (width * 4).
    std::shared_ptr<Picture> picture = Picture::allocate(pool_, frame->width, frame->height, pixelFormat_);
    if (!picture) return nullptr;
    if (planar_) {
      PlanarPicture source;
      for (int i = 0; i < 3; ++i) {
        source.planes[i] = frame->data[i];
        source.strides[i] = frame->linesize[i];
      }
      source.width = frame->width;
      source.height = frame->height;
      // prepare() sets planar_ only for 10-bit 4:2:2 and 4:4:4. Only 4:2:2 halves the chroma
      // columns, and neither halves the rows.
      source.chromaShiftX = frame->format == AV_PIX_FMT_YUV422P10LE ? 1 : 0;
      convertPlanarInBands(source, *picture);
      return picture;
    }
    // The destination frame points into the picture's memory and holds its own buffer reference,
    // so swscale writes the pixels in place.
    FramePtr dst(av_frame_alloc());
    dst->format = avFormat_;
    dst->width = frame->width;
    dst->height = frame->height;
    dst->buf[0] = av_buffer_ref(picture->buffer());
    dst->data[0] = picture->data();
    dst->linesize[0] = static_cast<int>(picture->bytesPerRow());
    int rc = sws_scale_frame(sws_.get(), dst.get(), frame);
    if (rc < 0) {
      LogFormat("movie decoder: colour conversion failed: %s", ffmpegErrorText(rc).c_str());
      return nullptr;
    }
    return picture;
  }

 private:
  bool prepare(const AVFrame* frame) {
    const YuvColour colour = yuvColourOf(frame);
    const int colorspace = colour.swsColorspace;
    const int fullRange = colour.fullRange ? 1 : 0;
    // The existing setup is reused only when nothing that shapes the conversion has changed. After
    // a failed build both sws_ and planar_ are empty, so the next frame tries again.
    if ((sws_ || planar_) && frame->width == width_ && frame->height == height_ && frame->format == format_ &&
        colorspace == colorspace_ && fullRange == fullRange_)
      return true;
    width_ = frame->width;
    height_ = frame->height;
    format_ = frame->format;
    colorspace_ = colorspace;
    fullRange_ = fullRange;
    // 10-bit 4:2:2 and 4:4:4 without alpha (ProRes) have a converter of their own: swscale's
    // generic path for them costs more than decoding.
    planar_ = (frame->format == AV_PIX_FMT_YUV422P10LE || frame->format == AV_PIX_FMT_YUV444P10LE) &&
              frame->width > 0 && frame->height > 0;
    if (planar_) {
      sws_.reset();
      coefficients_ = yuvToRgbCoefficients(sws_getCoefficients(colorspace), fullRange != 0);
      return true;
    }
    sws_.reset(sws_alloc_context());
    if (!sws_) return false;
    av_opt_set_int(sws_.get(), "srcw", frame->width, 0);
    av_opt_set_int(sws_.get(), "srch", frame->height, 0);
    av_opt_set_int(sws_.get(), "src_format", frame->format, 0);
    av_opt_set_int(sws_.get(), "dstw", frame->width, 0);
    av_opt_set_int(sws_.get(), "dsth", frame->height, 0);
    av_opt_set_int(sws_.get(), "dst_format", avFormat_, 0);
    av_opt_set_int(sws_.get(), "sws_flags", SWS_BILINEAR, 0);
    // swscale's unscaled converters for 8-bit 4:2:0 are fast enough that slice threads cost more
    // than they give (and take cores from the decoder's frame threads); the generic paths taken
    // for 10-bit and 4:2:2/4:4:4 pictures (ProRes) gain several times from them. Those get one
    // thread per core but one: a conversion waits for its slowest slice, and a slice that shares
    // its core with the render queue's upload would hold up every picture.
    const AVPixFmtDescriptor* source = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
    const bool fastPath = source && source->comp[0].depth == 8 && source->log2_chroma_w == 1 && source->log2_chroma_h == 1;
    // For example, on 8 cores a yuv420p frame gets 1 thread and a yuv420p10 frame gets 7.
    av_opt_set_int(sws_.get(), "threads", threads_ > 0 ? threads_ : fastPath ? 1 : allCoresButOne(), 0);
    int rc = sws_init_context(sws_.get(), nullptr, nullptr);
    if (rc < 0) {
      LogFormat("movie decoder: no conversion from %s to packed RGB: %s",
                av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format)), ffmpegErrorText(rc).c_str());
      sws_.reset();
      return false;
    }
    int* invTable = nullptr;
    int* table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    // The colour details are set after initialisation: the frame's matrix and range on the source
    // side, and full range for the RGB output. RGB sources keep swscale's defaults.
    if (sws_getColorspaceDetails(sws_.get(), &invTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) >= 0) {
      // The range is the frame's (yuvj* formats are full range by definition, see yuvColourOf).
      const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
      const bool yuv = d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components >= 3;
      if (yuv) {
        sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(colorspace), fullRange, table, 1,
                                 brightness, contrast, saturation);
      }
    }
    return true;
  }

  // Converts the picture in horizontal bands: the first on the calling thread, one on each helper
  // queue, side by side. A helper that refuses its band (its queue is stopping) leaves it to the
  // calling thread. Each helper holds at most one band, since the call waits for all of them.
  void convertPlanarInBands(const PlanarPicture& source, Picture& picture) {
    const bool rgba = pixelFormat_ == kPixelFormatRGBA;
    if (helpers_.empty()) {
      const int cores = static_cast<int>(std::thread::hardware_concurrency());
      // The helper count is fixed at the first planar frame. With 12 cores and no threads given,
      // that is 4 bands and 3 helper queues.
      const int bands = threads_ > 0 ? threads_ : std::clamp(cores / 2, 1, 4);
      for (int i = 1; i < bands; ++i)
        helpers_.push_back(std::make_unique<SerialQueue>("ConversionHelperQueue-" + std::to_string(i), 1));
    }
    const int bands = static_cast<int>(helpers_.size()) + 1;
    // Rounded up, so 1080 rows in 4 bands gives 270 rows a band.
    const int rowsPerBand = (source.height + bands - 1) / bands;
    // The lambdas capture locals by reference; the wait at the end keeps them alive until every
    // band is done.
    auto convertBand = [&, rgba](int band) {
      convertPlanar10ToPacked(source, coefficients_, rgba, band * rowsPerBand, (band + 1) * rowsPerBand, picture.data(),
                              picture.bytesPerRow());
    };
    // Counts the helper bands only. A refused band is counted down here once the calling thread
    // has converted it, so the wait still ends.
    std::latch finished(bands - 1);
    std::vector<int> refused;
    for (int band = 1; band < bands; ++band) {
      const bool queued = helpers_[static_cast<size_t>(band - 1)]->async([&, band] {
        convertBand(band);
        finished.count_down();
      });
      if (!queued) refused.push_back(band);
    }
    convertBand(0);
    for (int band : refused) {
      convertBand(band);
      finished.count_down();
    }
    finished.wait();
  }

  int threads_;
  uint32_t pixelFormat_;
  AVPixelFormat avFormat_;
  SwsPtr sws_;
  bool planar_ = false;  // converted by convertPlanar10ToPacked, not swscale
  YuvToRgbCoefficients coefficients_;
  std::vector<std::unique_ptr<SerialQueue>> helpers_;  // for the planar bands, made at the first
  // Keeps the pool's default of two idle buffers, enough for consecutive frames of one size.
  PicturePool pool_;
  // The -1 values match no real frame, so the first frame always builds a setup.
  int width_ = 0, height_ = 0, format_ = -1, colorspace_ = -1, fullRange_ = -1;
};


PictureConverter::PictureConverter(int threads, uint32_t pixelFormat)
    : impl_(std::make_unique<Impl>(threads, pixelFormat)) {}

PictureConverter::~PictureConverter() = default;

// A null frame gives nullptr without a log line.
std::shared_ptr<Picture> PictureConverter::convert(const AVFrame* frame) { return frame ? impl_->convert(frame) : nullptr; }

// A packed picture has no frame, so it gives nullptr.
std::shared_ptr<Picture> PictureConverter::convert(const Picture& planar) { return convert(planar.frame()); }

}  // namespace tolvane
