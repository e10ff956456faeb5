/*
 * Reports what the comp maker needs to know about a file by opening it through FFmpeg and walking
 * its streams. isReachableFile gates every probe: an unreachable path, a file FFmpeg cannot open
 * and one whose stream info cannot be read all give an all-false MediaInfo. Callers therefore
 * treat these like a file without tracks.
 */
#include "engine/comper/MediaProbe.h"

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "engine/sources/FFmpegFile.h"

namespace tolvane {

bool isReachableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

MediaInfo probeMedia(const std::string& path) {
  MediaInfo info;
  if (!isReachableFile(path)) return info;
  std::string error;
  FormatPtr format = openFileFormat(path, nullptr, &error);
  if (!format || avformat_find_stream_info(format.get(), nullptr) < 0) return info;
  info.opened = true;
  // The container duration is in AV_TIME_BASE units; it is left at 0 when unknown or not positive.
  if (format->duration > 0) info.durationSec = static_cast<double>(format->duration) / AV_TIME_BASE;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* st = format->streams[i];
    const AVCodecParameters* par = st->codecpar;
    // Attached pictures such as cover art are video streams but are not counted as video.
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      // Only the first real video stream fills in the details; later ones can only set playable.
      if (!info.hasVideo) {
        info.hasVideo = true;
        info.videoIsHap = par->codec_id == AV_CODEC_ID_HAP;
        info.videoTag = par->codec_tag;
        info.width = par->width;
        info.height = par->height;
      }
      if (avcodec_find_decoder(par->codec_id)) info.playable = true;
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      info.hasAudio = true;
      if (avcodec_find_decoder(par->codec_id)) info.playable = true;
    }
  }
  return info;
}

}  // namespace tolvane
