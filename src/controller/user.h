// The records of the sign-in exchange: the request, the answer envelope, the account and its
// proxy nodes, with their JSON forms. Encoding keeps the field order of each record; decoding
// is strict about types (a JSON number where text is expected is an error, as is text where
// a number is expected); absent keys and null values leave a field as it is.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ostrel::controller {

// One proxy node as the service lists it; every field is a JSON string.
struct ServerInfo {
  std::string Name;
  std::string Host;  // TLS server name; identifies the account's assigned node
  std::string Port;
  std::string IP;
  std::string Country;
  std::string City;
  std::string Mode;  // "DIRECT", "FORWARD", "PRIVATE" (any letter case) or anything else
};

// The account record. Secret is the account's Trojan password: never logged or shown.
struct UserInfo {
  std::int64_t Id = 0;
  std::string UserId;
  std::string ParentId;
  std::string Parent;
  std::string Username;
  std::string Password;
  std::string Expires;
  std::string ServerName;
  std::string Server;  // host name of the assigned node
  std::string Secret;
  std::string Role;
  std::string Level;
  std::string Email;
  std::string Phone;
  std::string Name;
  std::string SubscribeCode;
  std::string ReferrerCode;
  std::string Status;
  std::string CreatedAt;
  std::string AccessToken;
};

// The sign-in request; sealed as JSON with the keys in this order: "access_id", "access_key",
// "parent", "username", "password", "timestamp", "extensions", "metadata". AccessKey and
// Password are secrets: never logged.
struct Request {
  std::string AccessID;
  std::string AccessKey;
  std::string Parent;
  std::string Username;
  std::string Password;
  std::int64_t Timestamp = 0;  // seconds since the Unix epoch
  nlohmann::json Extensions;   // always null from this client
  nlohmann::json Metadata;     // always null from this client
};

// The payload of a successful sign-in.
struct Result {
  std::vector<ServerInfo> Node;  // "node"
  UserInfo User;                 // "user"
};

// The service's answer envelope, generic over its result. Code 200 is success.
template <class T>
struct Response {
  std::int64_t Code = 0;       // "code"
  std::string Message;         // "message"
  T Result{};                  // "result"
  std::int64_t Timestamp = 0;  // "timestamp"
};

void to_json(nlohmann::ordered_json& j, const ServerInfo& v);
void from_json(const nlohmann::json& j, ServerInfo& v);
void to_json(nlohmann::ordered_json& j, const UserInfo& v);
void from_json(const nlohmann::json& j, UserInfo& v);
void to_json(nlohmann::ordered_json& j, const Request& v);
void from_json(const nlohmann::json& j, Request& v);
void to_json(nlohmann::ordered_json& j, const Result& v);
void from_json(const nlohmann::json& j, Result& v);

namespace json {
// The strict field readers behind from_json (they throw nlohmann::json::type_error).
void Field(const nlohmann::json& j, const char* record, const char* key, std::string& out);
void Field(const nlohmann::json& j, const char* record, const char* key, std::int64_t& out);
void Field(const nlohmann::json& j, const char* record, const char* key, nlohmann::json& out);
template <class T>
void Object(const nlohmann::json& j, const char* record, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}
// Throws unless `j` is an object (or null, which leaves the record as it is).
bool IsRecord(const nlohmann::json& j, const char* record);
}  // namespace json

template <class T>
void to_json(nlohmann::ordered_json& j, const Response<T>& v) {
  j = nlohmann::ordered_json::object();
  j["code"] = v.Code;
  j["message"] = v.Message;
  j["result"] = v.Result;
  j["timestamp"] = v.Timestamp;
}

template <class T>
void from_json(const nlohmann::json& j, Response<T>& v) {
  if (!json::IsRecord(j, "Response")) return;
  json::Field(j, "Response", "code", v.Code);
  json::Field(j, "Response", "message", v.Message);
  json::Object(j, "Response", "result", v.Result);
  json::Field(j, "Response", "timestamp", v.Timestamp);
}

}  // namespace ostrel::controller
