// Where a host text sends a message and where a server listens for it, run
// by host_names_test.sh inside a network namespace of its own: its hosts
// file names some hosts whose names start with a digit, and every other name
// goes to a name server the script runs there, which writes down each
// question and answers that no such name exists (HOST_NAMES_QUESTIONS names
// its log). Every address of 127.0.0.0/8 is this namespace's own, so a
// listener on every address sees at which one each message arrived.
#include "sockets/address.h"
#include "sockets/tcp_client.h"
#include "sockets/tcp_server.h"

#include "loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <system_error>

namespace {

// The names the name server was asked for, in order.
std::vector<std::string> Questions()
{
    // Nothing sets the environment once tests run.
    const char* log = std::getenv("HOST_NAMES_QUESTIONS");  // NOLINT(concurrency-mt-unsafe)
    std::vector<std::string> asked;
    if (log == nullptr) return asked;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line != "ready") asked.push_back(line);
    return asked;
}

class HostNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("HOST_NAMES_QUESTIONS") == nullptr)  // NOLINT(concurrency-mt-unsafe): as in Questions()
            GTEST_SKIP() << "runs only inside host_names_test.sh's network namespace";
    }
};

// A listener on every address of the namespace; Arrival tells at which
// address the next connection arrived and what it carried.
class EveryAddress {
public:
    EveryAddress() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof any;
        if (bind(listener_.Get(), reinterpret_cast<sockaddr*>(&any), size) != 0 || listen(listener_.Get(), 8) != 0 ||
            getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&any), &size) != 0)
            ADD_FAILURE() << "cannot listen: " << std::system_category().message(errno);
        port_ = ntohs(any.sin_port);
    }

    int Port() const { return port_; }

    struct Arrived {
        std::string address;
        std::string bytes;
    };
    Arrived Arrival()
    {
        FileDescriptor connection(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.IsOpen()) return {};
        sockaddr_in local{};
        socklen_t size = sizeof local;
        getsockname(connection.Get(), reinterpret_cast<sockaddr*>(&local), &size);
        Arrived arrived{AddressText(local.sin_addr), {}};
        char buffer[256];
        for (ssize_t got = 0; (got = recv(connection.Get(), buffer, sizeof buffer, 0)) > 0;)
            arrived.bytes.append(buffer, static_cast<std::size_t>(got));
        return arrived;
    }

private:
    FileDescriptor listener_;
    int port_ = 0;
};

struct ToCase {
    const char* text;
    const char* destination;  // nullptr: not sent, the name is not found
    bool name;                // taken as a host name (IsHostName), not converted on the spot
    bool asked;               // the name server was asked for the text
};

// hosts: 127.0.0.1 localhost, 127.0.0.3 3com-printer, 127.0.0.4 1e100.net,
// 127.0.0.5 007-agent, and 127.0.0.6 for 192.168.001.020, 2130706433 and
// 127.1: the system's resolver reads these three as addresses (inet_aton's
// forms) and never looks them up in any hosts file or name server, so they
// are names not found.
const ToCase ToCases[] = {
    {"127.0.0.1", "127.0.0.1", false, false},
    {"127.0.0.2", "127.0.0.2", false, false},
    {"127.255.0.9", "127.255.0.9", false, false},
    // Zero-padded: inet_addr reads them in octal (192.168.1.16, 8.0.0.1, 127.0.0.1).
    {"192.168.001.020", nullptr, true, false},
    {"010.000.000.001", nullptr, true, false},
    {"127.000.000.001", nullptr, true, false},
    // One number, short forms and hexadecimal: inet_addr's 127.0.0.1 each.
    {"2130706433", nullptr, true, false},
    {"127.1", nullptr, true, false},
    {"0x7f.0.0.1", nullptr, true, false},
    // Trailing text: inet_addr stops at the blank and takes 127.0.0.1. As a
    // name it is looked up and not found (the resolver puts no question with
    // a blank to the name server).
    {"127.0.0.1 anything", nullptr, true, false},
    {"127.0.0.1.", nullptr, true, true},
    // No address in any form, so names; the resolver finds no name made of
    // digits and dots alone (a host name's last label is never all digits).
    {"300.1.1.1", nullptr, true, false},
    {"1.2.3.4.5", nullptr, true, false},
    // Names, whatever their first character.
    {"3com-printer", "127.0.0.3", true, false},
    {"1e100.net", "127.0.0.4", true, false},
    {"007-agent", "127.0.0.5", true, false},
    {"localhost", "127.0.0.1", true, false},
    {"harbor.invalid", nullptr, true, true},
    // The broadcast address names no single machine.
    {"255.255.255.255", nullptr, false, false},
};

