/*
 * Test helpers for the capture tests. RecordingDelegate keeps each kind of report in its own list
 * under one mutex and wakes waiters through a condition variable. Test threads can copy the lists,
 * or block in waitFor until a predicate over them holds. solidFrame and testCamera build frames
 * and virtual cameras. commandOutput runs a shell command, and the ffprobe helpers turn its output
 * into short strings that tests compare.
 */
#include "engine/sources/capture/tests/CaptureTestSupport.h"

#include <cstdio>

namespace tolvane::testing {

// Each report is appended under the lock before all waiters are woken, so waitFor sees the new
// count.
void RecordingDelegate::statusMessage(const std::string& text, int32_t status) {
  std::lock_guard lock(mutex_);
  statuses_.push_back({text, status});
  changed_.notify_all();
}
void RecordingDelegate::actualDims(int32_t width, int32_t height) {
  std::lock_guard lock(mutex_);
  dims_.emplace_back(width, height);
  changed_.notify_all();
}
void RecordingDelegate::deviceList(const std::vector<std::string>& devices) {
  std::lock_guard lock(mutex_);
  lists_.push_back(devices);
  changed_.notify_all();
}
// The arguments arrive as (status, message) but are stored in Status order, text first, the same
// as statusMessage.
void RecordingDelegate::recordStatus(int32_t status, const std::string& message) {
  std::lock_guard lock(mutex_);
  records_.push_back({message, status});
  changed_.notify_all();
}
// The accessors return copies made under the lock, so callers can read them while reports keep
// arriving.
std::vector<RecordingDelegate::Status> RecordingDelegate::statuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}
std::vector<std::vector<std::string>> RecordingDelegate::lists() const {
  std::lock_guard lock(mutex_);
  return lists_;
}
std::vector<std::pair<int, int>> RecordingDelegate::dims() const {
  std::lock_guard lock(mutex_);
  return dims_;
}
std::vector<RecordingDelegate::Status> RecordingDelegate::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

// Each round waits up to 60 s for a new report. While reports keep coming and the predicate stays
// false, the loop goes on; only a quiet 60 s ends it, after one last check.
bool RecordingDelegate::waitFor(const std::function<bool(const RecordingDelegate&)>& pred) {
  // The predicate reads through the locking accessors, so it runs without the lock held; the
  // count of reports is taken before it, so a report that comes in between is not missed.
  auto count = [this] { return statuses_.size() + lists_.size() + dims_.size() + records_.size(); };
  for (;;) {
    size_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = count();
    }
    if (pred(*this)) return true;
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count() != seen; })) {
      lock.unlock();
      return pred(*this);
    }
  }
}

// Sizes are multiplied as size_t so large frames cannot overflow int. A 2 x 2 frame is 16 bytes,
// each pixel r, g, b and then 255 for alpha.
CaptureFrameRef solidFrame(int width, int height, int64_t ptsUs, uint8_t r, uint8_t g, uint8_t b) {
  auto frame = std::make_shared<CaptureFrame>();
  frame->width = width;
  frame->height = height;
  frame->ptsUs = ptsUs;
  frame->rgba.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (size_t i = 0; i < frame->rgba.size(); i += 4) {
    frame->rgba[i] = r;
    frame->rgba[i + 1] = g;
    frame->rgba[i + 2] = b;
    frame->rgba[i + 3] = 255;
  }
  return frame;
}

// Each test camera runs at 30 frames per second with the given sizes; its other fields keep their
// defaults.
LavfiCaptureProvider::Camera testCamera(const std::string& name, const std::string& id, const std::string& model,
                                        std::vector<CaptureSize> sizes) {
  LavfiCaptureProvider::Camera camera;
  camera.info = {name, id, model};
  camera.sizes = std::move(sizes);
  camera.rate = 30;
  return camera;
}

// A command that cannot start yields an empty string. Trailing newlines, carriage returns and
// commas are cut, so a one-line csv answer can be compared directly.
std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ',')) out.pop_back();
  return out;
}

// The output reads codec, tag, width, height and frame count, such as "h264,avc1,160,120,"
// followed by the count. Tests match only the prefix, so the varying count is ignored.
std::string probeVideo(const std::filesystem::path& movie) {
  return commandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                       "stream=codec_name,codec_tag_string,width,height,nb_read_frames -of csv=p=0 '" +
                       movie.string() + "'");
}

// Only the '0' and '1' characters are kept, one per frame: three key frames give "111".
std::string keyFrameFlags(const std::filesystem::path& movie) {
  std::string lines = commandOutput("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 '" +
                                    movie.string() + "'");
  std::string flags;
  for (char c : lines)
    if (c == '0' || c == '1') flags += c;
  return flags;
}

// Each stream's type line is joined with commas, giving for example "audio,video"; commandOutput
// has already cut the final newline.
std::string streamTypes(const std::filesystem::path& movie) {
  std::string lines =
      commandOutput("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + movie.string() + "'");
  for (char& c : lines)
    if (c == '\n') c = ',';
  return lines;
}

}  // namespace tolvane::testing
