#include "engine/scene/PlayerChoice.h"

#include <array>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

#include "engine/platform/Clock.h"
#include "engine/platform/Log.h"
#include "engine/platform/MediaFileCheck.h"
#include "engine/sources/ImageDecoder.h"
#include "engine/sources/FFmpegFile.h"

namespace tolvane {
namespace {

constexpr std::array kCodecTable = {
    CodecRule{fourCC("Hap1"), PlayerKind::kHap, false}, CodecRule{fourCC("HapY"), PlayerKind::kHap, false},
    CodecRule{fourCC("Hap5"), PlayerKind::kHap, true},  CodecRule{fourCC("HapA"), PlayerKind::kHap, true},
    CodecRule{fourCC("HapM"), PlayerKind::kHap, true},  CodecRule{fourCC("ap4h"), PlayerKind::kVT, true},
    CodecRule{fourCC("apch"), PlayerKind::kVT, true},   CodecRule{fourCC("apcn"), PlayerKind::kVT, true},
    CodecRule{fourCC("apco"), PlayerKind::kVT, true},   CodecRule{fourCC("apcs"), PlayerKind::kVT, true},
    CodecRule{fourCC("dmb1"), PlayerKind::kVT, false},  CodecRule{fourCC("jpeg"), PlayerKind::kVT, false},
};

// Probing reads at most this much of a file and gives up after this long (a file on a stalled
// network mount must not hold the render queue).
constexpr int64_t kProbeBytes = 8 << 20;
constexpr int64_t kProbeDurationUs = 5'000'000;
constexpr uint64_t kProbeTimeLimitNs = 5'000'000'000ull;

// The four-character code of a stream: the container's codec tag (stored with the first
// character in the lowest byte), or for containers without one the code FFmpeg's codec maps to.
FourCC streamCode(const AVCodecParameters& parameters) {
  const uint32_t tag = parameters.codec_tag;
  if (tag != 0) {
    return (static_cast<FourCC>(tag & 0xFF) << 24) | (static_cast<FourCC>((tag >> 8) & 0xFF) << 16) |
           (static_cast<FourCC>((tag >> 16) & 0xFF) << 8) | static_cast<FourCC>(tag >> 24);
  }
  // Containers without codec tags (Matroska, ...): the code FFmpeg's codec stands for.
  struct CodecCode {
    AVCodecID id;
    FourCC code;
  };
  static constexpr std::array kUntaggedCodes = {CodecCode{AV_CODEC_ID_HAP, fourCC("Hap1")},
                                                CodecCode{AV_CODEC_ID_PRORES, fourCC("apcn")},
                                                CodecCode{AV_CODEC_ID_MJPEG, fourCC("jpeg")}};
  for (const CodecCode& entry : kUntaggedCodes)
    if (entry.id == parameters.codec_id) return entry.code;
  return 0;
}

int probeInterrupt(void* opaque) { return clock::nowNs() > *static_cast<const uint64_t*>(opaque) ? 1 : 0; }

// A picture stream FFmpeg can name a codec for. Cover art in audio files and the text demuxer's
// "video" are not pictures to play.
bool isPlayableVideo(const AVFormatContext& format, const AVStream& stream) {
  if (stream.codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return false;
  if (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) return false;
  if (stream.codecpar->codec_id == AV_CODEC_ID_NONE || stream.codecpar->codec_id == AV_CODEC_ID_ANSI) return false;
  return std::string(format.iformat->name) != "tty";
}

// The size an image file's picture has: what FFmpeg read, or where FFmpeg refused to say (it
// gives 0 x 0 for pictures far over the limit) what the file's header declares.
DeclaredPictureSize pictureSize(const MediaFile& file, const AVCodecParameters& picture) {
  if (picture.width > 0 && picture.height > 0)
    return DeclaredPictureSize{static_cast<uint32_t>(picture.width), static_cast<uint32_t>(picture.height)};
  return declaredPictureSize(file).value_or(DeclaredPictureSize{});
}

// The check of a path (MediaFileCheck.h); null with the status when it is no file to probe.
std::shared_ptr<const MediaFile> openChecked(const std::string& path, LoadStatus& status,
                                             PlayerConfiguration& configuration) {
  configuration = PlayerConfiguration{};
  MediaFileKind kind = MediaFileKind::kMissing;
  std::string error;
  std::shared_ptr<const MediaFile> file = MediaFile::open(path, kind, error);
  switch (kind) {
    case MediaFileKind::kRegular:
      break;
    case MediaFileKind::kMissing:
    case MediaFileKind::kUnreadable:
      LogFormat("resource unreachable, error:%s (%s)", error.c_str(), path.c_str());
      status = LoadStatus::kUnreachable;
      configuration.recommendedPlayer = PlayerKind::kPlaceholder;
      break;
    case MediaFileKind::kNotRegular:
      // Never opened for reading: a FIFO would wait for a writer, a device may never end.
      LogFormat("Not a media file: %s is %s", path.c_str(), error.c_str());
      status = LoadStatus::kNothingPlayable;
      break;
  }
  return file;
}

}  // namespace

CodecRule codecRuleFor(FourCC code) {
  for (const CodecRule& rule : kCodecTable)
    if (rule.code == code) return rule;
  return CodecRule{code, PlayerKind::kAVF, false};
}

int32_t findFirstValidVideoTrack(const std::filesystem::path& file, LoadStatus& status,
                                 PlayerConfiguration& configuration) {
  const std::shared_ptr<const MediaFile> opened = openChecked(file.string(), status, configuration);
  return opened ? findFirstValidVideoTrack(opened, status, configuration) : -1;
}

int32_t findFirstValidVideoTrack(const std::shared_ptr<const MediaFile>& file, LoadStatus& status,
                                 PlayerConfiguration& configuration) {
  configuration = PlayerConfiguration{};
  std::string error;
  // Declared before the format context, which refers to it until it is closed.
  uint64_t deadline = clock::nowNs() + kProbeTimeLimitNs;
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "probesize", kProbeBytes, 0);
  av_dict_set_int(&options, "analyzeduration", kProbeDurationUs, 0);
  FormatPtr format = openFileFormat(file, &options, &error);
  av_dict_free(&options);
  if (!format) {
    // Not a container FFmpeg knows: nothing playable.
    status = LoadStatus::kNothingPlayable;
    return -1;
  }
  // Reading the streams' details is bounded in time too.
  format->interrupt_callback.callback = &probeInterrupt;
  format->interrupt_callback.opaque = &deadline;