// courier's press: the message goes to the text in To:, on port Port.
TEST_F(HostNames, EachToTextReachesTheMachineItNames)
{
    EveryAddress listener;
    for (const ToCase& row : ToCases) {
        SCOPED_TRACE(row.text);
        std::size_t asked = Questions().size();
        TTcpClient client;
        client.SetBlockMode(bmNonBlocking);
        int count = -1, error = -1;
        client.OnSendResult = [&](TObject*, int sent, int why) { count = sent, error = why; };
        client.SetRemoteHost(row.text);
        client.SetRemotePort(std::to_string(listener.Port()));
        client.Connect();
        std::string message = std::string("to ") + row.text;
        client.SendBuf(message.data(), static_cast<int>(message.size()));
        ASSERT_TRUE(WaitUntil([&] { return count >= 0; }));
        std::string went = count > 0 ? "sent" : "not sent: " + ErrorText(error);
        if (count > 0) {
            client.Close();
            EveryAddress::Arrived arrived = listener.Arrival();
            EXPECT_EQ(arrived.bytes, message);
            went = arrived.address;
        }
        std::vector<std::string> questions = Questions();
        std::string asName = row.text;
        if (!asName.empty() && asName.back() == '.') asName.pop_back();  // a name server sees no final dot
        bool wasAsked = std::find(questions.begin() + static_cast<std::ptrdiff_t>(asked), questions.end(), asName) !=
                        questions.end();
        std::printf("%-20s -> %-40s name server asked: %s\n", row.text, went.c_str(), wasAsked ? "yes" : "no");
        if (row.destination != nullptr) {
            EXPECT_EQ(went, row.destination);
        } else {
            EXPECT_EQ(count, 0);
            EXPECT_EQ(error, EAI_NONAME) << ErrorText(error);
        }
        EXPECT_EQ(wasAsked, row.asked);
        EXPECT_EQ(IsHostName(row.text), row.name);
    }
}

// harbor's LocalHost: the server listens at the address the text names.
TEST_F(HostNames, TheServerListensWhereItsHostTextSays)
{
    const ToCase rows[] = {
        {"127.0.0.7", "127.0.0.7", false, false},
        {"3com-printer", "127.0.0.3", true, false},
        {"127.000.000.007", nullptr, true, false},
        {"2130706433", nullptr, true, false},
    };
    for (const ToCase& row : rows) {
        SCOPED_TRACE(row.text);
        TTcpServer server;
        server.SetLocalHost(row.text);
        server.SetLocalPort("0");
        server.SetActive(true);
        if (row.destination == nullptr) {
            EXPECT_FALSE(server.Listening());
            EXPECT_EQ(server.OpenError(), EAI_NONAME) << ErrorText(server.OpenError());
            continue;
        }
        ASSERT_TRUE(server.Listening()) << ErrorText(server.OpenError());
        for (const char* where : {"127.0.0.1", "127.0.0.3", "127.0.0.7"}) {
            FileDescriptor peer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<std::uint16_t>(server.BoundPort()));
            inet_pton(AF_INET, where, &to.sin_addr);
            bool reached = connect(peer.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
            EXPECT_EQ(reached, std::string(where) == row.destination) << where;
        }
        server.SetActive(false);
    }
}

}  // namespace
