/*
 * Drives TTcpServer over real loopback sockets and checks how many connections it serves at once,
 * what a handler reads, when connections close, and how failed opens are reported. In the fixture
 * tests, Open starts the server and client sockets connect to its port. Handlers on the server's
 * threads then add to shared records, and the test thread sleeps on a condition variable until the
 * records show the awaited state. A test that needs its own OnAccept or OnError sets it before
 * opening. The TcpServer tests at the end build their own servers, because they need two of them,
 * a failing address or port, or a throwing handler.
 */
#include "tcp_server.h"

#include "address.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <vector>

namespace {

struct Received {
    // What ReceiveBuf returned. It is kept apart from bytes because a result of zero or less is
    // stored with an empty string.
    int count;
    std::string bytes;
    std::string host;
    std::string port;
};

// A server on a free loopback port whose handler makes the one receive and
// records what it got; tests wait on the records with a bound.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.SetLocalHost("127.0.0.1");
        server.SetLocalPort("");
        server.OnAccept = [this](TObject* sender, TCustomIpClient* client) {
            EXPECT_EQ(sender, &server);
            {
                std::lock_guard lock(mutex);
                ++accepted;
            }
            changed.notify_all();
            char buffer[256];
            // The receive waits for data or for the peer's end, so it runs without the mutex.
            // Holding the lock here would let one silent peer stop the other handlers and the
            // waiting test.
            int count = client->ReceiveBuf(buffer, sizeof buffer);
            std::lock_guard lock(mutex);
            received.push_back({count, std::string(buffer, count > 0 ? count : 0), client->RemoteHost(),
                                client->RemotePort()});
            changed.notify_all();
        };
    }

    void Open()
    {
        server.SetActive(true);
        ASSERT_TRUE(server.Listening()) << ErrorText(server.OpenError());
        port = server.BoundPort();
    }

    // The condition runs with the mutex held, so it may read accepted and received directly but
    // must not lock the mutex itself. The result is false if the condition still fails after 5
    // seconds.
    template <typename Condition>
    bool WaitFor(Condition condition)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, condition);
    }

    bool WaitForReceived(std::size_t n)
    {
        return WaitFor([&] { return received.size() >= n; });
    }

    // Set by Open and kept after the server closes, so a test can still try the old port.
    int port = 0;
    std::mutex mutex;
    std::condition_variable changed;
    // Counts handlers entered, before their receive. A connection still in the listen queue is not
    // included.
    int accepted = 0;
    std::vector<Received> received;
    TTcpServer server;  // last: its handlers use the members above until it is gone
};

struct MessageCase {
    // The expected result of the one receive, which is also the length of the prefix of sent that
    // must arrive.
    const char* name;
    std::string sent;
    int count;
};

class OneReceive : public ServerFixture, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(OneReceive, ReadsAtMost256BytesOnceAndClosesTheConnection)
{
    Open();
    FileDescriptor client = ConnectLoopback(port);
    // Ending the sending side afterwards gives the empty case an end of stream, so its receive
    // returns 0 instead of waiting. The client can still read, which the check for the server's
    // close needs.
    SendAll(client, GetParam().sent);
    ::shutdown(client.Get(), SHUT_WR);
    ASSERT_TRUE(WaitForReceived(1));
    EXPECT_EQ(received[0].count, GetParam().count);
    EXPECT_EQ(received[0].bytes, GetParam().sent.substr(0, GetParam().count));
    EXPECT_TRUE(WaitForPeerClose(client, 5s)) << "the server must close the connection after one receive";
}

