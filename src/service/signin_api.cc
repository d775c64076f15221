/*
 * Serves a sealed sign-in endpoint over HttpsServer and stores password hashes with scrypt.
 * Handler returns a per-listener handler that moves each request to a two-thread pool. There,
 * State::serve calls answer and records the request. answer checks faults, path and method, opens
 * the body with the seal secret, checks access credentials, timestamp and password, and seals the
 * result with the same Crypt. Faults, nodes, seen requests and the observer are shared between
 * pool threads and setters under State::mu.
 */
#include "service/signin_api.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "common/crypt/api.h"

namespace ostrel::service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Request = HttpsServer::Request;
using Response = HttpsServer::Response;

namespace {

// scrypt cost: with r = 8 and N = 16384 the derivation needs about 128·N·r = 16 MiB, under the 64
// MiB cap passed to EVP_PBE_scrypt.
constexpr std::uint64_t kScryptN = 16384;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
constexpr std::size_t kHashSize = 32;
constexpr std::size_t kSaltSize = 16;

// Lowercase hex, two digits per byte: 0xA7 becomes "a7".
std::string toHex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0x0f]);
  }
  return out;
}

std::optional<std::string> fromHex(std::string_view hex) {
  // Odd length or any non-hex digit gives nullopt. Both letter cases decode, so "A7" and "a7" give
  // the same byte.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::optional<std::string> scrypt(std::string_view password, std::string_view salt) {
  unsigned char key[kHashSize];
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                     kScryptN, kScryptR, kScryptP, 64ull << 20, key, sizeof key) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<char*>(key), sizeof key);
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), len);
}

// Equal in constant time (over the digests, so that lengths do not matter either).
bool sameSecret(std::string_view a, std::string_view b) {
  auto da = sha256(a), db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

PasswordHash HashPassword(std::string_view password) {
  unsigned char salt[kSaltSize];
  // A fresh 16-byte salt for each hash, so equal passwords get different records. Both fields are
  // stored as hex, 32 and 64 digits.
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes");
  std::string s(reinterpret_cast<char*>(salt), sizeof salt);
  auto h = scrypt(password, s);
  if (!h) throw std::runtime_error("scrypt failed");
  return {toHex(salt, sizeof salt), toHex(reinterpret_cast<const unsigned char*>(h->data()), h->size())};
}

bool VerifyPassword(std::string_view password, const PasswordHash& record) {
  auto salt = fromHex(record.salt);
  auto want = fromHex(record.hash);
  // A record with bad hex, or with a hash of another length, never matches; scrypt does not run.
  if (!salt || !want || want->size() != kHashSize) return false;
  auto got = scrypt(password, *salt);
  return got && CRYPTO_memcmp(got->data(), want->data(), kHashSize) == 0;
}

struct SignInApi::State {
  explicit State(SignInApiOptions o) : options(std::move(o)) {
    // emplace keeps the first account when user names repeat.
    for (const auto& a : options.accounts) accounts.emplace(a.username, a);
    // Unknown user names cost the same derivation as known ones.
    dummy = HashPassword("unknown user");
  }

  SignInApiOptions options;
  std::map<std::string, Account> accounts;
  PasswordHash dummy;
  asio::thread_pool pool{2};

  mutable std::mutex mu;  // guards the fields below
  // The status to return per listener instead of the real answer; 0 means no fault.
  std::map<std::string, unsigned> faults;
  std::vector<controller::ServerInfo> nodes;
  std::vector<SeenRequest> seen;
  std::function<void(const SeenRequest&)> observer;

  Response plain(const Request& req, unsigned status, std::string text) {
    Response res(static_cast<http::status>(status), req.version());
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(text) + "\n";
    return res;
  }

  Response sealed(const Request& req, crypt::Crypt& c, std::int64_t code, std::string message,
                  controller::Result result) {
    controller::Response<controller::Result> r;
    r.Code = code;
    r.Message = std::move(message);
    r.Result = std::move(result);
    r.Timestamp = unixNow();
    auto text = c.Encrypt(r);
    if (text.err) return plain(req, 500, "seal failed");
    Response res(http::status::ok, req.version());
    res.set(http::field::content_type, "text/plain");
    res.body() = std::move(text.text);
    return res;
  }

  // The answer to one request, with the Response code it carries (0: none).
  std::pair<Response, std::int64_t> answer(const std::string& listener, const Request& req) {
    {
      std::lock_guard lock(mu);
      auto it = faults.find(listener);
      // A fault answers before anything else, even on a wrong path.
      if (it != faults.end() && it->second != 0) return {plain(req, it->second, "fault"), 0};
    }
    std::string_view target = req.target();
    // Any query string is ignored: "/path?x=1" compares as "/path".
    target = target.substr(0, target.find('?'));
    if (target != options.path) return {plain(req, 404, "not found"), 0};
    if (req.method() != http::verb::post) return {plain(req, 405, "method not allowed"), 0};

    auto c = crypt::New(options.seal_secret);
    controller::Request r;
    // A true result from Decrypt means the body did not open.
    if (c->Decrypt(req.body(), r)) return {plain(req, 400, "bad request"), 0};
    // Both values are compared before deciding, so the time taken does not show which one was
    // wrong.
    bool idOk = sameSecret(r.AccessID, options.access_id);
    bool keyOk = sameSecret(r.AccessKey, options.access_key);
    if (!idOk || !keyOk) return {plain(req, 403, "forbidden"), 0};

    auto age = unixNow() - r.Timestamp;
    // Either direction counts. With a 30-second window, a timestamp 40 seconds old or 40 seconds
    // ahead gets 408, while 30 seconds either way still passes.
    if (age > options.window.count() || -age > options.window.count()) {
      return {sealed(req, *c, 408, "timestamp out of window", {}), 408};
    }
    auto it = accounts.find(r.Username);
    // An unknown user is checked against the dummy hash, so it costs one scrypt run like a known
    // user and gets the same 401.
    bool ok = VerifyPassword(r.Password, it == accounts.end() ? dummy : it->second.password);
    if (it == accounts.end() || !ok) return {sealed(req, *c, 401, "wrong user name or password", {}), 401};

    controller::Result result;
    result.User = it->second.info;
    result.User.Username = it->second.username;
    result.User.Password.clear();
    {
      std::lock_guard lock(mu);
      result.Node = nodes;
    }
    return {sealed(req, *c, 200, "success", std::move(result)), 200};
  }

  Response serve(const std::string& listener, const Request& req) {
    auto [res, code] = answer(listener, req);
    // The record keeps the body's SHA-256 in hex, not the body itself.
    auto digest = sha256(req.body());
    SeenRequest s{listener, res.result_int(), code,
                  toHex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size())};
    std::function<void(const SeenRequest&)> notify;
    {
      std::lock_guard lock(mu);
      seen.push_back(s);
      notify = observer;
    }
    // The observer is copied under the lock and called after it, so it may call Seen or the
    // setters without deadlocking.
    if (notify) notify(s);
    return res;
  }
};

