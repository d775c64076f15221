/*
 * Turns the settings record into JSON and back, and keeps it as a sealed file in a directory, by
 * default the home directory with the profile's settings secret. Writing encodes first, then seals
 * and writes under one process-wide mutex. Reading unseals the file and decodes it into the
 * caller's record, ignoring failures. The Metadata members forward to the free functions, so a
 * record can act as the Options store.
 */
#include "config/user.h"

#include <strings.h>

#include <mutex>

#include "common/profile/profile.h"
#include "config/common.h"
#include "ext/crypto.h"

namespace ostrel::config {
namespace {

std::string SettingsPath(const std::string& dir) {
  std::string path = dir;
  // A slash is added only when missing, so "dir" and "dir/" both give "dir/user.config.dat".
  if (path.empty() || path.back() != '/') path += '/';
  path += kSettingsFile;
  return path;
}

// One lock around every seal-and-write of the settings file.
std::mutex& WriteMutex() {
  // The mutex is created on first use and shared by every directory and secret.
  static std::mutex mu;
  return mu;
}

bool KeyIs(const std::string& key, const char* name) { return ::strcasecmp(key.c_str(), name) == 0; }

Error TypeMismatch(const std::string& key, const char* want, const nlohmann::ordered_json& v) {
  return Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field Metadata." + key + " of type " +
               want);
}

}  // namespace

Metadata NewMetadata() { return Metadata{}; }

EncodeResult Encode(const Metadata& m) {
  nlohmann::ordered_json j;
  j["parent"] = m.Parent;
  j["username"] = m.Username;
  j["password"] = m.Password;
  j["global"] = m.Global;
  j["remember"] = m.Remember;
  j["auto"] = m.Auto;
  j["metadata"] = m.Meta;
  j["last_time"] = m.LastTime;
  // dump can throw, for example on strings that are not valid UTF-8, so the failure comes back as
  // an error.
  try {
    return {j.dump(), {}};
  } catch (const std::exception& e) {
    return {{}, Error(std::string("json: ") + e.what())};
  }
}

Error Decode(std::string_view text, Metadata& m) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  // A literal null is accepted and leaves the record as it was.
  if (j.is_null()) return {};
  if (!j.is_object()) return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into Metadata");

  struct TextField {
    const char* key;
    std::string* field;
  };
  struct BoolField {
    const char* key;
    bool* field;
  };
  const TextField texts[] = {{"parent", &m.Parent}, {"username", &m.Username}, {"password", &m.Password}};
  // Each table pairs a key with the field it fills. done stops a key that was already matched from
  // being tried in a later table.
  const BoolField bools[] = {{"global", &m.Global}, {"remember", &m.Remember}, {"auto", &m.Auto}};

  Error first;
  // Only the first mismatch is kept, but the loop goes on, so later valid keys still fill their
  // fields.
  auto mismatch = [&](const std::string& key, const char* want, const nlohmann::ordered_json& v) {
    if (!first) first = TypeMismatch(key, want, v);
  };
  // Document order: of two keys naming one field, the later one wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const auto& v = it.value();
    bool done = false;
    for (const auto& f : texts) {
      if (!KeyIs(key, f.key)) continue;
      done = true;
      if (v.is_string()) {
        *f.field = v.get<std::string>();
      } else if (!v.is_null()) {
        mismatch(f.key, "string", v);
      }
    }
    for (const auto& f : bools) {
      if (done || !KeyIs(key, f.key)) continue;
      done = true;
      if (v.is_boolean()) {
        *f.field = v.get<bool>();
      } else if (!v.is_null()) {
        mismatch(f.key, "bool", v);
      }
    }
    if (done) continue;
    if (KeyIs(key, "metadata")) {
      m.Meta = nlohmann::json(v);
    } else if (KeyIs(key, "last_time")) {
      // Unsigned values are accepted only up to INT64_MAX, so 9223372036854775808 is a mismatch
      // rather than a negative number. Floating-point values are mismatches too.
      if (v.is_number_integer() &&
          (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
        m.LastTime = v.get<std::int64_t>();
      } else if (!v.is_null()) {
        mismatch("last_time", "int64", v);
      }
    }
  }
  return first;
}

Metadata& ReadFileAt(const std::string& dir, std::string_view secret, Metadata& record) {
  const std::string path = SettingsPath(dir);
  if (!ext::IsExistsPath(path)) return record;
  auto raw = ext::DecryptFileToRaw(path, secret);
  if (raw.err) return record;
  // The result of Decode is dropped. A type mismatch still keeps the fields that did match.
  Decode(raw.value, record);
  return record;
}

Error WriteFileAt(const std::string& dir, std::string_view secret, const Metadata& record) {
  auto text = Encode(record);
  if (text.err) return text.err;
  // Encoding runs before the lock is taken. Only sealing and the file write are serialised.
  std::lock_guard lock(WriteMutex());
  return ext::EncryptRawToFile(SettingsPath(dir), text.text, secret);
}

Metadata& ReadFile(Metadata& record) { return ReadFileAt(HomeDir(), profile::Current().settings_secret, record); }

Error WriteFile(const Metadata& record) { return WriteFileAt(HomeDir(), profile::Current().settings_secret, record); }

Metadata& Metadata::ReadFile(Metadata& record) { return config::ReadFile(record); }

Error Metadata::WriteFile(const Metadata& record) { return config::WriteFile(record); }

}  // namespace ostrel::config
