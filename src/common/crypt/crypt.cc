/*
 * Implements the codec pipeline. Encrypt dumps JSON with '<', '>' and '&' escaped, compresses it
 * with zlib, seals it under a random salt and nonce through ext::NewGCM, joins version, salt,
 * nonce and sealed bytes, and base64-encodes the result without padding. Decrypt runs the same
 * steps backwards. Every step returns a BytesResult, and the first err stops the chain. Base64
 * decoding is done here by hand, so unpadded text is accepted and line breaks are skipped.
 */
#include "common/crypt/crypt.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>

namespace ostrel::crypt {
namespace {

constexpr int kCompressionLevel = 6;

// Maps each byte to its 6-bit value in the standard alphabet and every other byte to -1, so '='
// padding counts as illegal input.
std::array<signed char, 256> DecodeTable() {
  std::array<signed char, 256> t{};
  t.fill(-1);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

Error IllegalBase64(std::size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

BytesResult MarshalJSON(const nlohmann::ordered_json& value) {
  BytesResult r;
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    r.err = Error(std::string("json: ") + e.what());
    return r;
  }
  // These bytes occur only inside strings in JSON text, so a plain substitution is exact.
  r.value.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        r.value += "\\u003c";
        break;
      case '>':
        r.value += "\\u003e";
        break;
      case '&':
        r.value += "\\u0026";
        break;
      default:
        r.value += c;
    }
  }
  return r;
}

std::string EncodeBase64Raw(std::string_view data) {
  // Sized for padded output, four symbols per started 3-byte group: 5 bytes give 8 symbols, one of
  // them '=', which is trimmed below to leave 7.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

BytesResult DecodeBase64Raw(std::string_view text) {
  static const auto table = DecodeTable();
  BytesResult r;
  r.value.reserve(text.size() * 6 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  // Position of the last symbol that was read, so an error on a short final group can point at it.
  std::size_t quantum = 0;  // symbols in the current 4-symbol group
  std::size_t last = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Line breaks are skipped, so they neither count as symbols nor cause an error.
    if (c == '\r' || c == '\n') continue;
    const int v = table[c];
    if (v < 0) {
      r.value.clear();
      r.err = IllegalBase64(i);
      return r;
    }
    last = i;
    // Each symbol adds 6 bits at the low end; once 8 or more are held, the top byte of them is
    // emitted. Two symbols give 12 bits, which is one byte with 4 bits left over. Bits shifted out
    // of the 32-bit accumulator are never read again.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Counts the symbols of the current group modulo 4; a final group of 2 or 3 symbols yields 1
    // or 2 bytes, and its leftover bits are dropped.
    quantum = (quantum + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      r.value.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A lone symbol in the last group carries fewer than 8 bits.
  if (quantum == 1) {
    r.value.clear();
    r.err = IllegalBase64(last);
  }
  return r;
}

BytesResult Compress(std::string_view data) {
  BytesResult r;
  // compressBound is zlib's worst-case size; compress2 then writes the real length into n, which
  // trims the buffer.
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  r.value.resize(n);
  int rc = compress2(reinterpret_cast<Bytef*>(r.value.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                     static_cast<uLong>(data.size()), kCompressionLevel);
  if (rc != Z_OK) {
    r.value.clear();
    r.err = Error(std::string("zlib: ") + zError(rc));
    return r;
  }
  r.value.resize(n);
  return r;
}

BytesResult DeCompress(std::string_view data) {
  BytesResult r;
  z_stream zs{};
  if (int rc = inflateInit(&zs); rc != Z_OK) {
    r.err = Error(std::string("zlib: ") + zError(rc));
    return r;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  int rc = Z_OK;
  // Inflates in 16 KiB chunks until the stream ends or fails.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    r.value.append(buf, sizeof(buf) - zs.avail_out);
    // Out of input before the end of the stream.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      rc = Z_BUF_ERROR;
      break;
    }
  }
  if (rc != Z_STREAM_END) {
    r.err = Error(rc == Z_BUF_ERROR ? "unexpected EOF" : std::string("zlib: ") + (zs.msg ? zs.msg : zError(rc)));
    r.value.clear();
  }
  inflateEnd(&zs);
  return r;
}

BytesResult encrypt(std::string_view buf, std::string_view secret) {
  BytesResult r;
  // A fresh salt and nonce on every call, so sealing the same input twice gives different bytes.
  auto salt = ext::RandomBytes(saltSize);
  if (salt.err) return salt;
  auto nonce = ext::RandomBytes(nonceSize);
  if (nonce.err) return nonce;
  auto gcm = ext::NewGCM(salt.value, nonce.value, secret);
  if (gcm.err) {
    r.err = gcm.err;
    return r;
  }
  auto sealed = gcm.gcm.Encrypt(buf);
  if (sealed.err) return sealed;
  r.value = ext::versionedJoin({salt.value, nonce.value, sealed.value});
  return r;
}

BytesResult decrypt(std::string_view buf, std::string_view secret) {
  BytesResult r;
  auto parts = ext::versionedSplit(buf);
  if (parts.err) {
    r.err = parts.err;
    return r;
  }
  // The version is checked before any key derivation, so a foreign header fails cheaply.
  if (parts.version != versionCrypto) {
    r.err = Error("Decrypt decode Version failed!");
    return r;
  }
  auto gcm = ext::NewGCM(parts.salt, parts.nonce, secret);
  if (gcm.err) {
    r.err = gcm.err;
    return r;
  }
  return gcm.gcm.Decrypt(parts.ciphertext);
}

EncryptResult cryptImpl::Encrypt(const nlohmann::ordered_json& value) {
  // Order matters: JSON text, then zlib, then sealing, then base64. Decrypt undoes them in
  // reverse.
  auto text = MarshalJSON(value);
  if (text.err) return {{}, text.err};
  auto compressed = Compress(text.value);
  if (compressed.err) return {{}, compressed.err};
  auto sealed = encrypt(compressed.value, secret_);
  if (sealed.err) return {{}, sealed.err};
  return {EncodeBase64Raw(sealed.value), {}};
}

Error cryptImpl::Decrypt(std::string_view ciphertext, nlohmann::json& target) {
  auto raw = DecodeBase64Raw(ciphertext);
  if (raw.err) return raw.err;
  auto clear = decrypt(raw.value, secret_);
  if (clear.err) return clear.err;
  auto plain = DeCompress(clear.value);
  if (plain.err) return plain.err;
  try {
    target = nlohmann::json::parse(plain.value);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  return {};
}

std::unique_ptr<Crypt> New(std::string secret) { return std::make_unique<cryptImpl>(std::move(secret)); }

}  // namespace ostrel::crypt
