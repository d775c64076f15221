#include "controller/user.h"

#include <string>

namespace ostrel::controller {

namespace json {

namespace {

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
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      mismatch(*it, record, key, "int64");
    }
    return;
  }
  mismatch(*it, record, key, "int64");
}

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

void to_json(nlohmann::ordered_json& j, const ServerInfo& v) {
  j = nlohmann::ordered_json{{"name", v.Name},       {"host", v.Host}, {"port", v.Port}, {"ip", v.IP},
                             {"country", v.Country}, {"city", v.City}, {"mode", v.Mode}};
}

void from_json(const nlohmann::json& j, ServerInfo& v) {
  if (!json::IsRecord(j, "ServerInfo")) return;
  const char* r = "ServerInfo";
  json::Field(j, r, "name", v.Name);
  json::Field(j, r, "host", v.Host);
  json::Field(j, r, "port", v.Port);
  json::Field(j, r, "ip", v.IP);
  json::Field(j, r, "country", v.Country);
  json::Field(j, r, "city", v.City);
  json::Field(j, r, "mode", v.Mode);
}

void to_json(nlohmann::ordered_json& j, const UserInfo& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.Id;
  j["userid"] = v.UserId;
  j["parent_id"] = v.ParentId;
  j["parent"] = v.Parent;
  j["username"] = v.Username;
  j["password"] = v.Password;
  j["expires"] = v.Expires;
  j["server_name"] = v.ServerName;
  j["server"] = v.Server;
  j["secret"] = v.Secret;
  j["role"] = v.Role;
  j["level"] = v.Level;
  j["email"] = v.Email;
  j["phone"] = v.Phone;
  j["name"] = v.Name;
  j["subscribe_code"] = v.SubscribeCode;
  j["referrer_code"] = v.ReferrerCode;
  j["status"] = v.Status;
  j["created_at"] = v.CreatedAt;
  j["accessToken"] = v.AccessToken;
}

void from_json(const nlohmann::json& j, UserInfo& v) {
  if (!json::IsRecord(j, "UserInfo")) return;
  const char* r = "UserInfo";
  json::Field(j, r, "id", v.Id);
  json::Field(j, r, "userid", v.UserId);
  json::Field(j, r, "parent_id", v.ParentId);
  json::Field(j, r, "parent", v.Parent);
  json::Field(j, r, "username", v.Username);
  json::Field(j, r, "password", v.Password);
  json::Field(j, r, "expires", v.Expires);
  json::Field(j, r, "server_name", v.ServerName);
  json::Field(j, r, "server", v.Server);
  json::Field(j, r, "secret", v.Secret);
  json::Field(j, r, "role", v.Role);
  json::Field(j, r, "level", v.Level);
  json::Field(j, r, "email", v.Email);
  json::Field(j, r, "phone", v.Phone);
  json::Field(j, r, "name", v.Name);
  json::Field(j, r, "subscribe_code", v.SubscribeCode);
  json::Field(j, r, "referrer_code", v.ReferrerCode);
  json::Field(j, r, "status", v.Status);
  json::Field(j, r, "created_at", v.CreatedAt);
  json::Field(j, r, "accessToken", v.AccessToken);
}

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
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      throw nlohmann::json::type_error::create(
          302, std::string("cannot decode ") + it->type_name() + " into Result.node of type array", &*it);
    }
    std::vector<ServerInfo> nodes;
    for (const auto& n : *it) nodes.push_back(n.get<ServerInfo>());
    v.Node = std::move(nodes);
  }
  json::Object(j, "Result", "user", v.User);
}

}  // namespace ostrel::controller
