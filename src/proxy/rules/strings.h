// Text helpers of the rule filter: Unicode-aware case mapping and trimming, case-insensitive
// comparison, splitting, and the label walk that finds the registered part of a host name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::rules {

// Lower/upper-case form (simple Unicode case mapping; ASCII handled without a table look-up).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Whether `a` and `b` are equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);
// `s` cut at every `sep`; n separators give n + 1 pieces.
std::vector<std::string_view> Split(std::string_view s, char sep);

// The registered part of a host name: its last label, extended by one label when the label
// before it is a generic second-level label (co, com, edu, gov, net, org), plus one label more.
// mail.example.co.uk -> example.co.uk; empty for a name without a dot.
std::string_view domainSuffix(std::string_view s);
// The label in front of the public part: mail.example.co.uk -> example.
std::string_view domainKeyword(std::string_view s);
// The text from the last dot on: mail.example.cn -> .cn; the whole text without a dot.
std::string_view domainCountry(std::string_view s);

}  // namespace ostrel::rules