  if (isImageDemuxer(format->iformat->name)) {
    const bool readable = avformat_find_stream_info(format.get(), nullptr) >= 0;
    if (format->nb_streams == 0) {
      status = LoadStatus::kNothingPlayable;
      return -1;
    }
    const DeclaredPictureSize size = pictureSize(*file, *format->streams[0]->codecpar);
    if (size.width > kMaxImageSide || size.height > kMaxImageSide) {
      status = LoadStatus::kImageTooLarge;
      return -1;  // kind 0: a placeholder
    }
    if (!readable) {
      status = LoadStatus::kNothingPlayable;
      return -1;
    }
    status = LoadStatus::kVideoOrImage;
    configuration.recommendedPlayer = PlayerKind::kImage;
    return 0;
  }

  // Containers with complete headers (QuickTime, MP4, Matroska) name their codecs without this;
  // the others need a few packets read, within the bounds above.
  if (avformat_find_stream_info(format.get(), nullptr) < 0)
    LogFormat("Probing %s: stream information incomplete", file->path().c_str());

  bool hasAudio = false;
  for (unsigned i = 0; i < format->nb_streams; ++i)
    hasAudio |= format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;

  int32_t videoIndex = 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream& stream = *format->streams[i];
    if (stream.codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (isPlayableVideo(*format, stream)) {
      const CodecRule rule = codecRuleFor(streamCode(*stream.codecpar));
      configuration.recommendedPlayer = rule.kind;
      configuration.codecSupportsAlpha = rule.setsAlpha;
      status = hasAudio ? LoadStatus::kVideoWithAudio : LoadStatus::kVideoOrImage;
      return videoIndex;
    }
    ++videoIndex;
  }

  if (hasAudio) {
    status = LoadStatus::kAudioOnly;
    configuration.recommendedPlayer = PlayerKind::kPlaceholder;
  } else {
    status = LoadStatus::kNothingPlayable;
  }
  return -1;
}

PlayerChoice choosePlayer(const std::string& address, std::shared_ptr<const MediaFile>* opened) {
  if (opened) opened->reset();
  PlayerChoice choice;
  if (address.rfind(kCameraAddressPrefix, 0) == 0) {
    choice.kind = PlayerKind::kCaptureDevice;
    choice.status = LoadStatus::kVideoOrImage;
    return choice;
  }
  if (address.rfind(kSyphonAddressPrefix, 0) == 0) {
    choice.kind = PlayerKind::kSyphonInput;
    choice.status = LoadStatus::kVideoOrImage;
    choice.codecSupportsAlpha = true;
    return choice;
  }
  // Any other scheme is not a plain file path; the engine opens local files only.
  if (const size_t colon = address.find("://"); colon != std::string::npos && colon > 0 &&
                                                address.find('/') > colon) {
    LogFormat("resource unreachable, error:not a file path (%s)", address.c_str());
    choice.kind = PlayerKind::kPlaceholder;
    choice.status = LoadStatus::kUnreachable;
    return choice;
  }
  PlayerConfiguration configuration;
  std::shared_ptr<const MediaFile> file = openChecked(address, choice.status, configuration);
  if (file) choice = choosePlayer(file);
  else choice.kind = configuration.recommendedPlayer;
  if (opened) *opened = std::move(file);
  return choice;
}

PlayerChoice choosePlayer(const std::shared_ptr<const MediaFile>& file) {
  PlayerChoice choice;
  PlayerConfiguration configuration;
  choice.videoTrackIndex = findFirstValidVideoTrack(file, choice.status, configuration);
  choice.kind = configuration.recommendedPlayer;
  choice.codecSupportsAlpha = configuration.codecSupportsAlpha;
  return choice;
}

}  // namespace tolvane
