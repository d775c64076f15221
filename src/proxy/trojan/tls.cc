/*
 * Runs OpenSSL over an Asio TCP socket through a custom BIO whose callbacks only touch memory. The
 * TLS library takes ciphertext from rbuf_, which fill() refills from the socket, and its output is
 * appended to pending_, which flush() writes out. Handshake, Read and Write loop over the SSL
 * calls, flushing output and awaiting more input whenever the library wants to read. A
 * process-wide SessionCache keeps one resumable client session per context number and key; the
 * new-session callback fills it and ResumeSessions reads it. Errors become Error values whose text
 * names the operation and both endpoints.
 */
#include "proxy/trojan/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace ostrel::trojan {

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Socket reads take up to this many bytes at once; several TLS records per read.
constexpr std::size_t kReadBuffer = 64 * 1024;
// Plaintext encrypted per socket write for large writes.
constexpr std::size_t kWriteChunk = 256 * 1024;

TLSConn* ConnOf(BIO* b) { return static_cast<TLSConn*>(BIO_get_data(b)); }

// Writing never blocks or fails: ciphertext is queued in pending_ and the whole length is
// reported.
int BioWrite(BIO* b, const char* in, int len) {
  BIO_clear_retry_flags(b);
  ConnOf(b)->bioWrite(in, len);
  return len;
}

int BioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  int n = ConnOf(b)->bioRead(out, len);
  // -1 with the retry flag makes OpenSSL report WANT_READ, which the callers answer by awaiting
  // fill(); 0 means the socket's stream has ended.
  if (n < 0) BIO_set_retry_read(b);
  return n;
}

long BioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // Flushing succeeds at once because output is only queued; the caller's flush() does the
    // socket write.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return ConnOf(b)->bioEof() ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* b) {
  // Marking the BIO initialised makes it usable at once; its data pointer is set by the TLSConn
  // constructor.
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* Method() {
  static BIO_METHOD* method = [] {
    // Built once on first use and never freed; a source/sink type with a fresh index.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrel tls transport");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// Client sessions for resumption, by context, server name and address: the newest session
// each node gave us.
class SessionCache {
 public:
  static SessionCache& Get() {
    // Allocated once and never destroyed.
    static SessionCache* cache = new SessionCache;
    return *cache;
  }
  int ConnIndex() const { return connIndex_; }

  // Prepares `ctx` for keeping sessions; returns the context's number, unique for the
  // process's life (a context allocated where a freed one was gets a new number).
  std::uintptr_t Install(SSL_CTX* ctx) {
    std::lock_guard lk(mu_);
    auto id = reinterpret_cast<std::uintptr_t>(SSL_CTX_get_ex_data(ctx, ctxIndex_));
    // A zero in the context's slot means not yet installed; numbers start at 1.
    if (id == 0) {
      id = ++nextCtx_;
      SSL_CTX_set_ex_data(ctx, ctxIndex_, reinterpret_cast<void*>(id));
      // Client caching with no internal store: OpenSSL keeps nothing itself and passes each new
      // session to OnNewSession.
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(ctx, &SessionCache::OnNewSession);
    }
    return id;
  }

  // A new reference to the saved session, or null.
  SSL_SESSION* Find(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    // The extra reference keeps the session alive for the caller even if OnNewSession replaces and
    // frees this entry meanwhile.
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }

 private:
  static constexpr std::size_t kMaxSessions = 1024;

  SessionCache()
      : connIndex_(SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr)),
        ctxIndex_(SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr)) {}

  // Keeps a copy of the session when the connection asked for resumption. A copy, because
  // the library marks the connection's own session unusable when the connection is closed
  // without a TLS shutdown, which is how sessions end here.
  static int OnNewSession(SSL* ssl, SSL_SESSION* received) {
    auto& self = Get();
    auto* conn = static_cast<TLSConn*>(SSL_get_ex_data(ssl, self.connIndex_));
    // Returning 0 tells OpenSSL the callback kept no reference to `received`, which stays the
    // library's.
    if (!conn || conn->sessionKey().empty() || !SSL_SESSION_is_resumable(received)) return 0;
    SSL_SESSION* session = SSL_SESSION_dup(received);
    if (!session) return 0;
    std::lock_guard lk(self.mu_);
    // At 1024 entries a new key evicts whichever entry begin() yields, which in an unordered_map
    // is arbitrary, not the oldest; replacing an existing key evicts nothing.
    if (self.sessions_.size() >= kMaxSessions && !self.sessions_.count(conn->sessionKey())) {
      SSL_SESSION_free(self.sessions_.begin()->second);
      self.sessions_.erase(self.sessions_.begin());
    }
    auto [it, inserted] = self.sessions_.emplace(conn->sessionKey(), session);
    // An existing key's older session is freed and replaced, so each key holds one session.
    if (!inserted) {
      SSL_SESSION_free(it->second);
      it->second = session;
    }
    return 0;
  }

  int connIndex_;
  int ctxIndex_;
  std::mutex mu_;
  std::uintptr_t nextCtx_ = 0;
  std::unordered_map<std::string, SSL_SESSION*> sessions_;
};

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