// The explicit length 5 keeps the bytes after the zero, where a plain literal would stop at "ab".
// Of the 300 bytes in the last case, 256 are expected and 44 stay unread.
INSTANTIATE_TEST_SUITE_P(Table, OneReceive, ::testing::Values(
    MessageCase{"Empty", "", 0}, MessageCase{"OneByte", "a", 1},
    MessageCase{"ZeroThirdByte", std::string("ab\0cd", 5), 5},
    MessageCase{"Exactly256", std::string(256, 'x'), 256}, MessageCase{"Over256", std::string(300, 'y'), 256}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerFixture, GivesThePeersAddressAndOwnPort)
{
    Open();
    FileDescriptor client = ConnectLoopback(port);
    SendAll(client, "hello");
    ASSERT_TRUE(WaitForReceived(1));
    EXPECT_EQ(received[0].host, "127.0.0.1");
    // The peer's port as the server sees it is the client's own local port, not the port the
    // client connected to.
    EXPECT_EQ(received[0].port, std::to_string(LocalPort(client)));
    EXPECT_NE(received[0].port, std::to_string(port));
}

TEST_F(ServerFixture, AMessageInTwoPartsIsReadOnlyAsFarAsTheFirstReceive)
{
    Open();
    FileDescriptor client = ConnectLoopback(port);
    SendAll(client, "first");
    // Waiting for the record before sending again keeps TCP from joining both parts into one
    // receive.
    ASSERT_TRUE(WaitForReceived(1));
    SendAll(client, "second");  // after the one receive: never read
    EXPECT_TRUE(WaitForPeerClose(client, 5s));
    EXPECT_EQ(received[0].bytes, "first");
}

TEST_F(ServerFixture, ServesTenSilentPeersAtOnceAndQueuesTheEleventh)
{
    Open();
    std::vector<FileDescriptor> clients;
    for (int i = 0; i < 11; ++i) clients.push_back(ConnectLoopback(port));
    ASSERT_TRUE(WaitFor([&] { return accepted == 10; }));
    // The eleventh stays in the listen queue while all ten workers wait.
    {
        std::unique_lock lock(mutex);
        // Running out of time is the good outcome here, so the result is ignored. The wait ends
        // early only if an eleventh handler starts, and the check after it still holds the lock.
        changed.wait_for(lock, 200ms, [&] { return accepted > 10; });
        EXPECT_EQ(accepted, 10);
    }
    clients[3].Reset();  // one peer ends: its worker takes the eleventh
    ASSERT_TRUE(WaitFor([&] { return accepted == 11; }));
    SendAll(clients[10], "late");
    // The closed peer leaves a record of its own, so the text is searched for instead of expected
    // at a fixed index.
    ASSERT_TRUE(WaitFor([&] {
        for (auto& r : received) {
            if (r.bytes == "late") return true;
        }
        return false;
    }));
}

TEST_F(ServerFixture, ServesManyConnectionsWithTenWorkersAtMost)
{
    std::atomic<int> running{0};
    std::atomic<int> mostRunning{0};
    // A copy of the fixture's handler, taken before it is replaced, so the new one can count
    // around it and still record.
    auto record = server.OnAccept;
    server.OnAccept = [&, record](TObject* sender, TCustomIpClient* client) {
        int now = ++running;
        int seen = mostRunning.load();
        // Raises the maximum without a lock. A failed exchange reloads seen: with now 4 and seen
        // 3, if another thread has stored 5, seen becomes 5 and the loop ends without lowering it.
        while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {}
        record(sender, client);
        --running;
    };
    Open();
    // Batches no larger than the listen queue, so no handshake waits for a
    // SYN retry; within a batch, the connections are served concurrently.
    constexpr int Connections = 200;
    constexpr int Batch = TTcpServer::Backlog;
    std::vector<FileDescriptor> clients;
    for (int i = 0; i < Connections; ++i) {
        clients.push_back(ConnectLoopback(port));
        SendAll(clients.back(), "m" + std::to_string(i));
        // The count is the total so far, so a new batch starts only when every earlier connection
        // has been received.
        if ((i + 1) % Batch == 0) {
            ASSERT_TRUE(WaitForReceived(i + 1));
        }
    }
    ASSERT_TRUE(WaitForReceived(Connections));
    EXPECT_LE(mostRunning.load(), TTcpServer::MaxWorkers);
    // The texts m0 to m199 all differ, so a message recorded twice in place of another would make
    // the set smaller than 200.
    std::set<std::string> messages;
    for (auto& r : received) messages.insert(r.bytes);
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(Connections));
}

TEST_F(ServerFixture, CloseRefusesNewConnectionsAtOnce)
{
    Open();
    server.Close();
    EXPECT_FALSE(server.Active());
    EXPECT_FALSE(server.Listening());
    EXPECT_EQ(ConnectError(port), ECONNREFUSED);
    server.Close();  // closing again changes nothing
    EXPECT_FALSE(server.Active());
}

TEST_F(ServerFixture, ASecondOpenOnAListeningServerChangesNothing)
{
    std::vector<int> errors;
    // Set before the first open, so the list would also show an error from that one. Exactly one
    // EINVAL means that only the second open reported.
    server.OnError = [&](int error) { errors.push_back(error); };
    Open();
    server.Open();
    EXPECT_TRUE(server.Listening());
    EXPECT_EQ(server.BoundPort(), port);
    EXPECT_EQ(errors, std::vector<int>{EINVAL});  // the bind of a bound socket
    FileDescriptor client = ConnectLoopback(port);
    SendAll(client, "still here");
    ASSERT_TRUE(WaitForReceived(1));
}

