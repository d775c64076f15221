/*
 * Computes the hex password hash sent as the first line of each request, and reads exact byte
 * counts off a stream connection, turning an early end of stream into "EOF" or "unexpected EOF".
 */
#include "proxy/trojan/common.h"

#include <openssl/evp.h>

namespace ostrel::trojan {

std::string Sha224(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-224 len becomes 28, so the hex text is 56 characters.
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: the byte 0xa7 becomes "a7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

asio::awaitable<Error> ReadFull(tunnel::Conn& conn, asio::mutable_buffer buf) {
  auto* p = static_cast<char*>(buf.data());
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await conn.Read(asio::buffer(p + got, buf.size() - got));
    // Bytes that arrive together with an error are counted first, so an error that comes with the
    // last needed bytes still ends in success.
    got += r.n;
    if (r.err) {
      // With a 4-byte buffer, an end after 0 bytes gives "EOF" and an end after 2 gives
      // "unexpected EOF"; the connection's error code is kept in both.
      if (r.err.IsEof() && got < buf.size()) co_return Error(got == 0 ? "EOF" : "unexpected EOF", r.err.Code());
      if (got < buf.size()) co_return r.err;
    }
  }
  co_return Error{};
}

}  // namespace ostrel::trojan