TLSConn::TLSConn(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx, Role role)
    : socket_(std::move(socket)), ctx_(std::move(ctx)), rbuf_(new char[kReadBuffer]) {
  ssl_ = SSL_new(ctx_->native_handle());
  if (!ssl_) throw std::runtime_error("SSL_new failed");
  BIO* bio = BIO_new(Method());
  if (!bio) {
    SSL_free(ssl_);
    throw std::runtime_error("BIO_new failed");
  }
  // The one BIO serves both directions; SSL_set_bio hands it to ssl_, so the SSL_free in the
  // destructor releases it.
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // Ignoring unexpected EOF makes a peer that closes without close_notify look like a clean end,
  // which sslError reports as "EOF".
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (role == Role::Client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  // Option and endpoint errors are ignored; the endpoints only feed error texts.
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
}

TLSConn::~TLSConn() { SSL_free(ssl_); }

Error TLSConn::SetServerName(const std::string& name) {
  // Verification is forced on while the verify callback already in place is kept.
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, SSL_get_verify_callback(ssl_));
  boost::system::error_code ec;
  asio::ip::make_address(name, ec);
  // An IP literal is not valid SNI, so it is only checked against the certificate's IP addresses.
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) != 1) return Error("tls: bad server name");
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl_, name.c_str()) != 1 || SSL_set1_host(ssl_, name.c_str()) != 1) {
    return Error("tls: bad server name");
  }
  return {};
}

void TLSConn::ResumeSessions(std::string key) {
  auto& cache = SessionCache::Get();
  // The context's number is put in front so sessions from different contexts never mix.
  sessionKey_ = std::to_string(cache.Install(ctx_->native_handle())) + "|" + key;
  // Lets OnNewSession find this connection from the SSL object.
  SSL_set_ex_data(ssl_, cache.ConnIndex(), this);
  if (SSL_SESSION* session = cache.Find(sessionKey_)) {
    SSL_set_session(ssl_, session);
    // SSL_set_session takes its own reference, so the one from Find is released.
    SSL_SESSION_free(session);
  }
}

bool TLSConn::Resumed() const { return SSL_session_reused(ssl_) == 1; }

int TLSConn::bioRead(char* out, int len) {
  std::size_t avail = rend_ - rpos_;
  // Nothing buffered: -1 (retry after fill) while the stream is open, 0 once it has ended.
  if (avail == 0) return readEof_ ? 0 : -1;
  std::size_t n = std::min<std::size_t>(avail, static_cast<std::size_t>(len));
  std::memcpy(out, rbuf_.get() + rpos_, n);
  rpos_ += n;
  return static_cast<int>(n);
}

asio::awaitable<boost::system::error_code> TLSConn::fill() {
  // An error or end of stream is sticky; the socket is not read again.
  if (readErr_) co_return readErr_;
  if (readEof_) co_return asio::error::eof;
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
  } else if (rpos_ > 0) {
    // Unread bytes move to the front to give the read the most room: with rpos_ 60000 and rend_
    // 65536, 5536 bytes move and 60000 are free.
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(rbuf_.get() + rend_, kReadBuffer - rend_), kUse);
  // Bytes are counted even when the read also returned an error.
  rend_ += n;
  if (ec == asio::error::eof) {
    readEof_ = true;
  } else if (ec) {
    readErr_ = ec;
  }
  co_return ec;
}

asio::awaitable<boost::system::error_code> TLSConn::flush() {
  while (!pending_.empty()) {
    // Swapping lets bioWrite append new output to an empty pending_ while sending_ is in flight;
    // the loop runs until nothing is queued.
    sending_.swap(pending_);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_), kUse);
    sending_.clear();
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

Error TLSConn::ioError(const char* op, const boost::system::error_code& ec) const {
  if (ec == asio::error::eof) return Error("EOF", ec);
  return Error(std::string(op) + " tcp " + EndpointText(local_) + "->" + EndpointText(remote_) + ": " + ec.message(),
               ec);
}