TEST_F(ServerFixture, DestroyingTheServerWakesHandlersWaitingOnSilentPeers)
{
    Open();
    std::vector<FileDescriptor> clients;
    for (int i = 0; i < 12; ++i) clients.push_back(ConnectLoopback(port));
    ASSERT_TRUE(WaitFor([&] { return accepted == 10; }));
    // The destructor runs on another thread so that the test can put a limit on it. Ten handlers
    // are waiting in their receive at this point and two more connections are queued.
    auto destroyed = std::async(std::launch::async, [&] { server.~TTcpServer(); });
    EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
    new (&server) TTcpServer();  // the fixture destroys it once more
}

TEST(TcpServer, ASecondServerOnTheSamePortDoesNotListenAndSaysWhy)
{
    TTcpServer first;
    first.SetLocalHost("127.0.0.1");
    first.SetLocalPort("");
    first.SetActive(true);
    ASSERT_TRUE(first.Listening());

    TTcpServer second;
    int reported = 0;
    second.OnError = [&](int error) { reported = error; };
    second.SetLocalHost("127.0.0.1");
    second.SetLocalPort(std::to_string(first.BoundPort()));
    second.SetActive(true);
    // Active tells that the server was switched on, Listening that the open worked. A failed bind
    // leaves the first true and the second false.
    EXPECT_TRUE(second.Active());
    EXPECT_FALSE(second.Listening());
    EXPECT_EQ(second.OpenError(), EADDRINUSE);
    EXPECT_EQ(reported, EADDRINUSE);
}

TEST(TcpServer, RestartsOnTheSamePortRightAfterServingConnections)
{
    int port;
    {
        TTcpServer first;
        std::atomic<int> served{0};
        first.OnAccept = [&](TObject*, TCustomIpClient* client) {
            char buffer[256];
            client->ReceiveBuf(buffer, sizeof buffer);
            ++served;
        };
        first.SetLocalHost("127.0.0.1");
        first.SetLocalPort("");
        first.SetActive(true);
        ASSERT_TRUE(first.Listening());
        port = first.BoundPort();
        for (int i = 0; i < 3; ++i) {
            FileDescriptor client = ConnectLoopback(port);
            SendAll(client, "x");
            // The server closes first, so its side of each connection waits in TIME_WAIT.
            ASSERT_TRUE(WaitForPeerClose(client, 5s));
        }
        // served is declared after first and so is destroyed before it. Once the count is 3, no
        // handler will touch it again.
        ASSERT_TRUE(WaitUntil([&] { return served == 3; }));
    }
    TTcpServer second;
    second.SetLocalHost("127.0.0.1");
    second.SetLocalPort(std::to_string(port));
    // With old connections in TIME_WAIT, a bind without SO_REUSEADDR can fail with EADDRINUSE, so
    // listening here shows that the restart need not wait for them to expire.
    second.SetActive(true);
    EXPECT_TRUE(second.Listening()) << ErrorText(second.OpenError());
}

TEST(TcpServer, AnAddressNotOnThisMachineLeavesItActiveButNotListening)
{
    TTcpServer server;
    server.SetLocalHost("192.0.2.1");  // TEST-NET-1: never a local address
    server.SetLocalPort("");
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
    EXPECT_FALSE(server.Listening());
    EXPECT_EQ(server.OpenError(), EADDRNOTAVAIL);
    // Switching off must also work when there was never a listening socket.
    server.SetActive(false);
    EXPECT_FALSE(server.Active());
}

TEST(TcpServer, APortTextThatIsNoNumberRaisesEConvertError)
{
    TTcpServer server;
    server.SetLocalHost("127.0.0.1");
    server.SetLocalPort("abc");
    try {
        server.SetActive(true);
        // Reached only if SetActive returns normally, so a silently accepted port text fails the
        // test.
        FAIL() << "no exception";
    } catch (const EConvertError& error) {
        EXPECT_EQ(error.Message, "'abc' is not a valid integer value");
    }
    EXPECT_FALSE(server.Listening());
}

TEST(TcpServer, AHandlerThatThrowsCostsItsWorkerButNotTheServer)
{
    TTcpServer server;
    std::atomic<int> calls{0};
    server.OnAccept = [&](TObject*, TCustomIpClient*) {
        ++calls;
        throw std::runtime_error("handler failed");
    };
    server.SetLocalHost("127.0.0.1");
    server.SetLocalPort("");
    server.SetActive(true);
    ASSERT_TRUE(server.Listening());
    // 25 connections are more than twice the ten workers. If each throw used up a worker for good,
    // the eleventh connection would stay open and its wait would time out.
    for (int i = 0; i < 25; ++i) {
        FileDescriptor client = ConnectLoopback(server.BoundPort());
        EXPECT_TRUE(WaitForPeerClose(client, 5s)) << "connection " << i << " was not closed";
    }
    EXPECT_EQ(calls.load(), 25);
}

}  // namespace
