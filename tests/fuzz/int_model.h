#pragma once

// An independent reading of the integer text grammar, for the fuzz targets to
// compare StrToInt against. Written from the grammar, not from conversions.cpp:
// it strips leading zeros and counts digits instead of accumulating with
// overflow checks.
//
//   text    := ' '* sign? (hex | decimal)
//   sign    := '+' | '-'
//   hex     := ('$' | 'x' | 'X' | '0x' | '0X') hexdigit+   value < 2^32, two's complement,
//                                                          negated by '-'
//   decimal := digit+                                      signed value within int32

#include <cstdint>
#include <optional>
#include <string>

namespace model {

inline int HexValue(char c)
{
    const std::string digits = "0123456789abcdef";
    char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    auto at = digits.find(lower);
    return (lower == '\0' || at == std::string::npos) ? -1 : static_cast<int>(at);
}

inline std::optional<std::int32_t> ReadInt(const std::string& text)
{
    std::string rest = text.substr(std::min(text.find_first_not_of(' '), text.size()));
    bool minus = false;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
        minus = rest[0] == '-';
        rest.erase(0, 1);
    }
    bool hex = false;
    for (std::string prefix : {"0x", "0X", "$", "x", "X"}) {
        if (rest.rfind(prefix, 0) == 0) {
            // "0x" must win over a decimal "0": both start with '0'.
            hex = true;
            rest.erase(0, prefix.size());
            break;
        }
    }
    if (rest.empty()) return std::nullopt;
    for (char c : rest)
        if (hex ? HexValue(c) < 0 : (c < '0' || c > '9')) return std::nullopt;
    std::string significant = rest.substr(std::min(rest.find_first_not_of('0'), rest.size()));
    if (hex) {
        if (significant.size() > 8) return std::nullopt;
        std::uint32_t bits = 0;
        for (char c : significant) bits = (bits << 4) | static_cast<std::uint32_t>(HexValue(c));
        if (minus) bits = ~bits + 1;
        return static_cast<std::int32_t>(bits);
    }
    if (significant.size() > 10) return std::nullopt;
    std::int64_t magnitude = significant.empty() ? 0 : std::stoll(significant);
    std::int64_t value = minus ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

inline std::string NotAnInteger(const std::string& text)
{
    return "'" + text + "' is not a valid integer value";
}

}  // namespace model
