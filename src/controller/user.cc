/*
 * Converts the sign-in records to and from JSON with nlohmann::json. Encoding writes into
 * ordered_json, so keys come out in the order the code inserts them. Decoding goes through the
 * strict readers in namespace json, which leave a field untouched when its key is absent or null
 * and throw type_error 302 on a wrong JSON type. The text fields of ServerInfo and UserInfo are
 * listed once, in member-pointer tables that both putText and getText walk, so encoding and
 * decoding use the same keys in the same order.
 */
#include "controller/user.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace ostrel::controller {

namespace json {

namespace {

// Every type failure goes through here as type_error 302 naming the record, key and wanted type;
// for example, a number under "username" gives "cannot decode number into UserInfo.username of
// type string".
[[noreturn]] void mismatch(const nlohmann::json& value, const char* record, const char* key, const char* want) {
  throw nlohmann::json::type_error::create(
      302, std::string("cannot decode ") + value.type_name() + " into " + record + "." + key + " of type " + want,
      &value);
}

}  // namespace

void Field(const nlohmann::json& j, const char* record, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) mismatch(*it, record, key, "string");
  out = it->get<std::string>();
}

void Field(const nlohmann::json& j, const char* record, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Whole numbers only: a fraction or a value beyond 64 bits is refused like text is.
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    // is_number_integer also accepts unsigned JSON numbers, so values above INT64_MAX are caught
    // here: 9223372036854775808 is refused, while 9223372036854775807 is accepted.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      mismatch(*it, record, key, "int64");
    }
    return;
  }
  mismatch(*it, record, key, "int64");
}

// Unlike the other readers, a present null is copied, so a field holding data becomes null; only
// an absent key leaves it as it is.
void Field(const nlohmann::json& j, const char* record, const char* key, nlohmann::json& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  out = *it;
}

bool IsRecord(const nlohmann::json& j, const char* record) {
  if (j.is_null()) return false;
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(
        302, std::string("cannot decode ") + j.type_name() + " into " + record + " of type object", &j);
  }
  return true;
}

}  // namespace json

namespace {

// The text fields of a record with their JSON keys, in the record's order.
template <class R>
using TextFields = std::initializer_list<std::pair<const char*, std::string R::*>>;

const TextFields<ServerInfo> kServerInfoFields = {
    {"name", &ServerInfo::Name}, {"host", &ServerInfo::Host},       {"port", &ServerInfo::Port},
    {"ip", &ServerInfo::IP},     {"country", &ServerInfo::Country}, {"city", &ServerInfo::City},
    {"mode", &ServerInfo::Mode},
};

// After "id" (a number), which comes first.
const TextFields<UserInfo> kUserInfoFields = {
    {"userid", &UserInfo::UserId},
    {"parent_id", &UserInfo::ParentId},
    {"parent", &UserInfo::Parent},
    {"username", &UserInfo::Username},
    {"password", &UserInfo::Password},
    {"expires", &UserInfo::Expires},
    {"server_name", &UserInfo::ServerName},
    {"server", &UserInfo::Server},
    {"secret", &UserInfo::Secret},
    {"role", &UserInfo::Role},
    {"level", &UserInfo::Level},
    {"email", &UserInfo::Email},
    {"phone", &UserInfo::Phone},
    {"name", &UserInfo::Name},
    {"subscribe_code", &UserInfo::SubscribeCode},
    {"referrer_code", &UserInfo::ReferrerCode},
    {"status", &UserInfo::Status},
    {"created_at", &UserInfo::CreatedAt},
    {"accessToken", &UserInfo::AccessToken},
};

// Writes each text member under its key in table order, which ordered_json keeps in the output.
template <class R>
void putText(nlohmann::ordered_json& j, const R& v, const TextFields<R>& fields) {
  for (const auto& [key, field] : fields) j[key] = v.*field;
}

template <class R>
void getText(const nlohmann::json& j, const char* record, R& v, const TextFields<R>& fields) {
  for (const auto& [key, field] : fields) json::Field(j, record, key, v.*field);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ServerInfo& v) {
  j = nlohmann::ordered_json::object();
  putText(j, v, kServerInfoFields);
}

void from_json(const nlohmann::json& j, ServerInfo& v) {
  if (!json::IsRecord(j, "ServerInfo")) return;
  getText(j, "ServerInfo", v, kServerInfoFields);
}

void to_json(nlohmann::ordered_json& j, const UserInfo& v) {
  j = nlohmann::ordered_json::object();
  // id is written before the table so that it leads the encoded object.
  j["id"] = v.Id;
  putText(j, v, kUserInfoFields);
}

void from_json(const nlohmann::json& j, UserInfo& v) {
  if (!json::IsRecord(j, "UserInfo")) return;
  json::Field(j, "UserInfo", "id", v.Id);
  getText(j, "UserInfo", v, kUserInfoFields);
}

// Extensions and Metadata are copied as JSON values, so when they are left at their defaults they
// encode as null rather than being omitted.
void to_json(nlohmann::ordered_json& j, const Request& v) {
  j = nlohmann::ordered_json::object();
  j["access_id"] = v.AccessID;
  j["access_key"] = v.AccessKey;
  j["parent"] = v.Parent;
  j["username"] = v.Username;
  j["password"] = v.Password;
  j["timestamp"] = v.Timestamp;
  j["extensions"] = v.Extensions;
  j["metadata"] = v.Metadata;
}

void from_json(const nlohmann::json& j, Request& v) {
  if (!json::IsRecord(j, "Request")) return;
  const char* r = "Request";
  json::Field(j, r, "access_id", v.AccessID);
  json::Field(j, r, "access_key", v.AccessKey);
  json::Field(j, r, "parent", v.Parent);
  json::Field(j, r, "username", v.Username);
  json::Field(j, r, "password", v.Password);
  json::Field(j, r, "timestamp", v.Timestamp);
  json::Field(j, r, "extensions", v.Extensions);
  json::Field(j, r, "metadata", v.Metadata);
}

void to_json(nlohmann::ordered_json& j, const Result& v) {
  j = nlohmann::ordered_json::object();
  j["node"] = nlohmann::ordered_json::array();
  for (const auto& n : v.Node) j["node"].push_back(n);
  j["user"] = v.User;
}

void from_json(const nlohmann::json& j, Result& v) {
  if (!json::IsRecord(j, "Result")) return;
  auto it = j.find("node");
  // A present node array replaces Node as a whole, while an absent or null key keeps the previous
  // list. Each element goes through from_json(ServerInfo), so a null element becomes an empty
  // ServerInfo and a non-object element throws.
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      throw nlohmann::json::type_error::create(
          302, std::string("cannot decode ") + it->type_name() + " into Result.node of type array", &*it);
    }
    std::vector<ServerInfo> nodes;
    for (const auto& n : *it) nodes.push_back(n.get<ServerInfo>());
    v.Node = std::move(nodes);
  }
  // The user record goes through from_json(UserInfo), which fills only the keys that are present.
  json::Object(j, "Result", "user", v.User);
}

}  // namespace ostrel::controller
