/*
 * Converts between text and signed 32-bit integers. ParseInt32 moves one index past blanks, sign
 * and prefix, then gathers digits in a 64-bit value and gives up at the first bad character or
 * excess. StrToInt turns that empty result into an EConvertError quoting the text.
 */
#include "components/conversions.h"

#include "components/exceptions.h"

#include <optional>

namespace {

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::int32_t> ParseInt32(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;

    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }

    bool hex = false;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        i += 1;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }

    if (i == text.size()) return std::nullopt;  // nothing after the sign or prefix

    if (hex) {
        std::uint64_t value = 0;
        for (; i < text.size(); ++i) {
            int digit = HexDigitValue(text[i]);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
            // Checked after each digit, so value stays far below 64 bits and a long run of digits
            // cannot wrap.
            if (value > 0xFFFFFFFFu) return std::nullopt;
        }
        auto bits = static_cast<std::uint32_t>(value);
        // Unsigned negation is defined for every value: "-$1" becomes 0xFFFFFFFF, which reads as
        // -1, just as "$FFFFFFFF" does.
        if (negative) bits = 0u - bits;
        return static_cast<std::int32_t>(bits);
    }

    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // One past the positive limit is let through until the sign is applied: "-2147483648"
        // passes, "2147483648" is refused below.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::string IntToStr(std::int32_t value)
{
    return std::to_string(value);
}

std::int32_t StrToInt(const std::string& text)
{
    if (auto value = ParseInt32(text)) return *value;
    throw EConvertError("'" + text + "' is not a valid integer value");
}
