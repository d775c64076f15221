// The settings record and its sealed file "user.config.dat" in the home directory.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace ostrel::config {

struct Metadata;

// The settings store as the relay controller holds it.
class Options {
 public:
  virtual ~Options() = default;
  virtual Metadata& ReadFile(Metadata& record) = 0;
  virtual Error WriteFile(const Metadata& record) = 0;
};

// The settings record; JSON keys in this order: "parent", "username", "password", "global",
// "remember", "auto", "metadata", "last_time". Every key is always written.
struct Metadata : Options {
  std::string Parent;
  std::string Username;
  std::string Password;
  bool Global = false;
  bool Remember = false;
  bool Auto = false;
  nlohmann::json Meta;  // "metadata": any JSON value, null when absent
  std::int64_t LastTime = 0;

  // The package operations below, so that the record can serve as Options.
  Metadata& ReadFile(Metadata& record) override;
  Error WriteFile(const Metadata& record) override;

  bool operator==(const Metadata& o) const {
    return Parent == o.Parent && Username == o.Username && Password == o.Password && Global == o.Global &&
           Remember == o.Remember && Auto == o.Auto && Meta == o.Meta && LastTime == o.LastTime;
  }
};

// A record with every field empty.
Metadata NewMetadata();

// The settings file name inside the home directory.
inline constexpr std::string_view kSettingsFile = "user.config.dat";

// JSON text of the record, keys in the order above.
struct EncodeResult {
  std::string text;
  Error err;
};
EncodeResult Encode(const Metadata& record);

// Takes from the JSON text into the record: keys match fields without regard to letter case,
// unknown keys are ignored, a value of the wrong type leaves its field (the others are still
// taken), and text that is not valid JSON changes nothing. Returns the first type mismatch or
// the syntax error, for callers that care.
Error Decode(std::string_view text, Metadata& record);

// Fills `record` from "<dir>/user.config.dat" sealed with `secret`. A missing, unreadable or
// undecodable file leaves the record as it was. Returns `record`.
Metadata& ReadFileAt(const std::string& dir, std::string_view secret, Metadata& record);

// Seals the record with `secret` and replaces "<dir>/user.config.dat" atomically (mode 0600).
// Calls are serialised process-wide: writes never overlap and the last one wins.
Error WriteFileAt(const std::string& dir, std::string_view secret, const Metadata& record);

// ReadFileAt / WriteFileAt over HomeDir() and the profile's settings secret.
Metadata& ReadFile(Metadata& record);
Error WriteFile(const Metadata& record);

}  // namespace ostrel::config
