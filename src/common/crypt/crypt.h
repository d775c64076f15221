// The parts of the sealed-payload codec: zlib, unpadded base64, the envelope and the JSON
// encoder. Exposed for the codec's tests and benchmarks; other packages use api.h.
#pragma once

#include <string>
#include <string_view>

#include "common/crypt/api.h"
#include "ext/crypto.h"

namespace ostrel::crypt {

using ext::BytesResult;

inline constexpr std::size_t saltSize = ext::saltSize;
inline constexpr std::size_t nonceSize = ext::nonceSize;
inline constexpr std::size_t saltNonceSize = ext::saltNonceSize;
inline constexpr std::size_t keySize = ext::keySize;
inline constexpr std::uint32_t versionCrypto = ext::versionCrypto;
inline constexpr std::size_t versionSize = ext::versionSize;
inline constexpr std::size_t versionSaltSize = ext::versionSaltSize;
inline constexpr std::size_t versionSaltNonceSize = ext::versionSaltNonceSize;

// JSON text of `value` with <, > and & written as \u003c, \u003e, \u0026 (and UTF-8 kept as is).
BytesResult MarshalJSON(const nlohmann::ordered_json& value);

// Standard base64 (RFC 4648 section 4) without "=" padding.
std::string EncodeBase64Raw(std::string_view data);
// Decodes unpadded standard base64; "=" or any other foreign byte is refused with
// "illegal base64 data at input byte %d". Line breaks are skipped.
BytesResult DecodeBase64Raw(std::string_view text);

// zlib stream (RFC 1950) at level 6, and its inverse.
BytesResult Compress(std::string_view data);
BytesResult DeCompress(std::string_view data);

// Seals bytes into the envelope: version 1, fresh salt, fresh nonce, AES-256-GCM ciphertext + tag.
BytesResult encrypt(std::string_view buf, std::string_view secret);
// Opens an envelope: "Invalid byte length." below 28 bytes, "Decrypt decode Version failed!"
// for a version other than 1, else the cipher's authentication failure on any mismatch.
BytesResult decrypt(std::string_view buf, std::string_view secret);

class cryptImpl final : public Crypt {
 public:
  explicit cryptImpl(std::string secret) : secret_(std::move(secret)) {}

  using Crypt::Decrypt;
  using Crypt::Encrypt;
  Error Decrypt(std::string_view ciphertext, nlohmann::json& target) override;
  EncryptResult Encrypt(const nlohmann::ordered_json& value) override;

 private:
  std::string secret_;
};

}  // namespace ostrel::crypt
