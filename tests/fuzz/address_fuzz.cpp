// The host and port text rules of the socket components.
//
// Host texts: the empty one is any address. A dotted address in the strict
// form is that address, as inet_pton reads it (four decimal parts 0..255,
// no leading zeros, nothing else), except 255.255.255.255, which is refused.
// Every other text is a host name. Of those, only texts that ResolveHost
// refuses without asking anybody are resolved here, so nothing leaves the
// machine: texts with a zero byte, and texts inet_aton reads whole (octal,
// hexadecimal, short and one-number forms), which the system's resolver would
// take as an address and which are refused as names not found.
//
// Port texts: empty is port 0; a name in the services database is its port;
// anything else reads as StrToInt does (the independent model in
// int_model.h): a text that is no number raises EConvertError with its
// message, a number outside 0..65535 is ERANGE, never wrapped.
#include "components/exceptions.h"
#include "int_model.h"
#include "sockets/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Mismatch(const char* rule, const std::string& text, const std::string& what)
{
    std::fprintf(stderr, "%s(\"%s\") (%zu bytes): %s\n", rule, text.c_str(), text.size(), what.c_str());
    std::abort();
}

void CheckHost(const std::string& text)
{
    bool hasZero = text.find('\0') != std::string::npos;
    in_addr strict{};
    bool isStrict = !text.empty() && !hasZero && inet_pton(AF_INET, text.c_str(), &strict) == 1;
    if (IsHostName(text) != (!text.empty() && !isStrict))
        Mismatch("IsHostName", text, IsHostName(text) ? "a name" : "no name");
    if (StrictDottedAddress(text).has_value() != isStrict)
        Mismatch("StrictDottedAddress", text, isStrict ? "not taken" : "taken");

    if (text.empty()) {
        HostResolution got = ResolveHost(text);
        if (got.error != 0 || got.address.s_addr != htonl(INADDR_ANY)) Mismatch("ResolveHost", text, "not any address");
        return;
    }
    if (isStrict) {
        HostResolution got = ResolveHost(text);
        if (strict.s_addr == htonl(INADDR_BROADCAST)) {
            if (got.error != EAI_NONAME) Mismatch("ResolveHost", text, "broadcast address not refused");
            return;
        }
        if (got.error != 0) Mismatch("ResolveHost", text, "refused: " + ErrorText(got.error));
        if (got.address.s_addr != strict.s_addr)
            Mismatch("ResolveHost", text, AddressText(got.address) + " instead of " + AddressText(strict));
        return;
    }
    // inet_aton stops at the first blank; the resolver takes a text as an
    // address only when nothing follows.
    in_addr numeric{};
    bool readWhole = !hasZero && inet_aton(text.c_str(), &numeric) != 0 &&
                     text.find_first_of(" \t\n\v\f\r") == std::string::npos;
    if (!hasZero && !readWhole) return;  // a name to look up: left to host_names_test
    HostResolution got = ResolveHost(text);
    if (got.error != EAI_NONAME)
        Mismatch("ResolveHost", text, got.error ? ErrorText(got.error) : "accepted as " + AddressText(got.address));
}

void CheckPort(const std::string& text)
{
    int expectedPort = -1;  // network order once known
    int expectedError = 0;
    std::optional<std::string> expectedMessage;
    if (text.empty()) {
        expectedPort = 0;
    } else if (servent* service = getservbyname(text.c_str(), nullptr)) {
        expectedPort = service->s_port;
    } else if (auto number = model::ReadInt(text)) {
        if (*number < 0 || *number > 65535)
            expectedError = ERANGE;
        else
            expectedPort = htons(static_cast<std::uint16_t>(*number));
    } else {
        expectedMessage = model::NotAnInteger(text);
    }

    try {
        PortResolution got = ResolvePort(text);
        if (expectedMessage) Mismatch("ResolvePort", text, "no exception");
        if (got.error != expectedError)
            Mismatch("ResolvePort", text,
                     "error " + std::to_string(got.error) + ", expected " + std::to_string(expectedError));
        if (expectedError == 0 && got.port != expectedPort)
            Mismatch("ResolvePort", text, "port " + std::to_string(ntohs(got.port)));
        if (expectedError != 0 && got.port != 0) Mismatch("ResolvePort", text, "a port along with the error");
    } catch (const EConvertError& error) {
        if (!expectedMessage) Mismatch("ResolvePort", text, "EConvertError " + error.Message);
        if (error.Message != *expectedMessage) Mismatch("ResolvePort", text, "message " + error.Message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    if (size < 1) return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        CheckPort(text);
        return 0;
    }
    // Mostly texts that start like an address.
    if (!text.empty() && (text[0] < '0' || text[0] > '9'))
        text[0] = static_cast<char>('0' + static_cast<unsigned char>(text[0]) % 10);
    CheckHost(text);
    return 0;
}
