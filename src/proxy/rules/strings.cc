/*
 * UTF-8 text helpers. decodeRune reads one sequence and rejects truncated, overlong, surrogate and
 * out-of-range encodings. The case functions decode each rune, map it and encode it again; bytes
 * that are not valid UTF-8 are copied one at a time. TrimSpace decodes inward from both ends. The
 * domain helpers walk a host name from the right, counting dots and skipping generic labels.
 */
#include "proxy/rules/strings.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace ostrel::rules {

namespace {

// C.UTF-8 gives towlower_l/towupper_l the simple Unicode case mappings; ASCII is mapped when
// the locale is missing.
locale_t unicodeLocale() {
  // Initialized once, even with concurrent callers; newlocale returns (locale_t)0 on failure,
  // which leaves only the ASCII mapping.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t lowerRune(char32_t r) {
  // ASCII letters differ by 32 between cases: 'A' (65) maps to 'a' (97).
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = unicodeLocale();
  return loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
}

char32_t upperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t loc = unicodeLocale();
  return loc ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc)) : r;
}

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i]; sets `width`. Invalid bytes decode as kInvalid, width 1.
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& width) {
  auto b = static_cast<unsigned char>(s[i]);
  width = 1;
  if (b < 0x80) return b;
  // The lead byte fixes the length: 0xC3 gives 2. A continuation byte (0x80 to 0xBF) gives 0 and
  // decodes as kInvalid.
  int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  // Lead bytes above 0xF4 would encode past U+10FFFF; a sequence cut off by the end of the text is
  // invalid.
  if (n == 0 || b > 0xF4 || i + n > s.size()) return kInvalid;
  // Keeps the payload bits of the lead byte. For C3 A9: 0xC3 & 0x1F = 0x03, then (0x03 << 6) |
  // 0x29 = 0xE9.
  char32_t r = b & (0x7F >> n);
  for (int k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return kInvalid;
    r = (r << 6) | (c & 0x3F);
  }
  // Rejects overlong forms: C0 80 decodes to 0, which is below the 2-byte minimum 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kInvalid;
  // Width is set only on success; an invalid byte always advances by one.
  width = n;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    char32_t r = decodeRune(s, i, w);
    if (r == kInvalid) {
      out.push_back(s[i]);  // bytes that are not UTF-8 are kept as they are
    } else {
      appendRune(out, f(r));
    }
    i += w;
  }
  return out;
}

// ASCII white space plus U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isGeneric(std::string_view label) {
  return label == "co" || label == "com" || label == "edu" || label == "gov" || label == "net" || label == "org";
}

}  // namespace

std::string ToLower(std::string_view s) { return mapRunes(s, lowerRune); }
std::string ToUpper(std::string_view s) { return mapRunes(s, upperRune); }

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t w;
    char32_t r = decodeRune(s, begin, w);
    // Scanning stops at the first invalid byte, which is kept.
    if (r == kInvalid || !isSpaceRune(r)) break;
    begin += w;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t w;
    char32_t r = decodeRune(s, start, w);
    // When the decoded sequence does not end exactly at `end`, the tail is not a whole rune and
    // trimming stops.
    if (r == kInvalid || start + w != end || !isSpaceRune(r)) break;
    end = start;
  }
  // A view into s, valid only while s is.
  return s.substr(begin, end - begin);
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t wa, wb;
    char32_t ra = decodeRune(a, i, wa);
    char32_t rb = decodeRune(b, j, wb);
    if (ra == kInvalid || rb == kInvalid) {
      if (ra != rb || a[i] != b[j]) return false;
    } else if (ra != rb && lowerRune(ra) != lowerRune(rb) && upperRune(ra) != upperRune(rb)) {
      return false;
    }
    i += wa;
    j += wb;
  }
  // Both texts must be used up: "ab" and "a" differ.
  return i == a.size() && j == b.size();
}

// Pieces are views into s: "a,,b" gives "a", "", "b", and "" gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string_view domainSuffix(std::string_view s) {
  int dots = 0;
  std::size_t last = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] != '.') continue;
    // A dot at the start returns the whole text: ".com" stays ".com".
    if (i == 0) return s;
    ++dots;
    if (dots == 1) {
      last = i;
    } else if (dots == 2) {
      if (!isGeneric(s.substr(i + 1, last - i - 1))) return s.substr(i + 1);
      last = i;
    } else {
      return s.substr(i + 1);
    }
  }
  return dots > 0 ? s : std::string_view();
}

std::string_view domainKeyword(std::string_view s) {
  int dots = 0;
  std::size_t last = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] != '.') continue;
    // With a leading dot the dot is kept: ".example.com" gives ".example".
    if (i == 0) return dots > 0 ? s.substr(0, last) : s;
    ++dots;
    if (dots == 1) {
      last = i;
    } else if (dots == 2) {
      std::string_view label = s.substr(i + 1, last - i - 1);
      if (!isGeneric(label)) return label;
      last = i;
    } else {
      return s.substr(i + 1, last - i - 1);
    }
  }
  return dots > 0 ? s.substr(0, last) : std::string_view();
}

std::string_view domainCountry(std::string_view s) {
  std::size_t pos = s.rfind('.');
  return pos == std::string_view::npos ? s : s.substr(pos);
}

}  // namespace ostrel::rules
