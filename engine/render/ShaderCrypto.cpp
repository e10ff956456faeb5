/*
 * Implements the encrypted shader resource format in both directions: base64 text, padded with
 * NULs to 16-byte blocks, encrypted with AES-128-CBC through OpenSSL's EVP interface.
 * decryptShaderSource undoes the chain in steps: a length check, decryption, a UTF-8 check of the
 * plaintext, base64 decoding, and a UTF-8 check of the result. It reports the first step that
 * fails through an optional reason pointer. Both AES directions share aesCbc, and encoding and
 * decoding share one alphabet plus a decode table built from it at compile time.
 */
#include "engine/render/ShaderCrypto.h"

#include "shared/text/Utf8.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace tolvane {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The sextet of a base64 character, -1 for characters outside the alphabet, -2 for '='.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  table[static_cast<unsigned char>('=')] = -2;
  return table;
}
constexpr auto kDecodeTable = makeDecodeTable();

std::optional<std::string> aesCbc(const ShaderKey& key, std::string_view input, bool encrypt) {
  // With padding off, CBC takes only whole 16-byte blocks, so other lengths are refused before
  // OpenSSL is called.
  if (input.size() % 16 != 0) return std::nullopt;
  // The custom deleter frees the context on every early return.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const unsigned char iv[16] = {};
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
    return std::nullopt;
  // With padding off in both directions, encryption adds no block and decryption strips nothing,
  // so the output is as long as the input.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The 16 spare bytes leave room past the input for what EVP writes; the resize below trims to
  // the bytes actually written.
  std::string output(input.size() + 16, '\0');
  int written = 0;
  int total = 0;
  // EVP takes int lengths; resource files are small, but refuse sizes it cannot take.
  if (input.size() > static_cast<size_t>(INT32_MAX - 32)) return std::nullopt;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(output.data()), &written,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1)
    return std::nullopt;
  total = written;
  // Final writes after the bytes that Update produced, and total sums both counts.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(output.data()) + total,
                         &written) != 1)
    return std::nullopt;
  total += written;
  output.resize(static_cast<size_t>(total));
  return output;
}

}  // namespace

std::optional<ShaderKey> parseShaderKeyHex(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  ShaderKey key{};
  // Each byte takes two hex digits, high digit first. For example, "a3" makes key[0] 0x0a and then
  // 0xa3.
  for (size_t i = 0; i < 32; ++i) {
    char c = hex[i];
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return std::nullopt;
    key[i / 2] = static_cast<uint8_t>(key[i / 2] << 4 | v);
  }
  return key;
}

std::optional<std::string> aesDecryptNoPadding(const ShaderKey& key, std::string_view ciphertext) {
  return aesCbc(key, ciphertext, false);
}

std::optional<std::string> aesEncryptNoPadding(const ShaderKey& key, std::string_view plaintext) {
  return aesCbc(key, plaintext, true);
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Four characters go out per started group of three bytes; 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes form 24 bits, which are cut into four 6-bit alphabet indices.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of one byte gives 2 characters plus "==", and a tail of two bytes gives 3 characters
  // plus "=". For example, 5 bytes encode to 4 + 3 + 1 = 8 characters.
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64DecodeLenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t accumulator = 0;
  int sextets = 0;
  for (unsigned char c : text) {
    int8_t v = kDecodeTable[c];
    // '=' stops decoding. The value -1 covers NUL padding, line breaks and any other non-alphabet
    // byte, and these are skipped.
    if (v == -2) break;
    if (v < 0) continue;
    accumulator = accumulator << 6 | static_cast<uint32_t>(v);
    if (++sextets == 4) {
      out += static_cast<char>((accumulator >> 16) & 0xFF);
      out += static_cast<char>((accumulator >> 8) & 0xFF);
      out += static_cast<char>(accumulator & 0xFF);
      accumulator = 0;
      sextets = 0;
    }
  }
  // The leftover sextets decide the tail. One sextet is 6 bits, not a whole byte, so decoding
  // fails. Two sextets are 12 bits, whose top 8 are taken with >>4. Three sextets are 18 bits,
  // which give two bytes through >>10 and >>2.
  if (sextets == 1) return std::nullopt;
  if (sextets == 2) out += static_cast<char>((accumulator >> 4) & 0xFF);
  if (sextets == 3) {
    out += static_cast<char>((accumulator >> 10) & 0xFF);
    out += static_cast<char>((accumulator >> 2) & 0xFF);
  }
  return out;
}

std::string encryptShaderSource(const ShaderKey& key, std::string_view glsl) {
  std::string plaintext = base64Encode(glsl);
  // Pads to the next block. For example, 20 characters get (16-4)%16 = 12 NULs and become 32, and
  // a multiple of 16 gets none thanks to the outer %16.
  plaintext.append((16 - plaintext.size() % 16) % 16, '\0');
  // If encryption fails, the result is an empty string.
  return aesEncryptNoPadding(key, plaintext).value_or(std::string());
}

std::optional<std::string> decryptShaderSource(const ShaderKey& key, std::string_view fileBytes,
                                               const char** reason) {
  auto fail = [reason](const char* why) -> std::optional<std::string> {
    if (reason != nullptr) *reason = why;
    return std::nullopt;
  };
  if (fileBytes.size() % 16 != 0) return fail("its length is not a multiple of 16");
  std::optional<std::string> plaintext = aesDecryptNoPadding(key, fileBytes);
  if (!plaintext) return fail("decryption failed");
  // A wrong key gives arbitrary bytes, and this check usually rejects them before base64 decoding
  // runs.
  if (!isValidUtf8(*plaintext)) return fail("decrypted bytes are not text (wrong key?)");
  std::optional<std::string> source = base64DecodeLenient(*plaintext);
  if (!source) return fail("decrypted text is not base64");
  if (!isValidUtf8(*source)) return fail("decoded source is not UTF-8");
  return source;
}

}  // namespace tolvane
