/*
 * Test helpers that drive the ffmpeg and ffprobe command lines through a shell. runCommand pipes a
 * command's standard output into a string, and shellQuoted turns any path into a single shell
 * word; makeMovie, Probe and colourAt are built on both. Probe parses ffprobe's flat key=value
 * output into a map once, at construction. After that its accessors only look keys up, giving an
 * empty string or zero for a key that is missing.
 */
#include "engine/comper/tests/ComperFixtures.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "engine/platform/Log.h"

namespace tolvane::testing {

// The whole output is read before pclose. Standard error is not captured unless the command line
// redirects it. A pipe that cannot be opened gives false without touching *output.
bool runCommand(const std::string& commandLine, std::string* output) {
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (output) *output = std::move(text);
  return status == 0;
}

std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Each quote ends the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

bool makeMovie(const std::filesystem::path& out, const std::string& arguments) {
  // 2>&1 folds ffmpeg's error text into the captured output, which is dropped because no output
  // pointer is passed.
  return runCommand("ffmpeg -nostdin -y -v error " + arguments + " " + shellQuoted(out.string()) + " 2>&1");
}

Probe::Probe(const std::filesystem::path& file) {
  std::string text;
  // When ffprobe fails, values_ stays empty, which ok() reports as false.
  if (!runCommand("ffprobe -v error -show_entries "
                  "stream=index,codec_type,codec_name,codec_tag_string,width,height,sample_rate,channels,sample_fmt,"
                  "duration,nb_frames:stream_tags=timecode:format=duration -of flat " +
                      shellQuoted(file.string()),
                  &text))
    return;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // The flat format quotes strings: codec_tag_string="Hap1" is stored as Hap1. Numbers have no
    // quotes and are kept as they are.
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    values_[line.substr(0, eq)] = value;
  }
}

int Probe::streamCount() const {
  int count = 0;
  while (values_.count(stringFormat("streams.stream.%d.codec_type", count))) ++count;
  return count;
}

int Probe::streamOf(const std::string& type) const {
  for (int i = 0; i < streamCount(); ++i)
    if (stream(i, "codec_type") == type) return i;
  return -1;
}

std::string Probe::stream(int index, const std::string& key) const {
  auto it = values_.find(stringFormat("streams.stream.%d.%s", index, key.c_str()));
  return it == values_.end() ? std::string() : it->second;
}

// atof gives 0 for a missing key or a non-numeric value.
double Probe::streamDouble(int index, const std::string& key) const { return std::atof(stream(index, key).c_str()); }

double Probe::duration() const {
  auto it = values_.find("format.duration");
  return it == values_.end() ? 0 : std::atof(it->second.c_str());
}

std::optional<Colour> colourAt(const std::filesystem::path& file, double seconds) {
  std::string bytes;
  // Frames are first set to 25 fps, then each is scaled to one pixel by area averaging, which
  // gives the mean colour. -ss after -i discards output frames before `seconds`, so the first one
  // kept is the one shown then. Its three bytes are R, G, B.
  if (!runCommand(stringFormat("ffmpeg -nostdin -v error -i %s -vf fps=25,scale=1:1:flags=area -ss %.3f -frames:v 1 "
                               "-f rawvideo -pix_fmt rgb24 -",
                               shellQuoted(file.string()).c_str(), seconds),
                  &bytes) ||
      bytes.size() < 3)
    return std::nullopt;
  return Colour{static_cast<unsigned char>(bytes[0]), static_cast<unsigned char>(bytes[1]),
                static_cast<unsigned char>(bytes[2])};
}

std::string solidVideo(const std::string& colour, double seconds, int width, int height) {
  // %g keeps durations such as 1.5 short; format=rgb24 fixes the pixel format of the source
  // frames.
  return stringFormat("-f lavfi -i color=c=%s:size=%dx%d:rate=25:duration=%g,format=rgb24", colour.c_str(), width, height, seconds);
}

std::string tone(double seconds, int rate, int channels) {
  // -ac sets the channel count of the written tone, e.g. 2 turns the mono sine into stereo.
  return stringFormat("-f lavfi -i sine=frequency=440:sample_rate=%d:duration=%g -ac %d", rate, seconds, channels);
}

}  // namespace tolvane::testing
