#pragma once
// Movie fixtures made with the ffmpeg command line, and what ffprobe says about a written file.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tolvane::testing {

// Runs a shell command line; its standard output goes to *output when given. True on exit 0.
bool runCommand(const std::string& commandLine, std::string* output = nullptr);
// Single-quoted for the shell.
std::string shellQuoted(const std::string& text);
// ffmpeg -y <arguments> <out>, quiet. True on success.
bool makeMovie(const std::filesystem::path& out, const std::string& arguments);

// ffprobe's flat output: "streams.stream.0.codec_tag_string" -> "Hap1", "format.duration" -> ...
class Probe {
 public:
  explicit Probe(const std::filesystem::path& file);
  bool ok() const { return !values_.empty(); }
  int streamCount() const;
  // Index of the first stream of the type ("video", "audio", "data", "subtitle"), or -1.
  int streamOf(const std::string& type) const;
  std::string stream(int index, const std::string& key) const;
  double streamDouble(int index, const std::string& key) const;
  double duration() const;

 private:
  std::map<std::string, std::string> values_;
};

struct Colour {
  int r, g, b;
};
// The mean colour of the picture shown at `seconds` (decoded by the ffmpeg command line; a frame
// that lasts long counts at every moment it is shown).
std::optional<Colour> colourAt(const std::filesystem::path& file, double seconds);

// Small fixtures (64x48 unless said, 25 fps). `seconds` long, one solid colour ("red", "0x0000ff").
std::string solidVideo(const std::string& colour, double seconds, int width = 64, int height = 48);
// A 440 Hz tone at the rate and channel count.
std::string tone(double seconds, int rate, int channels);

}  // namespace tolvane::testing
