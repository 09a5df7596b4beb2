#include "components/exceptions.h"
#include "sockets/address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <string>

struct HostCase {
    std::string text;
    const char* address;  // nullptr: refused as a name that is not found
    bool name;            // looked up as a host name rather than converted on the spot
};

class HostRule : public ::testing::TestWithParam<HostCase> {};

// Only texts settled without asking a name server (localhost is in every
// hosts file): texts looked up further are in host_names_test, inside a
// network namespace of its own.
TEST_P(HostRule, Resolves)
{
    const HostCase& row = GetParam();
    EXPECT_EQ(IsHostName(row.text), row.name) << row.text;
    HostResolution result = ResolveHost(row.text);
    if (row.address == nullptr) {
        EXPECT_EQ(result.error, EAI_NONAME) << row.text;
    } else {
        EXPECT_EQ(result.error, 0) << row.text;
        EXPECT_EQ(AddressText(result.address), row.address) << row.text;
    }
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, HostRule,
    ::testing::Values(
        // Empty: any local address. Strict dotted addresses: exactly that address.
        HostCase{"", "0.0.0.0", false}, HostCase{"0.0.0.0", "0.0.0.0", false},
        HostCase{"127.0.0.1", "127.0.0.1", false}, HostCase{"10.1.2.3", "10.1.2.3", false},
        HostCase{"192.168.100.20", "192.168.100.20", false}, HostCase{"255.255.255.254", "255.255.255.254", false},
        HostCase{"255.255.255.255", nullptr, false},
        // Every machine's hosts file names localhost.
        HostCase{"localhost", "127.0.0.1", true},
        // What the system's resolver reads as an address in another form is no
        // name either: zero-padded parts (octal), one number, short forms, hex.
        HostCase{"192.168.001.020", nullptr, true}, HostCase{"010.000.000.001", nullptr, true},
        HostCase{"127.000.000.001", nullptr, true}, HostCase{"00.0.0.0", nullptr, true},
        HostCase{"2130706433", nullptr, true}, HostCase{"127.1", nullptr, true}, HostCase{"127.0.1", nullptr, true},
        HostCase{"0x7f.0.0.1", nullptr, true}, HostCase{"0X7F000001", nullptr, true},
        // A zero byte would cut the text short for the resolver.
        HostCase{"127.0.0.1\0junk"s, nullptr, true}, HostCase{"localhost\0.example"s, nullptr, true}));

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

INSTANTIATE_TEST_SUITE_P(
    Table, PortRule,
    ::testing::Values(PortCase{"", 0}, PortCase{"12345", 12345}, PortCase{"  012345", 12345}, PortCase{"$50", 80},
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
        GTEST_SKIP() << "no services database on this machine";
    }
    EXPECT_EQ(ntohs(http.port), 80);
}

TEST(PortRule, RaisesForTextThatIsNoNumberNorService)
{
    EXPECT_THROW(ResolvePort("abc"), EConvertError);
    EXPECT_THROW(ResolvePort("12345 "), EConvertError);
}
