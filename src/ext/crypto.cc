/*
 * Implements the sealed envelope with OpenSSL. scrypt turns a secret and a salt into a 32-byte
 * key, AES-256-GCM seals with the 16-byte tag appended, and the envelope is a 4-byte version, then
 * salt, then nonce, then ciphertext. EncryptRawToFile draws a fresh salt and nonce, derives the
 * key, seals the text and writes the envelope atomically. DecryptFileToRaw reads the file back,
 * splits it, checks the version, re-derives the key from the stored salt and opens the ciphertext.
 */
#include "ext/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "ext/path.h"

namespace ostrel::ext {
namespace {

// The key depends only on the password, the salt and these costs, so changing any of them makes
// every existing sealed file fail authentication.
constexpr std::uint64_t kScryptN = 16384;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
// 128 * r * N bytes of working memory plus the 128 * r * p block; leave headroom.
constexpr std::uint64_t kScryptMaxMem = 64ull << 20;

// Decrypt returns this same text for a too-short input and for every failing OpenSSL step, so a
// wrong secret and a damaged file look alike to the caller.
const char kAuthFailed[] = "cipher: message authentication failed";

// The text of the most recent OpenSSL error on this thread (and clears the queue).
std::string OpenSSLError(const char* fallback) {
  // Reports the code that ERR_get_error hands back and drops the rest of the queue, so a later
  // call on this thread does not pick up a stale error.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

BytesResult NewKey(std::string_view salt, std::string_view password) {
  BytesResult r;
  // The buffer is sized first because scrypt writes straight into it; on failure it is emptied so
  // that no partial key is returned.
  r.value.resize(keySize);
  if (EVP_PBE_scrypt(password.data(), password.size(), U(salt), salt.size(), kScryptN, kScryptR, kScryptP,
                     kScryptMaxMem, U(r.value), r.value.size()) != 1) {
    r.value.clear();
    r.err = Error("Crypto New Key Failed! " + OpenSSLError("scrypt derivation failed"));
  }
  return r;
}

GCMResult NewGCM(std::string_view salt, std::string_view nonce, std::string_view secret) {
  GCMResult r;
  // The nonce length is checked before the costly scrypt run; the salt length is not checked.
  if (nonce.size() != nonceSize) {
    r.err = Error("cipher: incorrect nonce length given to GCM");
    return r;
  }
  auto key = NewKey(salt, secret);
  if (key.err) {
    r.err = key.err;
    return r;
  }
  r.gcm.salt.assign(salt);
  r.gcm.nonce.assign(nonce);
  r.gcm.key = std::move(key.value);
  return r;
}

BytesResult cryptoGCM::Encrypt(std::string_view cleartext) const {
  BytesResult r;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // GCM adds no padding, so Update writes exactly the cleartext size and Final writes nothing,
  // which leaves the last 16 bytes for the tag. For example, 100 bytes in give 116 bytes out, and
  // an empty input gives the tag alone.
  r.value.resize(cleartext.size() + tagSize);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), U(r.value), &len, U(cleartext), static_cast<int>(cleartext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), U(r.value) + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, U(r.value) + cleartext.size()) != 1) {
    r.value.clear();
    r.err = Error(OpenSSLError("cipher: AES-GCM seal failed"));
  }
  return r;
}

BytesResult cryptoGCM::Decrypt(std::string_view ciphertext) const {
  BytesResult r;
  if (ciphertext.size() < tagSize) {
    r.err = Error(kAuthFailed);
    return r;
  }
  // Example: 116 bytes give n = 100, with the tag in the last 16. The tag is copied into a string
  // because the control call takes a writable pointer.
  const std::size_t n = ciphertext.size() - tagSize;
  std::string tag(ciphertext.substr(n));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  r.value.resize(n);
  // The tag must be set before Final, because GCM verifies it there and a mismatch makes Final
  // fail.
  const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), U(r.value), &len, U(ciphertext), static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), U(r.value) + len, &len) == 1;
  if (!ok) {
    // The output is emptied so that unauthenticated plaintext never leaves this method, and the
    // error queue is cleared because the returned text is fixed.
    ERR_clear_error();
    r.value.clear();
    r.err = Error(kAuthFailed);
  }
  return r;
}

