/*
 * Checks gzipCompress, gunzipBounded and isGzip against each other and against zlib's own gz
 * reader from the fixtures, then the set-file layer built on them. readLiveSetText must map each
 * file problem to exactly one ReadStatus. writeFileReplacing must overwrite an existing target,
 * or, when it fails, leave the blocking entry in place and no temporary file behind.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "livesettool/LiveSetFile.h"
#include "livesettool/tests/LiveSetFixtures.h"
#include "testing/TestSupport.h"

namespace tolvane::livesettool {
namespace {

namespace fs = std::filesystem;

// Returns exactly bytes characters: elements ending in a carriage return are appended until the
// size reaches bytes, then resize cuts the last one partway. For bytes 10 that is the first 10
// characters of the Id 0 element.
std::string sampleText(size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  for (unsigned i = 0; text.size() < bytes; ++i)
    text += "\t<Line Id=\"" + std::to_string(i * 2654435761u % 100003u) + "\" />\r";
  text.resize(bytes);
  return text;
}

TEST(Gzip, RoundTripThroughZlib) {
  testing::TempDir dir;
  // The payloads are empty input, plain text, a NUL kept by the length-taking string constructor,
  // and 3u << 20 = 3145728 bytes.
  const std::string payloads[] = {std::string(), "one line", std::string("nul\0byte", 8),
                                  sampleText(3u << 20)};  // larger than one zlib chunk
  for (const std::string& payload : payloads) {
    auto compressed = gzipCompress(payload);
    ASSERT_TRUE(compressed);
    EXPECT_TRUE(isGzip(*compressed));
    std::string back;
    // The bound equals the payload's own size, so output exactly as long as the bound must still
    // be ok; for the empty payload the bound is 0.
    ASSERT_EQ(gunzipBounded(*compressed, payload.size(), back), InflateStatus::ok);
    EXPECT_EQ(back, payload);
    // The written file is a plain gzip file that zlib's own reader accepts.
    auto file = dir / "copy.als";
    // Every round writes the same copy.als, so from the second payload on the write also replaces
    // an earlier file.
    ASSERT_TRUE(writeFileReplacing(file, *compressed));
    EXPECT_EQ(fixtures::readGzipFile(file), payload);
  }
}

TEST(Gzip, Signature) {
  EXPECT_TRUE(isGzip("\x1f\x8b"));
  EXPECT_FALSE(isGzip("\x1f"));
  EXPECT_FALSE(isGzip(""));
  EXPECT_FALSE(isGzip("\x8b\x1f"));
  EXPECT_FALSE(isGzip("PK\x03\x04"));
}

TEST(Gzip, InflationIsBounded) {
  // 8388608 zero bytes compress below 65536 bytes. gunzipBounded must stop at the 1048576-byte
  // bound with tooLarge and produce no more output than that, yet accept the same stream when the
  // bound is exactly 8388608.
  std::string zeros(8u << 20, '\0');
  auto bomb = gzipCompress(zeros);
  ASSERT_TRUE(bomb);
  ASSERT_LT(bomb->size(), 64u << 10);
  std::string out;
  EXPECT_EQ(gunzipBounded(*bomb, 1u << 20, out), InflateStatus::tooLarge);
  EXPECT_LE(out.size(), 1u << 20);
  EXPECT_EQ(gunzipBounded(*bomb, zeros.size(), out), InflateStatus::ok);  // exactly at the bound
  EXPECT_EQ(out.size(), zeros.size());
}

TEST(Gzip, DamagedStreams) {
  auto good = gzipCompress(sampleText(100000));
  ASSERT_TRUE(good);
  std::string out;
  // Four damaged forms: half the stream, the final four-byte size field dropped, a byte six from
  // the end (inside the CRC that precedes the size field), and a signature with no header after
  // it.
  std::string truncated = good->substr(0, good->size() / 2);
  EXPECT_EQ(gunzipBounded(truncated, 1u << 20, out), InflateStatus::damaged);
  std::string noTrailer = good->substr(0, good->size() - 4);
  EXPECT_EQ(gunzipBounded(noTrailer, 1u << 20, out), InflateStatus::damaged);
  std::string flipped = *good;
  flipped[flipped.size() - 6] ^= 0x55;  // inside the CRC
  EXPECT_EQ(gunzipBounded(flipped, 1u << 20, out), InflateStatus::damaged);
  EXPECT_EQ(gunzipBounded("\x1f\x8b", 1u << 20, out), InflateStatus::damaged);
}

TEST(Gzip, ConcatenatedMembersAndTrailingBytes) {
  auto a = gzipCompress("first,");
  auto b = gzipCompress("second");
  ASSERT_TRUE(a && b);
  std::string out;
  // Back-to-back members inflate into one joined output, and zero bytes after a complete member
  // still give ok.
  EXPECT_EQ(gunzipBounded(*a + *b, 1024, out), InflateStatus::ok);
  EXPECT_EQ(out, "first,second");
  EXPECT_EQ(gunzipBounded(*a + std::string(4, '\0'), 1024, out), InflateStatus::ok);
  EXPECT_EQ(out, "first,");
}

TEST(LiveSetFile, ReadStatuses) {
  // A bound of 8 below the 21-byte text gives tooLarge, and empty or non-UTF-8 content gives
  // noData. A zip header or a single signature byte gives notGzip, a missing file or a directory
  // gives cannotRead, and a stream cut to 12 bytes gives damaged.
  testing::TempDir dir;
  fixtures::writeGzipFile(dir / "good.als", "<Ableton>\n</Ableton>\n");
  fixtures::writeGzipFile(dir / "empty.als", "");
  fixtures::writeGzipFile(dir / "binary.als", "\xff\xfe\x00\x01");
  dir.write("zip.als", "PK\x03\x04 not a set");
  dir.write("one.als", "\x1f");
  fs::create_directory(dir / "folder.als");
  std::string text;
  EXPECT_EQ(readLiveSetText(dir / "good.als", 1024, text), ReadStatus::ok);
  EXPECT_EQ(text, "<Ableton>\n</Ableton>\n");
  EXPECT_EQ(readLiveSetText(dir / "good.als", 8, text), ReadStatus::tooLarge);
  EXPECT_EQ(readLiveSetText(dir / "empty.als", 1024, text), ReadStatus::noData);
  EXPECT_EQ(readLiveSetText(dir / "binary.als", 1024, text), ReadStatus::noData);
  EXPECT_EQ(readLiveSetText(dir / "zip.als", 1024, text), ReadStatus::notGzip);
  EXPECT_EQ(readLiveSetText(dir / "one.als", 1024, text), ReadStatus::notGzip);
  EXPECT_EQ(readLiveSetText(dir / "missing.als", 1024, text), ReadStatus::cannotRead);
  EXPECT_EQ(readLiveSetText(dir / "folder.als", 1024, text), ReadStatus::cannotRead);
  std::string cut = *gzipCompress("<Ableton>\n</Ableton>\n");
  dir.write("cut.als", std::string_view(cut).substr(0, 12));
  EXPECT_EQ(readLiveSetText(dir / "cut.als", 1024, text), ReadStatus::damaged);
}

TEST(LiveSetFile, ReplacingWriteLeavesNoTemporaryFiles) {
  testing::LogCapture log;
  testing::TempDir dir;
  auto target = dir.write("set_upgraded.als", "old copy");
  ASSERT_TRUE(writeFileReplacing(target, "new copy"));
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "new copy");

  // A folder in the target's place: the rename fails, the folder stays and the temporary
  // file is removed.
  fs::create_directory(dir / "taken.als");
  dir.write("taken.als/inside", "x");
  EXPECT_FALSE(writeFileReplacing(dir / "taken.als", "data"));
  EXPECT_TRUE(log.contains("Cannot write"));
  EXPECT_TRUE(fs::is_directory(dir / "taken.als"));

  // Only set_upgraded.als and the taken.als folder may remain, so a temporary file left by either
  // write would break the .tmp check or the count of 2.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace tolvane::livesettool
