/*
 * Tables of host and port texts go through ResolveHost and ResolvePort, which report a refusal in
 * the error field of their result. A resolved port is in network byte order, so it passes through
 * ntohs before it is compared. Text that is neither a number nor a service name leaves ResolvePort
 * as an EConvertError instead, which the tests outside the tables cover.
 */
#include "address.h"
#include "exceptions.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

struct HostCase {
    const char* text;
    const char* address;  // nullptr: refused
};

class HostRule : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostRule, Resolves)
{
    HostResolution result = ResolveHost(GetParam().text);
    if (GetParam().address == nullptr) {
        EXPECT_NE(result.error, 0) << GetParam().text;
    } else {
        EXPECT_EQ(result.error, 0) << GetParam().text;
        EXPECT_EQ(AddressText(result.address), GetParam().address) << GetParam().text;
    }
}

// In "127.1" the last part fills the three remaining bytes, giving 127.0.0.1. The broadcast
// address is refused although each of its parts is in range, unlike 300.1.1.1.
INSTANTIATE_TEST_SUITE_P(Table, HostRule, ::testing::Values(
    HostCase{"", "0.0.0.0"}, HostCase{"127.0.0.1", "127.0.0.1"}, HostCase{"10.1.2.3", "10.1.2.3"},
    HostCase{"127.1", "127.0.0.1"}, HostCase{"localhost", "127.0.0.1"},
    HostCase{"255.255.255.255", nullptr}, HostCase{"1.2.3.4.5", nullptr}, HostCase{"300.1.1.1", nullptr}));

struct PortCase {
    const char* text;
    int port;  // -1: refused without an exception
};

class PortRule : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortRule, Resolves)
{
    PortResolution result = ResolvePort(GetParam().text);
    if (GetParam().port < 0) {
        EXPECT_EQ(result.error, ERANGE) << GetParam().text;
    } else {
        EXPECT_EQ(result.error, 0) << GetParam().text;
        EXPECT_EQ(ntohs(result.port), GetParam().port) << GetParam().text;
    }
}

// "$50" is hexadecimal, 5 * 16 = 80. Empty text gives port 0 without an error, although StrToInt
// refuses it.
INSTANTIATE_TEST_SUITE_P(Table, PortRule, ::testing::Values(
    PortCase{"", 0}, PortCase{"12345", 12345}, PortCase{"  012345", 12345}, PortCase{"$50", 80},
    PortCase{"65535", 65535}, PortCase{"0", 0},
    // Out of range: refused rather than wrapped onto another port (70000 would be 4464).
    PortCase{"70000", -1}, PortCase{"65536", -1}, PortCase{"-1", -1}));

TEST(PortRule, FindsServiceNames)
{
    // Debian's netbase provides /etc/services; without it the name is not a number.
    PortResolution http{};
    try {
        http = ResolvePort("http");
    } catch (const EConvertError&) {
        // The skip returns from the test, so the port is compared only after a lookup that
        // succeeded.
        GTEST_SKIP() << "no services database on this machine";
    }
    EXPECT_EQ(ntohs(http.port), 80);
}

TEST(PortRule, RaisesForTextThatIsNoNumberNorService)
{
    EXPECT_THROW(ResolvePort("abc"), EConvertError);
    // Blanks are accepted before the number, as the table shows, but not after it.
    EXPECT_THROW(ResolvePort("12345 "), EConvertError);
}
