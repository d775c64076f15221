// Text forms of log operands: Sprint joins operands with single blanks, Sprintf fills
// the verbs %v, %s, %d, %w (and %% for a percent sign) with the operands in order.
#pragma once

#include <boost/system/error_code.hpp>
#include <concepts>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/errors/error.h"

namespace ostrel::proxy {

// Any type whose String() result converts to std::string takes its text from that method.
template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

// Appends one operand's text using the first branch that fits, so order decides: an error_code
// uses message() and a type with String() uses it even if it is also streamable.
template <class T>
void AppendText(std::string& out, const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    out.append(v);
  } else if constexpr (std::is_array_v<std::remove_reference_t<T>>) {
    out.append(v);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    out.append(v ? v : "<nil>");
  } else if constexpr (std::is_same_v<D, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_same_v<D, char>) {
    out.push_back(v);
  } else if constexpr (std::is_same_v<D, std::uint8_t> || std::is_same_v<D, std::int8_t>) {
    out.append(std::to_string(static_cast<int>(v)));
  } else if constexpr (std::is_integral_v<D>) {
    out.append(std::to_string(v));
  } else if constexpr (std::is_same_v<D, boost::system::error_code>) {
    out.append(v.message());
  } else if constexpr (HasString<D>) {
    out.append(v.String());
  } else if constexpr (requires {
                         v.get();
                         *v;
                       }) {  // smart pointers
    if (v) {
      AppendText(out, *v);
    } else {
      out.append("<nil>");
    }
  } else if constexpr (Streamable<D>) {
    std::ostringstream os;
    os << v;
    out.append(os.str());
  } else {
    // The condition depends on D, so it fires only when this branch is instantiated, turning an
    // operand with no text form into a compile error.
    static_assert(sizeof(D) == 0, "operand has no text form");
  }
}

template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  bool first = true;
  ((first ? void(first = false) : out.push_back(' '), AppendText(out, args)), ...);
  return out;
}

namespace detail {
template <class T>
std::string OneText(const T& v) {
  std::string s;
  AppendText(s, v);
  return s;
}
std::string FormatImpl(std::string_view format, const std::string* args, std::size_t n);
}  // namespace detail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return detail::FormatImpl(format, nullptr, 0);
  } else {
    // Each operand becomes text once, in order, before the format is scanned; the empty-pack
    // branch above avoids declaring a zero-length array.
    const std::string texts[] = {detail::OneText(args)...};
    return detail::FormatImpl(format, texts, sizeof...(A));
  }
}

inline std::string detail::FormatImpl(std::string_view format, const std::string* args, std::size_t n) {
  std::string out;
  out.reserve(format.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone '%' as the last character is copied as is.
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Any verb letter takes the next operand's text unchanged, so Sprintf("%d%%", 5) gives "5%";
    // operands left over when the format ends are dropped.
    if (next < n) {
      out.append(args[next++]);
    } else {
      // With no operand left the verb becomes a marker: "%s" with no operands gives
      // "%!s(MISSING)".
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
    }
  }
  return out;
}

}  // namespace ostrel::proxy
