#include "engine/sources/MovieIndex.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>

#include "engine/platform/Log.h"

namespace tolvane {
namespace {

// Probing reads at most this much of a file and this much of its time line before giving up.
constexpr int64_t kProbeBytes = 5'000'000;
constexpr int64_t kAnalyzeMicroseconds = 5'000'000;
// Packets whose bytes are compared with a direct read of (pos, size).
constexpr size_t kDirectReadChecks = 3;
// Packets read past the sample cap: enough for any decoder's reordering.
constexpr size_t kReorderSlack = 64;
constexpr uint32_t kNotShown = UINT32_MAX;

bool isQuickTimeFamily(const AVFormatContext* f) {
  return f->iformat && std::strncmp(f->iformat->name, "mov", 3) == 0;
}

// Reads size bytes at pos straight from the file; true when they equal the packet data.
bool bytesMatch(const MediaFile& file, const IndexedPacket& p, const uint8_t* data, int size) {
  if (p.pos < 0 || p.size != size) return false;
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  if (!file.readExactlyAt(p.pos, buffer.data(), buffer.size())) return false;
  return std::memcmp(buffer.data(), data, static_cast<size_t>(size)) == 0;
}

// The bounded probing every movie reader uses, then the stream info.
FormatPtr withStreamInfo(FormatPtr format, std::string* error) {
  if (!format) return nullptr;
  format->probesize = kProbeBytes;
  format->max_analyze_duration = kAnalyzeMicroseconds;
  const int rc = avformat_find_stream_info(format.get(), nullptr);
  if (rc < 0) {
    if (error) *error = ffmpegErrorText(rc);
    return nullptr;
  }
  return format;
}

AVDictionary* probeOptions() {
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "probesize", kProbeBytes, 0);
  av_dict_set_int(&options, "analyzeduration", kAnalyzeMicroseconds, 0);
  return options;
}

}  // namespace

FormatPtr openMovieFormat(std::shared_ptr<const MediaFile> file, std::string* error) {
  AVDictionary* options = probeOptions();
  FormatPtr format = openFileFormat(std::move(file), &options, error);
  av_dict_free(&options);
  return withStreamInfo(std::move(format), error);
}

FormatPtr openMovieFormat(SharedBytes bytes, const std::string& name, std::string* error) {
  AVDictionary* options = probeOptions();
  FormatPtr format = openMemoryFormat(std::move(bytes), name, &options, error);
  av_dict_free(&options);
  return withStreamInfo(std::move(format), error);
}

MovieIndex::~MovieIndex() { avcodec_parameters_free(&codecpar_); }

MediaTime MovieIndex::timeFromTicks(int64_t ticks) const {
  return MediaTime::make(ticks * timeBaseNum, timeBaseDen);
}

uint32_t MovieIndex::keyframeBefore(uint32_t sampleIndex) const {
  if (sampleIndex >= samples.size()) return 0;
  const int64_t pts = samples[sampleIndex].pts;
  for (uint32_t p = samples[sampleIndex].packet + 1; p-- > 0;) {
    const IndexedPacket& packet = packets[p];
    if (packet.keyframe && (packet.pts == IndexedPacket::kNoTime || packet.pts <= pts)) return p;
  }
  return 0;
}

