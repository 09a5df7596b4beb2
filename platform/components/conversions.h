#pragma once

#include <cstdint>
#include <string>

// Decimal text of a value: "-" before negatives, no leading zeros, no grouping.
std::string IntToStr(std::int32_t value);

// Reads the whole text as a signed 32-bit integer. Grammar: any leading
// spaces, at most one sign, then either decimal digits (in range with the
// sign) or a hexadecimal prefix ("$", "x", "X", "0x", "0X") and hexadecimal
// digits whose value fits 32 bits, read as two's complement. Nothing may
// follow the number. Raises EConvertError "'<text>' is not a valid integer
// value" for anything else.
std::int32_t StrToInt(const std::string& text);
