// The shared loopback peers tell what the tests and the benchmarks decide
// on: whether a server has ended a connection, how many connections wait in
// a listen queue, and whether a connection was made.
#include "loopback_peers.h"

#include "loopback.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

enum class ServerDoes { Nothing, Closes, Resets, WritesAndStays };

struct EndCase {
    const char* name;
    ServerDoes server;
    bool ended;
};

class EndedByServer : public ::testing::TestWithParam<EndCase> {};

// A byte from the server is not its end: only a close, a reset or a failure is.
TEST_P(EndedByServer, TellsTheServersEndFromEverythingElse)
{
    const EndCase& kind = GetParam();
    loopback::Listener listener = loopback::Listen(4);
    ASSERT_TRUE(listener.socket.IsOpen());
    FileDescriptor client = loopback::Connect(listener.port);
    ASSERT_TRUE(client.IsOpen());
    FileDescriptor server(::accept4(listener.socket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server.IsOpen());
    switch (kind.server) {
    case ServerDoes::Nothing:
        break;
    case ServerDoes::Closes:
        server.Reset();
        break;
    case ServerDoes::Resets:
        ResetConnection(server);
        break;
    case ServerDoes::WritesAndStays:
        SendAll(server, "x");
        break;
    }
    if (kind.ended) {
        EXPECT_TRUE(WaitUntil([&] { return loopback::EndedByServer(client); }));
    } else {
        // Whatever the server did has arrived before the answer is looked at.
        if (kind.server == ServerDoes::WritesAndStays) {
            pollfd readable{client.Get(), POLLIN, 0};
            ASSERT_EQ(::poll(&readable, 1, 10000), 1);
        }
        EXPECT_FALSE(loopback::EndedByServer(client));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EndedByServer,
                         ::testing::Values(EndCase{"Nothing", ServerDoes::Nothing, false},
                                           EndCase{"Closes", ServerDoes::Closes, true},
                                           EndCase{"Resets", ServerDoes::Resets, true},
                                           EndCase{"WritesAndStays", ServerDoes::WritesAndStays, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ListenQueueLength, CountsTheConnectionsNobodyHasAcceptedAndIsMinusOneWithoutAListener)
{
    loopback::Listener listener = loopback::Listen(8);
    ASSERT_TRUE(listener.socket.IsOpen());
    EXPECT_EQ(loopback::ListenQueueLength(listener.port), 0);
    std::vector<FileDescriptor> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(loopback::Connect(listener.port));
    EXPECT_TRUE(WaitUntil([&] { return loopback::ListenQueueLength(listener.port) == 3; }))
        << loopback::ListenQueueLength(listener.port);
    FileDescriptor accepted(::accept4(listener.socket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.IsOpen());
    EXPECT_EQ(loopback::ListenQueueLength(listener.port), 2);
    listener.socket.Reset();
    EXPECT_EQ(loopback::ListenQueueLength(listener.port), -1);
}

TEST(WaitConnected, ReportsARefusedConnectionAndItsError)
{
    int port = 0;
    {
        loopback::Listener gone = loopback::Listen(1);
        ASSERT_TRUE(gone.socket.IsOpen());
        port = gone.port;
    }
    // Refused at once by connect, or once the handshake is answered.
    FileDescriptor refused = loopback::StartConnect(port);
    int error = errno;
    if (refused.IsOpen()) {
        EXPECT_FALSE(loopback::WaitConnected({&refused}, loopback::Clock::now() + 10s));
        error = errno;
    }
    EXPECT_EQ(error, ECONNREFUSED);

    loopback::Listener listener = loopback::Listen(1);
    ASSERT_TRUE(listener.socket.IsOpen());
    FileDescriptor accepted = loopback::StartConnect(listener.port);
    ASSERT_TRUE(accepted.IsOpen());
    EXPECT_TRUE(loopback::WaitConnected({&accepted}, loopback::Clock::now() + 10s));
}

}  // namespace
