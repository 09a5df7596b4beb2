#include "sockets/address.h"

#include "components/conversions.h"
#include "components/exceptions.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

std::optional<in_addr> StrictDottedAddress(const std::string& host)
{
    std::uint32_t address = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= host.size() || host[at] != '.') return std::nullopt;
            ++at;
        }
        std::size_t first = at;
        unsigned value = 0;
        while (at < host.size() && at - first < 3 && host[at] >= '0' && host[at] <= '9')
            value = value * 10 + static_cast<unsigned>(host[at++] - '0');
        std::size_t digits = at - first;
        // "01" is octal to inet_aton and "1234" too many digits: neither is strict.
        if (digits == 0 || (digits > 1 && host[first] == '0') || value > 255) return std::nullopt;
        address = address << 8 | value;
    }
    if (at != host.size()) return std::nullopt;
    in_addr result{};
    result.s_addr = htonl(address);
    return result;
}

bool IsHostName(const std::string& host)
{
    return !host.empty() && !StrictDottedAddress(host);
}

namespace {

HostResolution LookUpName(const std::string& name)
{
    HostResolution result;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;

    // getaddrinfo would see only the text before a zero byte, and reads any
    // text that inet_aton takes whole as an address, never as a name: either
    // way it would reach a machine other than the one typed. No name server
    // is asked for such a text; it is a name that is not found.
    hints.ai_flags = AI_NUMERICHOST;
    if (name.find('\0') != std::string::npos || getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
        if (found != nullptr) freeaddrinfo(found);
        result.error = EAI_NONAME;
        return result;
    }

    hints.ai_flags = 0;
    found = nullptr;
    int lookup = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (lookup != 0 || found == nullptr) {
        result.error = lookup != 0 ? lookup : EAI_NONAME;
        return result;
    }
    result.address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return result;
}

// A port number as given, never wrapped onto another port when out of range.
PortResolution PortNumbered(std::int32_t number)
{
    PortResolution result;
    if (number < 0 || number > 65535)
        result.error = ERANGE;
    else
        result.port = htons(static_cast<std::uint16_t>(number));
    return result;
}

}  // namespace

HostResolution ResolveHost(const std::string& host)
{
    HostResolution result;
    if (host.empty()) {
        result.address.s_addr = htonl(INADDR_ANY);
        return result;
    }
    if (std::optional<in_addr> dotted = StrictDottedAddress(host)) {
        // The broadcast address reaches no one machine: no connection or
        // listener can be made there.
        if (dotted->s_addr == htonl(INADDR_BROADCAST))
            result.error = EAI_NONAME;
        else
            result.address = *dotted;
        return result;
    }
    return LookUpName(host);
}

PortResolution ResolvePort(const std::string& port)
{
    PortResolution result;
    if (port.empty()) return result;

    servent entry{};
    servent* found = nullptr;
    std::array<char, 1024> buffer{};
    if (getservbyname_r(port.c_str(), nullptr, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        result.port = static_cast<in_port_t>(found->s_port);
        return result;
    }

    return PortNumbered(StrToInt(port));
}

PortResolution NumericPort(const std::string& port)
{
    PortResolution result;
    if (port.empty()) return result;
    try {
        return PortNumbered(StrToInt(port));
    } catch (const EConvertError&) {
        result.error = EINVAL;
        return result;
    }
}

std::string AddressText(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string ErrorText(int error)
{
    if (error < 0) return gai_strerror(error);
    return std::system_category().message(error);
}
