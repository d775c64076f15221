// The sealed-payload codec of the service's sign-in API: a record becomes JSON, is compressed
// with zlib, sealed with AES-256-GCM under a scrypt key from the seal secret and a fresh salt,
// prefixed with version, salt and nonce, and sent as unpadded standard base64 text.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/errors/error.h"

namespace ostrel::crypt {

struct EncryptResult {
  std::string text;  // unpadded standard base64
  Error err;
};

class Crypt {
 public:
  virtual ~Crypt() = default;

  // Opens sealed text into a JSON value.
  virtual Error Decrypt(std::string_view ciphertext, nlohmann::json& target) = 0;
  // Seals a JSON value; object keys go out in the value's own order.
  virtual EncryptResult Encrypt(const nlohmann::ordered_json& value) = 0;

  // Seals a sorted-key JSON value (keys go out in alphabetical order).
  EncryptResult Encrypt(const nlohmann::json& value) { return Encrypt(nlohmann::ordered_json(value)); }

  // Seals a typed record through its to_json. A to_json over nlohmann::ordered_json keeps the
  // record's field order on the wire; one over nlohmann::json is accepted too.
  template <class T>
  requires(!std::is_same_v<T, nlohmann::json> && !std::is_same_v<T, nlohmann::ordered_json>) EncryptResult
      Encrypt(const T& value) {
    try {
      if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
        return Encrypt(nlohmann::ordered_json(value));
      } else {
        return Encrypt(nlohmann::json(value));
      }
    } catch (const std::exception& e) {
      return {{}, Error(e.what())};
    }
  }

  // Opens sealed text into a typed record through its from_json(const nlohmann::json&, T&).
  template <class T>
  requires(!std::is_same_v<T, nlohmann::json>) Error Decrypt(std::string_view ciphertext, T& target) {
    nlohmann::json j;
    if (auto err = Decrypt(ciphertext, j)) return err;
    try {
      j.get_to(target);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    return {};
  }
};

// A codec sealing with `secret` (the seal secret of the build; never logged).
std::unique_ptr<Crypt> New(std::string secret);

}  // namespace ostrel::crypt