namespace {

// Fills samples (presentation order) and their durations from the packets.
void makeSamples(MovieIndex& index, size_t maxSamples) {
  index.samples.clear();
  index.sampleOfPacket.assign(index.packets.size(), kNotShown);
  index.samples.reserve(index.packets.size());
  for (uint32_t p = 0; p < index.packets.size(); ++p) {
    const IndexedPacket& packet = index.packets[p];
    if (packet.discard || packet.pts == IndexedPacket::kNoTime) continue;
    index.samples.push_back(IndexedSample{packet.pts, 0, p});
  }
  std::stable_sort(index.samples.begin(), index.samples.end(),
                   [](const IndexedSample& a, const IndexedSample& b) { return a.pts < b.pts; });
  // Two packets claiming one presentation time: the later in decode order is the one a decoder
  // shows; the other stays in the decode order for reference only.
  std::vector<IndexedSample> unique;
  unique.reserve(index.samples.size());
  for (const IndexedSample& s : index.samples) {
    if (!unique.empty() && unique.back().pts == s.pts)
      unique.back() = s;
    else
      unique.push_back(s);
  }
  index.samples.swap(unique);
  if (index.samples.size() > maxSamples) {
    index.samples.resize(maxSamples);
    index.truncated = true;
  }
  for (uint32_t i = 0; i < index.samples.size(); ++i) index.sampleOfPacket[index.samples[i].packet] = i;
}

// Durations: the gap to the next presentation time; the last sample keeps its own duration from
// the file (or the one before when the file gives none).
void makeDurations(MovieIndex& index, const std::vector<int64_t>& packetDurations) {
  auto& s = index.samples;
  for (size_t i = 0; i + 1 < s.size(); ++i) s[i].duration = s[i + 1].pts - s[i].pts;
  if (!s.empty()) {
    int64_t own = packetDurations.empty() ? 0 : packetDurations[s.back().packet];
    if (own <= 0) own = s.size() > 1 ? s[s.size() - 2].duration : 0;
    s.back().duration = own;
  }
}

// The demuxer's sample table, for intra-only codecs in QuickTime files. False when the table is
// missing or disagrees with the packets actually read.
bool readFromSampleTable(AVFormatContext* format, AVStream* stream, MovieIndex& index, size_t maxPackets,
                         std::vector<int64_t>& durations) {
  const int entries = avformat_index_get_entries_count(stream);
  if (entries <= 0) return false;
  const int count = static_cast<int>(std::min<size_t>(static_cast<size_t>(entries), maxPackets));
  if (count < entries) index.truncated = true;
  index.packets.clear();
  index.packets.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(stream, i);
    if (!e) return false;
    IndexedPacket p;
    p.pts = p.dts = e->timestamp;
    p.pos = e->pos;
    p.size = e->size;
    p.keyframe = (e->flags & AVINDEX_KEYFRAME) != 0;
    p.discard = (e->flags & AVINDEX_DISCARD_FRAME) != 0;
    index.packets.push_back(p);
  }
  // The table's last sample gets its duration from the track's end.
  durations.assign(index.packets.size(), 0);
  const int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : index.packets.front().pts;
  if (!index.truncated && stream->duration > 0 && stream->duration != AV_NOPTS_VALUE) {
    int64_t end = start + stream->duration;
    int64_t last = index.packets.back().pts;
    if (end > last) durations.back() = end - last;
  }
  // Check the table against the first packets the demuxer delivers.
  PacketPtr pkt(av_packet_alloc());
  size_t checked = 0;
  while (checked < std::min(kDirectReadChecks, index.packets.size()) && av_read_frame(format, pkt.get()) >= 0) {
    if (pkt->stream_index == stream->index) {
      const IndexedPacket& p = index.packets[checked];
      int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      if (pts != p.pts || pkt->pos != p.pos || pkt->size != p.size) {
        av_packet_unref(pkt.get());
        return false;
      }
      ++checked;
    }
    av_packet_unref(pkt.get());
  }
  return checked > 0;
}

