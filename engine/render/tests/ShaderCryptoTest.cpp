// The encrypted shader resource format and kivCrypto, with the tests' own keys and files.

#include <gtest/gtest.h>

#include "engine/render/KivCrypto.h"
#include "engine/render/ShaderCrypto.h"
#include "testing/TestSupport.h"

namespace tolvane {
namespace {

// Two distinct test keys; a resource made with one must be refused by the other. The dereference
// needs both strings to parse as valid keys.
const ShaderKey kTestKey = *parseShaderKeyHex("000102030405060708090a0b0c0d0e0f");
const ShaderKey kOtherKey = *parseShaderKeyHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");

// Builds a resource file the way the build does, but with a chosen plaintext tail.
std::string resourceWithTail(const ShaderKey& key, std::string_view glsl, std::string_view tail) {
  // The plaintext is the base64 text, then the chosen tail, then zero bytes up to the next
  // multiple of 16, because aesEncryptNoPadding takes only whole blocks. For example, 30 bytes get
  // 2 zeros; 32 bytes get none, thanks to the outer % 16.
  std::string plaintext = base64Encode(glsl);
  plaintext += tail;
  plaintext.append((16 - plaintext.size() % 16) % 16, '\0');
  return *aesEncryptNoPadding(key, plaintext);
}

// Sources from empty to 1000 bytes, including multibyte UTF-8. Each encrypted file must be a whole
// number of 16-byte blocks and decrypt back to the exact text.
TEST(ShaderCryptoTest, RoundTripsSourcesOfEveryPaddingLength) {
  const std::string sources[] = {
      "",
      "a",
      "ab",
      "abc",
      "void main() { gl_FragColor = vec4(1.0); }\n",
      "// grüße, ½ — UTF-8 comments survive\nvoid main() {}\n",
      std::string(1000, 'x'),
  };
  for (const std::string& source : sources) {
    const std::string file = encryptShaderSource(kTestKey, source);
    EXPECT_EQ(file.size() % 16, 0u);
    std::optional<std::string> back = decryptShaderSource(kTestKey, file);
    ASSERT_TRUE(back.has_value()) << source;
    EXPECT_EQ(*back, source);
  }
}

// After the base64 text, the decoder skips zero bytes, line ends, other whitespace, control bytes
// and punctuation. Every tail gives back the same source.
TEST(ShaderCryptoTest, BytesAfterTheBase64TextThatAreNotBase64AreSkipped) {
  const std::string glsl = "void main() { gl_FragColor = vec4(0.25); }\n";
  const std::string tails[] = {"", std::string(5, '\0'), "\n\n", " \t\r\n", "\x01\x02\x7f", "#*!~"};
  for (const std::string& tail : tails) {
    std::optional<std::string> back = decryptShaderSource(kTestKey, resourceWithTail(kTestKey, glsl, tail));
    ASSERT_TRUE(back.has_value()) << "tail of " << tail.size() << " bytes";
    EXPECT_EQ(*back, glsl);
  }
}

// Wrong lengths (one byte short, one byte extra, 7 bytes) and the wrong key must each give no text
// and set a reason.
TEST(ShaderCryptoTest, RefusesFilesThatAreNotResourcesOfThisKey) {
  const std::string file = encryptShaderSource(kTestKey, "void main() {}\n");
  struct Case {
    const char* what;
    std::string bytes;
    ShaderKey key;
  };
  const Case cases[] = {
      {"truncated by one byte", file.substr(0, file.size() - 1), kTestKey},
      {"one byte too many", file + "x", kTestKey},
      {"length 7", std::string(7, 'A'), kTestKey},
      {"another key", file, kOtherKey},
  };
  for (const Case& c : cases) {
    const char* reason = nullptr;
    EXPECT_FALSE(decryptShaderSource(c.key, c.bytes, &reason).has_value()) << c.what;
    EXPECT_NE(reason, nullptr) << c.what;
  }
}

// Whitespace inside the text is skipped, padding is optional and trailing zero bytes are ignored,
// so "QUI" still gives "AB". One leftover character, as in "Q" or "QUJDR", cannot form a byte, so
// decoding fails.
TEST(ShaderCryptoTest, LenientBase64Decoding) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"QUJD", "ABC"},
      {"Q\nU J\tD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==\0\0\0"s, "A"},
      {"QUI", "AB"},
      {"", ""},
      {"Q", std::nullopt},
      {"QUJDR", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base64DecodeLenient(c.text), c.expected) << c.text;
}