SignInApi::SignInApi(SignInApiOptions options) : state_(std::make_shared<State>(std::move(options))) {
  // Nodes start as the configured list; SetNodes replaces them later.
  state_->nodes = state_->options.nodes;
}

// Waits for pool jobs in flight before State can be destroyed.
SignInApi::~SignInApi() { state_->pool.join(); }

HttpsServer::Handler SignInApi::Handler(std::string listener) {
  // The state outlives every request: the pool is joined before it goes.
  State* s = state_.get();
  return [s, listener](Request req) -> asio::awaitable<std::optional<Response>> {
    // The work runs on the pool; the answer comes back on the server's own executor.
    auto res = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Response)>(
        [s, &listener, &req](auto handler) {
          // The pool job owns its own copies of listener and request. After serve, the answer is
          // dispatched to the handler's associated executor, so the coroutine resumes there.
          asio::post(s->pool, [s, listener, req = std::move(req), handler = std::move(handler)]() mutable {
            auto answer = s->serve(listener, req);
            auto ex = asio::get_associated_executor(handler);
            asio::dispatch(ex, [handler = std::move(handler), answer = std::move(answer)]() mutable {
              std::move(handler)(std::move(answer));
            });
          });
        },
        asio::use_awaitable);
    // This handler always returns a response, so a connection never goes silent.
    co_return std::optional<Response>(std::move(res));
  };
}

void SignInApi::SetFault(const std::string& listener, unsigned status) {
  std::lock_guard lock(state_->mu);
  // Status 0 turns the fault off for this listener.
  state_->faults[listener] = status;
}

void SignInApi::SetNodes(std::vector<controller::ServerInfo> nodes) {
  std::lock_guard lock(state_->mu);
  state_->nodes = std::move(nodes);
}

void SignInApi::OnRequest(std::function<void(const SeenRequest&)> observer) {
  std::lock_guard lock(state_->mu);
  state_->observer = std::move(observer);
}

std::vector<SeenRequest> SignInApi::Seen() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

}  // namespace ostrel::service