Error TLSConn::sslError(const char* op, int ret) {
  int e = SSL_get_error(ssl_, ret);
  // close_notify, or an end treated as one, is a plain EOF.
  if (e == SSL_ERROR_ZERO_RETURN) return Error("EOF", asio::error::eof);
  // A system-level failure with a recorded socket error is reported as that socket error.
  if (e == SSL_ERROR_SYSCALL && readErr_) return ioError(op, readErr_);
  long verify = SSL_get_verify_result(ssl_);
  // A failed certificate check is reported ahead of the library's generic error queue.
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return Error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
  }
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string("tls: ") + op + " failed");
  const char* reason = ERR_reason_error_string(code);
  return Error(std::string("tls: ") + (reason ? reason : "error"));
}

asio::awaitable<Error> TLSConn::Handshake() {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    Error failure;
    // Only WANT_READ lets the loop go on; the failure is worked out before the flush awaits.
    if (r != 1 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) failure = sslError("handshake", r);
    // Whatever the TLS library produced (including an alert) goes out first.
    if (auto ec = co_await flush(); ec && !failure) co_return ioError("write", ec);
    if (failure) co_return failure;
    if (r == 1) co_return Error{};
    // The library needs more of the peer's data before it can go on.
    if (auto ec = co_await fill()) {
      if (ec == asio::error::eof) co_return Error("EOF", ec);
      co_return ioError("read", ec);
    }
  }
}

asio::awaitable<tunnel::IoResult> TLSConn::Read(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return tunnel::IoResult{};
  auto* p = static_cast<char*>(buf.data());
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, p, buf.size(), &n);
    if (r == 1) {
      // Take whatever else is already here, without touching the socket.
      std::size_t total = n;
      // After the first success, keep taking decrypted data while records are buffered in the
      // library or ciphertext sits in rbuf_, so one call can return several records without
      // awaiting the socket; a failed extra read ends the loop and keeps what was read.
      while (total < buf.size() && (SSL_pending(ssl_) > 0 || rend_ > rpos_)) {
        if (SSL_read_ex(ssl_, p + total, buf.size() - total, &n) != 1) {
          ERR_clear_error();
          break;
        }
        total += n;
      }
      co_return tunnel::IoResult{total, {}};
    }
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) co_return tunnel::IoResult{0, sslError("read", r)};
    // End of stream is not returned here: the next SSL_read_ex sees bioEof and the end is reported
    // through sslError.
    if (auto ec = co_await fill(); ec && ec != asio::error::eof) co_return tunnel::IoResult{0, ioError("read", ec)};
  }
}

asio::awaitable<Error> TLSConn::ReadFull(asio::mutable_buffer buf) { return trojan::ReadFull(*this, buf); }

asio::awaitable<tunnel::IoResult> TLSConn::Write(asio::const_buffer buf) {
  const auto* p = static_cast<const char*>(buf.data());
  std::size_t done = 0;
  while (done < buf.size()) {
    // A 600 KiB write goes as 256, 256 and 88 KiB chunks, each encrypted and flushed before the
    // next.
    std::size_t chunk = std::min(kWriteChunk, buf.size() - done);
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, p + done, chunk, &n) != 1) co_return tunnel::IoResult{done, sslError("write", 0)};
    if (auto ec = co_await flush()) co_return tunnel::IoResult{done, ioError("write", ec)};
    // done grows only after its ciphertext has reached the socket, so a failure reports just the
    // bytes fully sent.
    done += n;
  }
  co_return tunnel::IoResult{done, {}};
}

asio::awaitable<Error> TLSConn::WaitReadable() {
  // Returns at once when data is buffered or the end or an error is already known; the actual
  // error surfaces on the next Read.
  if (SSL_pending(ssl_) > 0 || rend_ > rpos_ || readEof_ || readErr_) co_return Error{};
  auto ec = co_await fill();
  // End of stream counts as readable.
  if (ec && ec != asio::error::eof) co_return ioError("read", ec);
  co_return Error{};
}

Error TLSConn::CloseWrite() {
  boost::system::error_code ec;
  // Half-closes the TCP stream only; no TLS close_notify is sent.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  return ec ? ioError("shutdown", ec) : Error{};
}

Error TLSConn::Close() {
  boost::system::error_code ec;
  // Closes the socket without a TLS shutdown.
  socket_.close(ec);
  return ec ? Error(ec.message(), ec) : Error{};
}

std::string TLSConn::LocalAddr() const { return EndpointText(local_); }

std::string TLSConn::RemoteAddr() const { return EndpointText(remote_); }

}  // namespace ostrel::trojan
