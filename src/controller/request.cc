/*
 * Builds and sends the sign-in exchange. NewCryptoPayload puts the credentials and the current
 * time into a Request and seals it. NewRequest posts a payload to one endpoint, then decrypts and
 * checks the answer. The two steps share no state, and each uses the crypt::Crypt it is given.
 */
#include "controller/request.h"

#include <chrono>

#include "common/doh/doh.h"
#include "common/request/request.h"

namespace ostrel::controller {

Api NewApi(std::string master, std::string slave, std::string path, std::string listener) {
  return Api{std::move(master), std::move(slave), std::move(path), std::move(listener)};
}

struct AccessKey NewAccessKey(std::string id, std::string key) {
  struct AccessKey k;
  k.AccessID = std::move(id);
  k.AccessKey = std::move(key);
  return k;
}

PayloadResult NewCryptoPayload(const std::string& parent, const std::string& username, const std::string& password,
                               const std::string& id, const std::string& key, crypt::Crypt& crypt) {
  Request req;
  req.AccessID = id;
  req.AccessKey = key;
  req.Parent = parent;
  req.Username = username;
  req.Password = password;
  // Whole seconds since the system clock's epoch.
  req.Timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto sealed = crypt.Encrypt(req);
  // When sealing fails, the payload is empty and the error is passed on.
  if (sealed.err) return {{}, sealed.err};
  return {std::move(sealed.text), {}};
}

LoginResult NewRequest(const std::string& payload, const std::string& endpoint, crypt::Crypt& crypt, int flag) {
  // Only MasterServer goes through request::Post; SlaveServer or any other value goes through
  // doh::Post.
  auto body = flag == MasterServer ? request::Post(endpoint, payload) : doh::Post(endpoint, payload);
  if (body.err) return {{}, {}, body.err};
  Response<Result> resp;
  if (auto err = crypt.Decrypt(body.body, resp)) return {{}, {}, err};
  // A decrypted answer with any other code, for example 401, gives an empty user, no nodes and the
  // error "not content".
  if (resp.Code != 200) return {{}, {}, Error("not content")};
  return {std::move(resp.Result.User), std::move(resp.Result.Node), {}};
}

}  // namespace ostrel::controller
