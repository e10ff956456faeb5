/*
 * Serves Hap frames from a movie index. open checks the track's codec, picture size and file, and
 * allocFrameForTime picks the sample by an exact binary search on presentation times.
 * allocFrameForSample reads that sample's packet and hands it, with the picture size, to
 * parseHapFrame. Packets are read straight from the file at their indexed offset when the index
 * marks it directly readable, otherwise through a demuxer opened on first need and then kept.
 * mutex_ serializes each sample read, and that covers the kept demuxer and packet.
 */
#include "engine/sources/HapDXTOutput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>

#include "engine/platform/Log.h"

namespace tolvane {
namespace {

// A packet larger than this is not a Hap frame of a picture the engine can show (16384 x 16384
// at 8 bits per pixel, plus the plane of a second image and headers).
constexpr int64_t kMaxSampleBytes = int64_t{16384} * 16384 * 3 / 2 + 4096;

}  // namespace

std::unique_ptr<HapDXTOutput> HapDXTOutput::open(std::shared_ptr<const MovieIndex> index, std::string label) {
  // A null index is refused without a log line.
  if (!index) return nullptr;
  const AVCodecParameters* parameters = index->codecParameters();
  if (!parameters || parameters->codec_id != AV_CODEC_ID_HAP) {
    LogFormat("%s: %s has no Hap video track", label.c_str(), index->path.c_str());
    return nullptr;
  }
  // Both sides must be positive and within kHapMaxDimension, so the casts to uint32_t in the
  // constructor cannot wrap.
  if (index->width <= 0 || index->height <= 0 || index->width > static_cast<int>(kHapMaxDimension) ||
      index->height > static_cast<int>(kHapMaxDimension)) {
    LogFormat("%s: %s has an unsupported picture size %dx%d", label.c_str(), index->path.c_str(), index->width,
              index->height);
    return nullptr;
  }
  // Both reading paths need the file: the direct reads and the demuxer opened over it.
  if (!index->file) {
    LogFormat("%s: %s has no file to read", label.c_str(), index->path.c_str());
    return nullptr;
  }
  return std::unique_ptr<HapDXTOutput>(new HapDXTOutput(std::move(index), std::move(label)));
}

HapDXTOutput::HapDXTOutput(std::shared_ptr<const MovieIndex> index, std::string label)
    : index_(std::move(index)),
      label_(std::move(label)),
      width_(static_cast<uint32_t>(index_->width)),
      height_(static_cast<uint32_t>(index_->height)) {}

HapDXTOutput::~HapDXTOutput() = default;

std::shared_ptr<const HapFrame> HapDXTOutput::allocFrameForTime(const MediaTime& time) {
  const auto& samples = index_->samples;
  if (samples.empty() || !time.isValid() || (time.flags & MediaTime::kNegativeInfinity) ||
      (time.flags & MediaTime::kIndefinite)) {
    LogFormat("%s: no Hap frame for that time", label_.c_str());
    return nullptr;
  }
  // A valid time that is not numeric, such as positive infinity, gets past the check above and
  // keeps this start, the last sample.
  uint32_t sample = static_cast<uint32_t>(samples.size() - 1);
  if (time.isNumeric()) {
    // The last sample that starts at or before the time (samples are in presentation order),
    // compared exactly in 128 bits: ticks * num / den seconds against value / timescale seconds.
    auto startsAfter = [&](const MediaTime& t, const IndexedSample& s) {
      // For example, with time base 1/30000 and time 1/30 s, a pts of 1001 gives 30030 > 30000, so
      // that sample starts after the time, while a pts of 1000 gives 30000 and does not.
      const __int128 left = static_cast<__int128>(s.pts) * index_->timeBaseNum * t.timescale;
      const __int128 right = static_cast<__int128>(t.value) * index_->timeBaseDen;
      return left > right;
    };
    const auto after = std::upper_bound(samples.begin(), samples.end(), time, startsAfter);
    const auto position = static_cast<uint32_t>(after - samples.begin());
    // A time before the first sample gives position 0 and takes sample 0.
    sample = position == 0 ? 0 : position - 1;
  }
  return allocFrameForSample(sample);
}

std::shared_ptr<const HapFrame> HapDXTOutput::allocFrameForSample(uint32_t sampleIndex) {
  // Held for the whole read because format_ and packet_ are reused from call to call.
  std::lock_guard lock(mutex_);
  if (sampleIndex >= index_->samples.size()) {
    LogFormat("%s: no sample %u (the track has %zu)", label_.c_str(), sampleIndex, index_->samples.size());
    return nullptr;
  }
  const uint32_t packetIndex = index_->samples[sampleIndex].packet;
  std::string error;
  size_t size = 0;
  std::shared_ptr<uint8_t[]> bytes = readPacket(packetIndex, size, error);
  if (!bytes) {
    LogFormat("%s: cannot read sample %u: %s", label_.c_str(), sampleIndex, error.c_str());
    return nullptr;
  }
  // The buffer's shared owner goes along with its pointer and size.
  HapParseResult parsed = parseHapFrame(HapSample{bytes.get(), size, bytes}, width_, height_);
  if (!parsed.frame) {
    LogFormat("%s: Hap frame of sample %u refused: %s", label_.c_str(), sampleIndex, parsed.error.c_str());
    return nullptr;
  }
  return parsed.frame;
}

std::shared_ptr<uint8_t[]> HapDXTOutput::readPacket(uint32_t packetIndex, size_t& size, std::string& error) {
  if (packetIndex >= index_->packets.size()) {
    error = "packet out of range";
    return nullptr;
  }
  const IndexedPacket& packet = index_->packets[packetIndex];
  // Files that are not directly readable are read through the demuxer, where the size check
  // applies to the packet read.
  if (!index_->directReadable) return readThroughDemuxer(packet, size, error);
  // kMaxSampleBytes comes to 402,657,280 bytes.
  if (packet.size <= 0 || packet.size > kMaxSampleBytes) {
    error = "sample of " + std::to_string(packet.size) + " bytes";
    return nullptr;
  }
  // A sample the file does not hold (a cut file, a lying sample table) costs no buffer.
  if (const int64_t fileBytes = index_->file->sizeBytes(); packet.pos < 0 || packet.pos > fileBytes - packet.size) {
    error = "sample of " + std::to_string(packet.size) + " bytes at " + std::to_string(packet.pos) +
            " lies past the end of the file (" + std::to_string(fileBytes) + " bytes)";
    return nullptr;
  }
  std::shared_ptr<uint8_t[]> bytes(new uint8_t[static_cast<size_t>(packet.size)]);
  // Fails when fewer than packet.size bytes come back.
  if (!index_->file->readExactlyAt(packet.pos, bytes.get(), static_cast<size_t>(packet.size))) {
    error = "short read of " + std::to_string(packet.size) + " bytes at " + std::to_string(packet.pos);
    return nullptr;
  }
  size = static_cast<size_t>(packet.size);
  return bytes;
}

std::shared_ptr<uint8_t[]> HapDXTOutput::readThroughDemuxer(const IndexedPacket& wanted, size_t& size,
                                                            std::string& error) {
  // Opened on the first call; later calls reuse the demuxer and its packet.
  if (!format_) {
    format_ = openMovieFormat(index_->file, &error);
    if (!format_) return nullptr;
    packet_.reset(av_packet_alloc());
    if (!packet_) {
      error = "out of memory";
      return nullptr;
    }
  }
  // Seeks by decode time when the packet has one, otherwise by presentation time.
  const int64_t target = wanted.dts != IndexedPacket::kNoTime ? wanted.dts : wanted.pts;
  if (target == IndexedPacket::kNoTime) {
    error = "sample without a time";
    return nullptr;
  }
  // BACKWARD together with ANY lands at or before the target on any packet, not only on a key
  // frame.
  int rc = av_seek_frame(format_.get(), index_->streamIndex, target, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
  if (rc < 0) {
    error = "seek failed: " + ffmpegErrorText(rc);
    return nullptr;
  }
  // Hap samples are all key frames: the packet is at most a few packets after the seek point.
  for (int read = 0; read < 64; ++read) {
    rc = av_read_frame(format_.get(), packet_.get());
    if (rc < 0) break;
    // Matches by byte offset when the index knows it, otherwise by decode or presentation time.
    const bool match = packet_->stream_index == index_->streamIndex &&
                       ((wanted.pos >= 0 && packet_->pos == wanted.pos) ||
                        (wanted.pos < 0 && (packet_->dts == wanted.dts || packet_->pts == wanted.pts)));
    if (match) {
      // An empty or oversized match ends the search.
      if (packet_->size <= 0 || packet_->size > kMaxSampleBytes) break;
      std::shared_ptr<uint8_t[]> bytes(new uint8_t[static_cast<size_t>(packet_->size)]);
      std::copy(packet_->data, packet_->data + packet_->size, bytes.get());
      size = static_cast<size_t>(packet_->size);
      // Unreferenced so the reused packet holds no data between calls.
      av_packet_unref(packet_.get());
      return bytes;
    }
    av_packet_unref(packet_.get());
  }
  // A negative rc means reading stopped with an error or at the end of the file; otherwise 64
  // reads passed with no match.
  error = rc < 0 ? "read failed: " + ffmpegErrorText(rc) : "sample not found after seeking";
  return nullptr;
}

}  // namespace tolvane