// Exactly 32 hex digits in either case are accepted. 31 digits, 33 digits or a non-hex character
// are refused.
TEST(ShaderCryptoTest, KeysAreThirtyTwoHexDigits) {
  EXPECT_TRUE(parseShaderKeyHex("00112233445566778899AABBCCDDEEFF").has_value());
  EXPECT_FALSE(parseShaderKeyHex("00112233445566778899aabbccddeef").has_value());
  EXPECT_FALSE(parseShaderKeyHex("00112233445566778899aabbccddeeff0").has_value());
  EXPECT_FALSE(parseShaderKeyHex("00112233445566778899aabbccddeefg").has_value());
}

TEST(KivCryptoTest, DecryptsResourcesByFullFileName) {
  testing::TempDir dir;
  const std::string glsl = "#version 120\nvoid main() { gl_Position = ftransform(); }\n";
  dir.write("plane.vert", encryptShaderSource(kTestKey, glsl));
  // Same text with stray non-base64 bytes after it: decodes to the same source.
  dir.write("padded.vert", resourceWithTail(kTestKey, glsl, std::string("\n\n\0\0\x01", 5)));
  // The crypto object is built from a key and a directory, and finds resources by file name inside
  // that directory.
  kivCrypto crypto(kTestKey, dir.path());
  EXPECT_EQ(crypto.decryptStringResource("plane.vert"), glsl);
  EXPECT_EQ(crypto.decryptStringResource("padded.vert"), glsl);
  // decryptFile gives the plaintext as long as the file: the base64 text plus its padding.
  std::optional<std::string> raw = crypto.decryptFile(dir / "plane.vert");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), std::filesystem::file_size(dir / "plane.vert"));
  EXPECT_EQ(raw->substr(0, base64Encode(glsl).size()), base64Encode(glsl));
}

// Each kind of failure gives no text and exactly one log line naming the reason. A name that
// climbs out with ".." is refused as a name before any reading.
TEST(KivCryptoTest, BadResourcesGiveNoTextAndOneLogLine) {
  testing::TempDir dir;
  const std::string good = encryptShaderSource(kTestKey, "void main() {}\n");
  dir.write("short.frag", good.substr(0, good.size() - 3));  // length not a multiple of 16
  dir.write("foreign.frag", encryptShaderSource(kOtherKey, "void main() {}\n"));
  dir.write("empty.frag", "");
  kivCrypto crypto(kTestKey, dir.path());
  struct Case {
    const char* name;
    const char* logged;
  };
  const Case cases[] = {
      {"missing.frag", "not found"},
      {"short.frag", "multiple of 16"},
      {"foreign.frag", "wrong key"},
      {"../short.frag", "not a resource name"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    EXPECT_FALSE(crypto.decryptStringResource(c.name).has_value()) << c.name;
    EXPECT_EQ(log.lines().size(), 1u) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
  }
  // An empty file is a valid resource of an empty text (which then fails to compile).
  EXPECT_EQ(crypto.decryptStringResource("empty.frag"), std::string());
  // decryptFile also logs exactly once when the file length is not a multiple of 16.
  testing::LogCapture log;
  EXPECT_FALSE(crypto.decryptFile(dir / "short.frag").has_value());
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(KivCryptoTest, TheBuildsResourcesDecryptWithTheBuildsKey) {
  // The default constructor uses the build's key and resource directory; the failure message
  // prints that directory.
  kivCrypto crypto;
  std::optional<std::string> vertex = crypto.decryptStringResource("noTransformCF.vert");
  ASSERT_TRUE(vertex.has_value()) << "resources in " << crypto.resourceDirectory();
  EXPECT_NE(vertex->find("void main()"), std::string::npos);
}

}  // namespace
}  // namespace tolvane
