// The host and port text rules of the socket components.
//
// Host texts: only empty ones and ones starting with a decimal digit, which
// are read as dotted numbers and never looked up, so nothing leaves the
// machine. Expected: empty is any address; otherwise the address inet_aton
// reads from the text (up to its first zero byte), except 255.255.255.255,
// which inet_addr cannot tell from a failure and is refused.
//
// Port texts: empty is port 0; a name in the services database is its port;
// anything else reads as StrToInt does (the independent model in
// int_model.h): a text that is no number raises EConvertError with its
// message, a number outside 0..65535 is ERANGE, never wrapped.
#include "address.h"
#include "exceptions.h"
#include "int_model.h"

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
    HostResolution got = ResolveHost(text);
    if (text.empty()) {
        if (got.error != 0 || got.address.s_addr != htonl(INADDR_ANY)) Mismatch("ResolveHost", text, "not any address");
        return;
    }
    in_addr expected{};
    bool valid = inet_aton(text.c_str(), &expected) != 0 && expected.s_addr != htonl(INADDR_BROADCAST);
    if (!valid) {
        if (got.error == 0) Mismatch("ResolveHost", text, "accepted as " + AddressText(got.address));
        return;
    }
    if (got.error != 0) Mismatch("ResolveHost", text, "refused: " + ErrorText(got.error));
    if (got.address.s_addr != expected.s_addr)
        Mismatch("ResolveHost", text, AddressText(got.address) + " instead of " + AddressText(expected));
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
            Mismatch("ResolvePort", text, "error " + std::to_string(got.error) + ", expected " + std::to_string(expectedError));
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
    // Never a text that would be looked up as a host name.
    if (!text.empty() && (text[0] < '0' || text[0] > '9')) text[0] = static_cast<char>('0' + static_cast<unsigned char>(text[0]) % 10);
    CheckHost(text);
    return 0;
}
