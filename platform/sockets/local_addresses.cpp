/*
 * Sorts the addresses from one walk of the interface list into two groups and picks one at the
 * end.
 */
#include "sockets/local_addresses.h"

#include <algorithm>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::vector<std::string> LocalIPv4Addresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::vector<std::string> network;
    std::vector<std::string> loopback;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // ifa_addr may be null, so that test comes before the family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
        auto& into = (entry->ifa_flags & IFF_LOOPBACK) ? loopback : network;
        // An address found on two interfaces is kept once.
        if (std::find(into.begin(), into.end(), text) == into.end()) into.push_back(text);
    }
    // The gathered strings are copies, so they outlive the list.
    freeifaddrs(list);
    return network.empty() ? loopback : network;
}
