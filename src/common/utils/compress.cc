/*
 * Converts between unpadded standard base64 of zlib data and raw bytes. Decoding runs decodeBase64
 * and then inflateAll, and each stage clears its output, so a failure returns no partial bytes.
 * Encoding compresses at best compression and emits base64 without "=" padding, which the decoder
 * itself would reject.
 */
#include <zlib.h>

#include <array>
#include <cstdint>

#include "common/utils/utils.h"

namespace ostrel::utils {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// This is the reverse lookup for the alphabet: each alphabet byte maps to its 6-bit value and
// every other byte maps to -1. As a result, "=" and any whitespace other than CR or LF are
// rejected.
constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();

Error illegal(std::size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

// Unpadded standard base64; CR and LF are skipped.
Error decodeBase64(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() * 6 / 8);
  std::uint32_t acc = 0;
  int n = 0;
  std::size_t lastPos = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    std::int8_t v = kTable[c];
    if (v < 0) return illegal(i);
    // Each character adds 6 bits to acc. After four characters acc holds 24 bits, which go out as
    // three bytes, highest first.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    lastPos = i;
    if (++n == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      n = 0;
    }
  }
  // Two leftover characters carry 12 bits, and their top 8 form one byte. Three carry 18 bits,
  // which give two bytes. For example, "QQ" is 16 and 16, so acc is 1040, and 1040 >> 4 is 65, the
  // byte 'A'.
  switch (n) {
    case 0:
      break;
    case 1:
      return illegal(lastPos);  // one character cannot carry a whole byte
    case 2:
      out.push_back(static_cast<char>(acc >> 4));
      break;
    case 3:
      out.push_back(static_cast<char>(acc >> 10));
      out.push_back(static_cast<char>(acc >> 2));
      break;
  }
  return {};
}

// Known zlib codes and messages map to fixed texts. Anything else becomes "flate: corrupt input:"
// followed by the zlib message, or by the numeric code when there is no message.
Error zlibError(int rc, const z_stream& zs) {
  std::string msg = zs.msg ? zs.msg : "";
  if (rc == Z_NEED_DICT) return Error("zlib: invalid dictionary");
  if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "invalid window size") {
    return Error("zlib: invalid header");
  }
  if (msg == "incorrect data check") return Error("zlib: invalid checksum");
  if (rc == Z_MEM_ERROR) return Error("zlib: out of memory");
  return Error("flate: corrupt input: " + (msg.empty() ? std::to_string(rc) : msg));
}

Error inflateAll(std::string_view in, std::string& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Error("zlib: out of memory");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  // Output grows in chunks of twice the input plus 4096 bytes. Each pass enlarges out, lets
  // inflate fill the new tail, and trims the part it left unused.
  std::size_t chunk = in.size() * 2 + 4096;
  Error err;
  for (;;) {
    std::size_t have = out.size();
    out.resize(have + chunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(chunk);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR with no input left means the stream is truncated. With input still pending it
    // only means the chunk was full, and the loop adds another one.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = Error("unexpected EOF");  // the stream ends before its last block and checksum
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = zlibError(rc, zs);
      break;
    }
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      err = Error("unexpected EOF");
      break;
    }
  }
  inflateEnd(&zs);
  if (err) out.clear();
  return err;
}

}  // namespace

Result DecodeZlibBase64(std::string_view b) {
  std::string compressed;
  if (Error err = decodeBase64(b, compressed)) return {{}, err};
  std::string raw;
  if (Error err = inflateAll(compressed, raw)) return {{}, err};
  return {std::move(raw), {}};
}

std::string EncodeZlibBase64(std::string_view raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  z.resize(size);
  std::string out;
  out.reserve((z.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= z.size(); i += 3) {
    std::uint32_t v = (static_cast<std::uint8_t>(z[i]) << 16) | (static_cast<std::uint8_t>(z[i + 1]) << 8) |
                      static_cast<std::uint8_t>(z[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two trailing bytes become two or three characters without padding.
  std::size_t rest = z.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(z[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(z[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace ostrel::utils
