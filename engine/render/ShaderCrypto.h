#pragma once
// The format of the engine's encrypted shader resources, without GL: a resource file is
// AES-128-CBC ciphertext (all-zero IV, no padding removed) of the base64 text (standard alphabet)
// of the UTF-8 GLSL source; the plaintext is padded to a multiple of 16 bytes with bytes outside
// the base64 alphabet, which decoding skips. Used by the engine (kivCrypto), by the build tool
// that encrypts the sources, and by tests (with their own keys). Thread-safe, pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

using ShaderKey = std::array<uint8_t, 16>;

// 32 hexadecimal digits; nullopt for anything else.
std::optional<ShaderKey> parseShaderKeyHex(std::string_view hex);

// AES-128-CBC with a zero IV and no padding. nullopt when the length is not a multiple of 16
// (a truncated or foreign file) or OpenSSL fails. The output is as long as the input.
std::optional<std::string> aesDecryptNoPadding(const ShaderKey& key, std::string_view ciphertext);
std::optional<std::string> aesEncryptNoPadding(const ShaderKey& key, std::string_view plaintext);

// Standard base64 with '=' padding and no line breaks.
std::string base64Encode(std::string_view bytes);
// Decodes base64, skipping every character outside the alphabet; '=' ends the data. nullopt when
// the characters do not form whole bytes (one stray sextet at the end).
std::optional<std::string> base64DecodeLenient(std::string_view text);

// A whole resource file's bytes for a GLSL source (the plaintext padded with NUL bytes).
std::string encryptShaderSource(const ShaderKey& key, std::string_view glsl);
// The GLSL source of a resource file's bytes; nullopt when the bytes are not a resource made
// with this key (bad length, not UTF-8 after decryption, not base64, not UTF-8 after decoding).
// On failure, *reason (when given) says which step failed.
std::optional<std::string> decryptShaderSource(const ShaderKey& key, std::string_view fileBytes,
                                               const char** reason = nullptr);

}  // namespace tolvane
