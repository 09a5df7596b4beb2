/*
 * StrToInt is held to two tables, one of texts with their values and one of texts it must refuse
 * with an EConvertError quoting the input. IntToStr is checked at zero, around it and at both ends
 * of the 32-bit range.
 */
#include "components/conversions.h"
#include "components/exceptions.h"

#include <gtest/gtest.h>

#include <climits>

struct Accepted {
    const char* text;
    std::int32_t value;
};

class StrToIntAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(StrToIntAccepts, Text)
{
    EXPECT_EQ(StrToInt(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

// Decimal text must fit the signed range, but hexadecimal may use all 32 bits and is read as a bit
// pattern: $FFFFFFFF is -1, and a minus sign before it negates that to 1. Leading zeros do not
// count towards overflow.
INSTANTIATE_TEST_SUITE_P(Table, StrToIntAccepts,
                         ::testing::Values(Accepted{"0", 0}, Accepted{"12345", 12345}, Accepted{"  012345", 12345},
                                           Accepted{"+80", 80}, Accepted{"$50", 80}, Accepted{"0x50", 80},
                                           Accepted{"0X50", 80}, Accepted{"x50", 80}, Accepted{"X50", 80},
                                           Accepted{"-1", -1}, Accepted{"70000", 70000},
                                           Accepted{"2147483647", INT_MAX}, Accepted{"-2147483648", INT_MIN},
                                           Accepted{"0000000000002147483647", INT_MAX}, Accepted{"$FFFFFFFF", -1},
                                           Accepted{"$ffffffff", -1}, Accepted{"$7FFFFFFF", INT_MAX},
                                           Accepted{"$80000000", INT_MIN}, Accepted{"-$1", -1},
                                           Accepted{"-$FFFFFFFF", 1}, Accepted{"$000000000001", 1}, Accepted{"-0", 0},
                                           Accepted{"   -0x10", -16}));

class StrToIntRefuses : public ::testing::TestWithParam<const char*> {};

TEST_P(StrToIntRefuses, WithTheTextInTheMessage)
{
    // A std::string is needed here, since the expected message is built with +, which cannot join
    // two C strings.
    const std::string text = GetParam();
    try {
        StrToInt(text);
        FAIL() << '"' << text << "\" was accepted";
    } catch (const EConvertError& error) {
        EXPECT_EQ(error.Message, "'" + text + "' is not a valid integer value");
    }
}

// Only blanks may lead, so a tab is refused, and nothing may stand between sign, prefix and
// digits. $100000000 needs 33 bits, one too many.
INSTANTIATE_TEST_SUITE_P(Table, StrToIntRefuses,
                         ::testing::Values("", " ", "   ", "12345 ", "1 2", "80x", "abc", "+", "-", "+-1", "--1", "- 1",
                                           "\t1", "$", "x", "0x", "0X", "$ 1", "$G", "0x1G", "2147483648",
                                           "-2147483649", "99999999999999999999", "$100000000", "0x1FFFFFFFF", "1.0",
                                           "1e3", "\xef\xbc\x91"));

TEST(IntToStr, WritesPlainDecimal)
{
    EXPECT_EQ(IntToStr(0), "0");
    EXPECT_EQ(IntToStr(256), "256");
    EXPECT_EQ(IntToStr(-1), "-1");
    // INT_MIN has no positive counterpart in 32 bits, so negating it before writing the digits
    // would overflow.
    EXPECT_EQ(IntToStr(INT_MIN), "-2147483648");
    EXPECT_EQ(IntToStr(INT_MAX), "2147483647");
}
