/*
 * Reads whole files and hashes files with SHA-256. Both hold their stdio handle in a unique_ptr,
 * so fclose runs on every return path. Open and read failures become Errors that carry the
 * strerror text and a generic-category code.
 */
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/utils/utils.h"

namespace ostrel::utils {

namespace {

Error fileError(const char* op, const std::string& path, int code) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(code),
               boost::system::error_code(code, boost::system::generic_category()));
}

}  // namespace

Result ReadFile(const std::string& pa) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pa.c_str(), "rb"), &std::fclose);
  if (!f) return {{}, fileError("open", pa, errno)};
  std::string out;
  char buf[1 << 14];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    // A short fread means either end of file or an error, and ferror tells them apart. An errno of
    // 0 is reported as EIO, so the error always carries a code.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return {{}, fileError("read", pa, errno ? errno : EIO)};
      return {std::move(out), {}};
    }
  }
}

Result SHA256File(const std::string& pa) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(pa.c_str(), "rb"), &std::fclose);
  if (!f) return {{}, fileError("open", pa, errno)};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {{}, Error("sha256: init failed")};
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  for (;;) {
    std::size_t n = std::fread(buf.get(), 1, 1 << 16, f.get());
    // Every non-empty chunk is hashed, including the final short one.
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.get(), n);
    if (n < (1 << 16)) {
      if (std::ferror(f.get())) return {{}, fileError("read", pa, errno ? errno : EIO)};
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  // For SHA-256, len is 32, giving 64 digits. Each byte becomes its high nibble and then its low
  // nibble, so 0xa3 gives "a3".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return {std::move(hex), {}};
}

}  // namespace ostrel::utils
