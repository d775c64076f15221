// Sealed files: a versioned envelope around AES-256-GCM with a key derived by scrypt from a
// secret and a fresh salt. The same envelope (version, salt, nonce, ciphertext with tag) also
// carries the service's payloads, so the keyed cipher and the envelope split live here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "ext/path.h"

namespace ostrel::ext {

inline constexpr std::size_t saltSize = 12;
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t saltNonceSize = saltSize + nonceSize;
inline constexpr std::size_t keySize = 32;
inline constexpr std::uint32_t versionCrypto = 1;
inline constexpr std::size_t versionSize = 4;
inline constexpr std::size_t versionSaltSize = versionSize + saltSize;
inline constexpr std::size_t versionSaltNonceSize = versionSize + saltNonceSize;
inline constexpr std::size_t tagSize = 16;

// scrypt(password, salt, N=16384, r=8, p=1) to a 32-byte key.
// Failure: "Crypto New Key Failed! %v".
BytesResult NewKey(std::string_view salt, std::string_view password);

// One keyed AES-256-GCM cipher for one message: 12-byte nonce, 16-byte tag, no additional data.
// Made by NewGCM; the secret itself is not kept, only the key derived from it.
struct cryptoGCM {
  std::string salt;
  std::string nonce;
  std::string key;

  // Ciphertext followed by the tag, under `nonce`.
  BytesResult Encrypt(std::string_view cleartext) const;
  // Opens ciphertext-with-tag; the error is the cipher's authentication failure on any mismatch.
  BytesResult Decrypt(std::string_view ciphertext) const;
};

struct GCMResult {
  cryptoGCM gcm;
  Error err;
};

// Derives the key from (salt, secret) and builds the cipher; errors pass up unchanged.
GCMResult NewGCM(std::string_view salt, std::string_view nonce, std::string_view secret);

// `n` bytes from the system's cryptographic random source.
BytesResult RandomBytes(std::size_t n);

// The 4-byte little-endian version 1 followed by `parts` in order.
std::string versionedJoin(std::initializer_list<std::string_view> parts);

struct VersionedParts {
  std::uint32_t version = 0;
  std::string_view salt;
  std::string_view nonce;
  std::string_view ciphertext;
  Error err;  // "Invalid byte length." when shorter than 28 bytes
};

// Splits an envelope into its fields; views point into `buf`.
VersionedParts versionedSplit(std::string_view buf);

// Seals `plaintext` and replaces the file at `path` with the envelope.
Error EncryptRawToFile(const std::string& path, std::string_view plaintext, std::string_view secret);

// Reads and opens a sealed file.
BytesResult DecryptFileToRaw(const std::string& path, std::string_view secret);

}  // namespace ostrel::ext