// Reads every packet of the video track.
bool walkPackets(AVFormatContext* format, AVStream* stream, MovieIndex& index, size_t maxSamples,
                 std::vector<int64_t>& durations, std::vector<std::vector<uint8_t>>& firstPayloads) {
  index.packets.clear();
  durations.clear();
  PacketPtr pkt(av_packet_alloc());
  const size_t limit = maxSamples + kReorderSlack;
  int64_t lastPts = IndexedPacket::kNoTime;
  int64_t lastDuration = 0;
  int rc = 0;
  while ((rc = av_read_frame(format, pkt.get())) >= 0) {
    if (pkt->stream_index == stream->index) {
      IndexedPacket p;
      p.dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : IndexedPacket::kNoTime;
      p.pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : p.dts;
      // Containers without any time stamp: the previous time plus its duration.
      if (p.pts == IndexedPacket::kNoTime && lastPts != IndexedPacket::kNoTime) p.pts = lastPts + lastDuration;
      if (p.pts == IndexedPacket::kNoTime && index.packets.empty()) p.pts = 0;
      p.pos = pkt->pos;
      p.size = pkt->size;
      p.keyframe = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
      p.discard = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0;
      if (firstPayloads.size() < kDirectReadChecks)
        firstPayloads.emplace_back(pkt->data, pkt->data + pkt->size);
      lastPts = p.pts;
      lastDuration = pkt->duration;
      index.packets.push_back(p);
      durations.push_back(pkt->duration);
      if (index.packets.size() >= limit) {
        index.truncated = true;
        av_packet_unref(pkt.get());
        break;
      }
    }
    av_packet_unref(pkt.get());
  }
  if (rc < 0 && rc != AVERROR_EOF && index.packets.empty()) {
    LogFormat("movie index: reading %s failed: %s", index.path.c_str(), ffmpegErrorText(rc).c_str());
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<MovieIndex> openMovieIndexImpl(std::shared_ptr<const MediaFile> file,
                                               const MovieIndexOptions& options) {
  if (!file) return nullptr;
  const std::string path = file->path();
  std::string error;
  FormatPtr format = openMovieFormat(file, &error);
  if (!format) {
    LogFormat("movie index: cannot open %s: %s", path.c_str(), error.c_str());
    return nullptr;
  }
  int videoStream = -1;
  bool hasAudio = false;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* st = format->streams[i];
    const AVMediaType type = st->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_AUDIO) hasAudio = true;
    // Cover art is a picture stream too, but not a movie track.
    if (type == AVMEDIA_TYPE_VIDEO && videoStream < 0 && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      videoStream = static_cast<int>(i);
  }
  if (videoStream < 0) {
    LogFormat("movie index: %s has no video track", path.c_str());
    return nullptr;
  }
  AVStream* stream = format->streams[videoStream];
  if (stream->time_base.num <= 0 || stream->time_base.den <= 0) {
    LogFormat("movie index: %s has no usable time base", path.c_str());
    return nullptr;
  }
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (static_cast<int>(i) != videoStream) format->streams[i]->discard = AVDISCARD_ALL;

  std::shared_ptr<MovieIndex> index(new MovieIndex);
  index->path = path;
  index->file = file;
  index->formatName = format->iformat ? format->iformat->name : "";
  index->streamIndex = videoStream;
  index->timeBaseNum = stream->time_base.num;
  index->timeBaseDen = stream->time_base.den;
  index->width = stream->codecpar->width;
  index->height = stream->codecpar->height;
  index->hasAudio = hasAudio;
  index->codecTag = __builtin_bswap32(stream->codecpar->codec_tag);
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(stream->codecpar->codec_id);
  index->intraOnly = descriptor && (descriptor->props & AV_CODEC_PROP_INTRA_ONLY);
  index->codecpar_ = avcodec_parameters_alloc();
  if (!index->codecpar_ || avcodec_parameters_copy(index->codecpar_, stream->codecpar) < 0) return nullptr;
  if (format->pb) index->fileSize = avio_size(format->pb);

  std::vector<int64_t> durations;
  std::vector<std::vector<uint8_t>> firstPayloads;
  bool fromTable = false;
  if (!options.forcePacketWalk && index->intraOnly && isQuickTimeFamily(format.get())) {
    fromTable = readFromSampleTable(format.get(), stream, *index, options.maxSamples + kReorderSlack, durations);
    if (!fromTable) {
      // The table disagrees with the packets: walk the packets from a fresh start instead.
      format = openMovieFormat(file, &error);
      if (!format) {
        LogFormat("movie index: cannot open %s: %s", path.c_str(), error.c_str());
        return nullptr;
      }
      stream = format->streams[videoStream];
      for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != videoStream) format->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (!fromTable && !walkPackets(format.get(), stream, *index, options.maxSamples, durations, firstPayloads))
    return nullptr;
  index->readFromTable = fromTable;
  makeSamples(*index, options.maxSamples);
  makeDurations(*index, durations);

  // A decoder may read samples straight from the file when (pos, size) holds exactly the bytes
  // the demuxer delivers; QuickTime files always do, most other containers wrap their samples.
  if (fromTable) {
    index->directReadable = true;
  } else if (!firstPayloads.empty()) {
    bool ok = true;
    for (size_t i = 0; ok && i < firstPayloads.size(); ++i)
      ok = bytesMatch(*file, index->packets[i], firstPayloads[i].data(), static_cast<int>(firstPayloads[i].size()));
    index->directReadable = ok;
  }
  for (const IndexedPacket& p : index->packets)
    if (p.pos < 0 || p.size <= 0) index->directReadable = false;
  return index;
}

std::shared_ptr<const MovieIndex> openMovieIndex(std::shared_ptr<const MediaFile> file,
                                                 const MovieIndexOptions& options) {
  return openMovieIndexImpl(std::move(file), options);
}

std::shared_ptr<const MovieIndex> openMovieIndex(const std::string& path, const MovieIndexOptions& options) {
  MediaFileKind kind = MediaFileKind::kMissing;
  std::string why;
  std::shared_ptr<const MediaFile> file = MediaFile::open(path, kind, why);
  if (!file) {
    LogFormat("movie index: cannot open %s: %s", path.c_str(), why.c_str());
    return nullptr;
  }
  return openMovieIndexImpl(std::move(file), options);
}

}  // namespace tolvane
