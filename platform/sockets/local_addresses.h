#pragma once

#include <string>
#include <vector>

// This machine's IPv4 addresses, in dotted-decimal form, as they are now:
// those of the network interfaces that are up, loopback left out unless
// the machine has no other. Empty when they cannot be read.
std::vector<std::string> LocalIPv4Addresses();