BytesResult RandomBytes(std::size_t n) {
  BytesResult r;
  r.value.resize(n);
  if (RAND_bytes(U(r.value), static_cast<int>(n)) != 1) {
    r.value.clear();
    r.err = Error(OpenSSLError("random source failed"));
  }
  return r;
}

std::string versionedJoin(std::initializer_list<std::string_view> parts) {
  std::string out;
  std::size_t n = versionSize;
  for (auto p : parts) n += p.size();
  out.reserve(n);
  // The version is written least significant byte first, so 1 becomes 01 00 00 00.
  for (std::size_t i = 0; i < versionSize; ++i) out.push_back(static_cast<char>((versionCrypto >> (8 * i)) & 0xff));
  for (auto p : parts) out.append(p);
  return out;
}

VersionedParts versionedSplit(std::string_view buf) {
  VersionedParts p;
  // 28 bytes is the version, salt and nonce with nothing after them. An empty ciphertext passes
  // this check and is then refused by Decrypt as shorter than the tag.
  if (buf.size() < versionSaltNonceSize) {
    p.err = Error("Invalid byte length.");
    return p;
  }
  for (std::size_t i = 0; i < versionSize; ++i) {
    p.version |= static_cast<std::uint32_t>(static_cast<unsigned char>(buf[i])) << (8 * i);
  }
  p.salt = buf.substr(versionSize, saltSize);
  p.nonce = buf.substr(versionSaltSize, nonceSize);
  p.ciphertext = buf.substr(versionSaltNonceSize);
  return p;
}

Error EncryptRawToFile(const std::string& path, std::string_view plaintext, std::string_view secret) {
  auto salt = RandomBytes(saltSize);
  if (salt.err) return Error::Wrap("EncryptRawToFile Rand Err:" + salt.err.Message(), salt.err);
  auto nonce = RandomBytes(nonceSize);
  if (nonce.err) return Error::Wrap("EncryptRawToFile Rand Err:" + nonce.err.Message(), nonce.err);
  auto gcm = NewGCM(salt.value, nonce.value, secret);
  if (gcm.err) return Error::Wrap("EncryptRawToFile NewGCM Err:" + gcm.err.Message(), gcm.err);
  auto sealed = gcm.gcm.Encrypt(plaintext);
  if (sealed.err) return sealed.err;
  // Owner-only: the file holds remembered credentials.
  return WriteFileAtomic(path, versionedJoin({salt.value, nonce.value, sealed.value}), 0600);
}

BytesResult DecryptFileToRaw(const std::string& path, std::string_view secret) {
  BytesResult r;
  if (!IsExistsPath(path)) {
    r.err = Error("DecryptFileToRaw Not Found input file Err:stat " + path + ": no such file or directory");
    return r;
  }
  auto data = ReadWholeFile(path);
  if (data.err) {
    r.err = Error::Wrap("DecryptFileToRaw ReadFile Err:" + data.err.Message(), data.err);
    return r;
  }
  auto parts = versionedSplit(data.value);
  if (parts.err) {
    r.err = parts.err;
    return r;
  }
  // A wrong version is refused before the scrypt run.
  if (parts.version != versionCrypto) {
    r.err = Error("DecryptFileToRaw decode Version failed!");
    return r;
  }
  auto gcm = NewGCM(parts.salt, parts.nonce, secret);
  if (gcm.err) {
    r.err = Error::Wrap("DecryptFileToRaw NewGCM Err:" + gcm.err.Message(), gcm.err);
    return r;
  }
  auto clear = gcm.gcm.Decrypt(parts.ciphertext);
  if (clear.err) {
    r.err = Error::Wrap("DecryptFileToRaw decode... Err:" + clear.err.Message(), clear.err);
    return r;
  }
  r.value = std::move(clear.value);
  return r;
}

}  // namespace ostrel::ext
