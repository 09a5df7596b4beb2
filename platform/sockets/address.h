#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>

// Turning the host and port texts that socket components keep into an IPv4
// address and a port number, by the same rules for servers and clients.

struct HostResolution {
    in_addr address{};
    int error = 0;  // when the text names no address: a (negative) EAI_* code
};

// Empty text: any local address. A dotted address in its strict form (four
// decimal numbers 0..255 without leading zeros, nothing before or after):
// that address (255.255.255.255, the broadcast address, names no single
// machine and is refused). Any other text: a host name, whose first IPv4
// address is used, whatever its first character ("3com-printer",
// "1e100.net"). A text that the system's resolver would read as an address
// in one of its other forms ("192.168.001.020" in octal, "2130706433" as one
// number) names no host, so it is refused as a name that is not found rather
// than turned into a machine nobody typed.
HostResolution ResolveHost(const std::string& host);

// Whether ResolveHost would look the text up as a host name, which may wait
// on a name server: every text but the empty one and strict dotted addresses,
// which are converted on the spot.
bool IsHostName(const std::string& host);

// The address a text gives when it is a dotted address in the strict form.
std::optional<in_addr> StrictDottedAddress(const std::string& host);

struct PortResolution {
    in_port_t port = 0;  // network byte order
    int error = 0;       // ERANGE for a number outside 0..65535
};

// Empty text: port 0, so the system picks one. A name in the services
// database (any protocol): its port. Anything else goes through StrToInt,
// which raises EConvertError for a text that is not a number.
PortResolution ResolvePort(const std::string& port);

// A port given as a number only, as a client's destination is: no services
// database is asked. Empty text: port 0; a text StrToInt does not read:
// EINVAL; a number outside 0..65535: ERANGE.
PortResolution NumericPort(const std::string& port);

// The peer or local address of a connected socket as texts.
std::string AddressText(const in_addr& address);

// The system's description of an error code, for status texts: an errno
// value, or a negative EAI_* code from a host lookup.
std::string ErrorText(int error);
