/*
 * Resolves host and port texts into IPv4 values in network byte order, and turns addresses and
 * error codes back into text. Failures travel in the result's error field as codes ErrorText can
 * word, except that ResolvePort lets StrToInt's exception through when the text is neither a
 * service name nor a number.
 */
#include "address.h"

#include "conversions.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

bool IsHostName(const std::string& host)
{
    return !host.empty() && !(host[0] >= '0' && host[0] <= '9');
}

HostResolution ResolveHost(const std::string& host)
{
    HostResolution result;
    if (host.empty()) {
        result.address.s_addr = htonl(INADDR_ANY);
        return result;
    }
    if (!IsHostName(host)) {
        in_addr_t address = inet_addr(host.c_str());
        if (address == INADDR_NONE)
            result.error = EAI_NONAME;
        else
            result.address.s_addr = address;
        return result;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int lookup = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (lookup != 0 || found == nullptr) {
        result.error = lookup != 0 ? lookup : EAI_NONAME;
        return result;
    }
    // The AF_INET hint makes this cast valid; the address is copied out before the list is freed.
    result.address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return result;
}

PortResolution ResolvePort(const std::string& port)
{
    PortResolution result;
    if (port.empty()) return result;

    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> buffer{};
    if (getservbyname_r(port.c_str(), nullptr, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        // s_port is already in network order, so applying htons here would swap its bytes.
        result.port = static_cast<in_port_t>(found->s_port);
        return result;
    }

    std::int32_t number = StrToInt(port);
    if (number < 0 || number > 65535)
        result.error = ERANGE;  // never wrap an out-of-range number onto another port
    else
        result.port = htons(static_cast<std::uint16_t>(number));
    return result;
}

std::string AddressText(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string ErrorText(int error)
{
    // The sign picks the message table: getaddrinfo's codes are negative here, errno values such
    // as ERANGE positive.
    if (error < 0) return gai_strerror(error);
    return std::system_category().message(error);
}
