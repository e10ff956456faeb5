// A checked media file: what is refused without being read (and how), and the opened file's
// reads: by position, the same bytes from several threads at once, and the file that was opened
// whatever its path names afterwards.

#include "engine/platform/MediaFileCheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// Bytes whose value tells their position.
std::string countingBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

TEST(MediaFileTest, WhatIsNoReadableRegularFileIsRefusedWithItsKind) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.mov").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "fifo.mov", dir / "link-to-fifo.mov");
  std::filesystem::create_symlink(dir / "nowhere.mov", dir / "dangling.mov");
  std::filesystem::create_directory(dir / "folder.mov");
  const auto locked = dir.write("locked.mov", "secret");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  const bool root = ::geteuid() == 0;  // root reads it all the same
  struct Case {
    std::string path;
    MediaFileKind kind;
    const char* why;
  };
  const Case cases[] = {
      {"", MediaFileKind::kMissing, "empty path"},
      {(dir / "absent.mov").string(), MediaFileKind::kMissing, "No such file or directory"},
      {(dir / "dangling.mov").string(), MediaFileKind::kMissing, "No such file or directory"},
      {(dir / "fifo.mov").string(), MediaFileKind::kNotRegular, "a FIFO"},
      {(dir / "link-to-fifo.mov").string(), MediaFileKind::kNotRegular, "a FIFO"},
      {"/dev/zero", MediaFileKind::kNotRegular, "a character device"},
      {(dir / "folder.mov").string(), MediaFileKind::kNotRegular, "a folder"},
      {locked.string(), root ? MediaFileKind::kRegular : MediaFileKind::kUnreadable, root ? "" : "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MediaFileKind kind = MediaFileKind::kRegular;
    std::string why;
    const auto file = MediaFile::open(c.path, kind, why);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(file != nullptr, c.kind == MediaFileKind::kRegular);
    EXPECT_EQ(checkMediaFile(c.path, why), c.kind);
  }
}

TEST(MediaFileTest, ReadsByPositionToTheEnd) {
  testing::TempDir dir;
  const std::string bytes = countingBytes(100'000);
  const auto file = MediaFile::open(dir.write("clip.mov", bytes).string());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->sizeBytes(), 100'000);
  std::vector<char> got(1000);
  ASSERT_TRUE(file->readExactlyAt(54'321, got.data(), got.size()));
  EXPECT_EQ(std::string(got.begin(), got.end()), bytes.substr(54'321, 1000));
  // The last bytes, then the end.
  EXPECT_EQ(file->readAt(99'990, got.data(), got.size()), 10);
  EXPECT_EQ(file->readAt(100'000, got.data(), got.size()), 0);
  EXPECT_FALSE(file->readExactlyAt(99'990, got.data(), 11));
  EXPECT_EQ(file->readAt(-1, got.data(), got.size()), -1);
  EXPECT_EQ(file->path(), (dir / "clip.mov").string());
}

// Readers that share the file share no position: each thread reads its own spans, all correct.
TEST(MediaFileTest, ThreadsReadTheirOwnPositionsAtOnce) {
  testing::TempDir dir;
  const std::string bytes = countingBytes(1 << 20);
  const auto file = MediaFile::open(dir.write("clip.mov", bytes).string());
  ASSERT_NE(file, nullptr);
  std::vector<std::thread> readers;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::vector<char> got(4096);
      for (int i = 0; i < 200; ++i) {
        const int64_t at = (static_cast<int64_t>(i) * 4099 * (t + 1)) % (static_cast<int64_t>(bytes.size()) - 4096);
        if (!file->readExactlyAt(at, got.data(), got.size()) ||
            std::string(got.begin(), got.end()) != bytes.substr(static_cast<size_t>(at), got.size()))
          ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// What was opened is what is read: the path renamed over by a FIFO, or removed, changes nothing.
TEST(MediaFileTest, TheOpenedFileIsReadWhateverThePathNamesLater) {
  testing::TempDir dir;
  const std::string bytes = countingBytes(5000);
  const auto path = dir.write("clip.mov", bytes);
  const auto file = MediaFile::open(path.string());
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::rename(dir / "fifo", path);
  std::vector<char> got(bytes.size());
  ASSERT_TRUE(file->readExactlyAt(0, got.data(), got.size()));
  EXPECT_EQ(std::string(got.begin(), got.end()), bytes);
  std::filesystem::remove(path);
  EXPECT_EQ(file->sizeBytes(), 5000);
  ASSERT_TRUE(file->readExactlyAt(4000, got.data(), 1000));
  EXPECT_EQ(std::string(got.begin(), got.begin() + 1000), bytes.substr(4000));
}

}  // namespace
}  // namespace tolvane
