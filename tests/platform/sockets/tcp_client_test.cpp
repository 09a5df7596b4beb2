#include "sockets/tcp_client.h"

#include "loopback.h"
#include "silent_peer.h"
#include "test_receiver.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <vector>
#include <system_error>

namespace {

class TcpClientStates : public ::testing::Test {
protected:
    void SetUp() override
    {
        client.SetRemoteHost("127.0.0.1");
        client.SetRemotePort(std::to_string(receiver.Port()));
        client.OnConnect = [this](TObject* sender) {
            EXPECT_EQ(sender, &client);
            // The analyzer follows EXPECT_EQ's branch where sender, and so
            // &client, is null: `this` is never null here.
            ++connectEvents;  // NOLINT(clang-analyzer-core.NullDereference)
        };
        client.OnError = [this](int error) { errors.push_back(error); };
    }

    bool WaitForConnections(std::size_t n)
    {
        return WaitUntil([&] {
            receiver.Pump();
            return receiver.Connections().size() == n;
        });
    }

    TestReceiver receiver;
    TTcpClient client;
    int connectEvents = 0;
    std::vector<int> errors;
};

TEST_F(TcpClientStates, ANonBlockingOpenStartsAConnectionAndLeavesTheFlagClear)
{
    client.SetActive(true);
    EXPECT_TRUE(client.Active());
    EXPECT_FALSE(client.Connected());
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), EINPROGRESS);  // "not at once" goes to the error notification

    ASSERT_TRUE(WaitForConnections(1));
    // Opening again once the connection has completed: on Linux that connect
    // call returns 0, which must not count as succeeding at once.
    client.Open();
    client.Connect();
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(connectEvents, 0);
    receiver.Pump();
    EXPECT_EQ(receiver.Connections().size(), 1u);  // the live, unused connection is kept

    client.SetActive(false);
    EXPECT_FALSE(client.Active());
    EXPECT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return receiver.Connections()[0].ended;
    }));
    client.Close();  // again: nothing to do
    EXPECT_FALSE(client.Active());
}

TEST_F(TcpClientStates, ABlockingConnectSucceedsAtOnceSetsTheFlagAndRaisesOnConnect)
{
    client.SetBlockMode(bmBlocking);
    client.SetActive(true);
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(connectEvents, 1);
    client.Open();  // connected: nothing more
    EXPECT_EQ(connectEvents, 1);
    ASSERT_TRUE(WaitForConnections(1));
    client.Close();
    EXPECT_FALSE(client.Connected());
    EXPECT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return receiver.Connections()[0].ended;
    }));
}

TEST_F(TcpClientStates, ChangingTheDestinationClosesTheSocket)
{
    client.SetActive(true);
    client.SetRemotePort(client.RemotePort());  // unchanged: kept
    EXPECT_TRUE(client.Active());
    client.SetRemoteHost("127.0.0.2");
    EXPECT_FALSE(client.Active());
}

TEST_F(TcpClientStates, ConnectOnAnInactiveClientOpensIt)
{
    client.Connect();
    EXPECT_TRUE(client.Active());
    EXPECT_TRUE(WaitForConnections(1));
}

TEST_F(TcpClientStates, EachSendResultIsToldOnceAndMessagesWaitingOnReplacedConnectionsArrive)
{
    std::vector<std::pair<int, int>> results;
    client.OnSendResult = [&](TObject*, int count, int error) { results.push_back({count, error}); };
    // Three messages without giving the event loop a turn in between: each
    // waits on its own connection and still arrives.
    for (const char* message : {"one", "two!", "three"}) {
        client.Connect();
        client.SendBuf(message, static_cast<int>(std::strlen(message)));
    }
    ASSERT_TRUE(WaitUntil([&] { return results.size() == 3; }));
    std::multiset<std::pair<int, int>> outcomes(results.begin(), results.end());
    EXPECT_EQ(outcomes, (std::multiset<std::pair<int, int>>{{3, 0}, {4, 0}, {5, 0}}));
    ASSERT_TRUE(WaitUntil([&] {
        receiver.Pump();
        std::multiset<std::string> arrived;
        for (auto& connection : receiver.Connections()) arrived.insert(connection.bytes);
        return arrived.count("one") && arrived.count("two!") && arrived.count("three");
    }));
}

// A short limit, so that the tests need not wait 10 s.
constexpr std::chrono::milliseconds ShortLimit = 300ms;

TEST_F(TcpClientStates, AnAttemptThatGetsNoAnswerEndsAfterTheLimitAndTheNextConnectStartsAfresh)
{
    SilentPeer silent;
    client.SetAnswerLimit(ShortLimit);
    client.SetRemotePort(std::to_string(silent.Port()));
    auto opened = std::chrono::steady_clock::now();
    client.SetActive(true);  // as at start-up: no message waits
    ASSERT_TRUE(WaitUntil([&] { return errors.back() == ETIMEDOUT; })) << errors.back();
    EXPECT_GE(std::chrono::steady_clock::now() - opened, ShortLimit);
    EXPECT_TRUE(client.Active());

    // The next message gets an attempt of its own, with the whole limit.
    std::vector<std::pair<int, int>> results;
    client.OnSendResult = [&](TObject*, int count, int error) { results.push_back({count, error}); };
    auto pressed = std::chrono::steady_clock::now();
    client.Connect();
    client.SendBuf("hello", 5);
    ASSERT_TRUE(WaitUntil([&] { return !results.empty(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - pressed, ShortLimit);
    EXPECT_EQ(results, (std::vector<std::pair<int, int>>{{0, ETIMEDOUT}}));
}

TEST_F(TcpClientStates, APeerThatEndedItsSendingSideIsStillWrittenTo)
{
    std::vector<std::pair<int, int>> results;
    client.OnSendResult = [&](TObject*, int count, int error) { results.push_back({count, error}); };
    client.Connect();  // a connection made for this message
    ASSERT_TRUE(WaitForConnections(1));
    ASSERT_EQ(::shutdown(receiver.Connections()[0].socket.Get(), SHUT_WR), 0);
    ASSERT_TRUE(WaitUntil([&] {
        pollfd state{client.Handle(), POLLRDHUP, 0};
        return ::poll(&state, 1, 0) > 0;
    }));  // the peer's end has arrived
    client.SendBuf("hello", 5);
    ASSERT_TRUE(WaitUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, (std::vector<std::pair<int, int>>{{5, 0}}));
    EXPECT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return receiver.Connections()[0].bytes == "hello";
    }));
}

// The kept-idle start-up connection meets a reset at three moments. Each
// message reaches the receiver at most once, and its result says only what
// the acknowledgements prove.
TEST_F(TcpClientStates, AResetOnTheKeptIdleConnectionNeverSendsAMessageTwice)
{
    enum class Reset { BeforeThePress, LostSilentlyWrittenInto, AfterReadingAll };
    struct Row {
        const char* name;
        Reset reset;
        int error;         // of the result
        bool unconfirmed;  // of the result
        std::size_t connections;
        const char* arrived;  // on the last connection
    };
    const Row rows[] = {
        {"reset while idle, before the write: a fresh connection", Reset::BeforeThePress, 0, false, 2, "hello"},
        // A receiver that restarted: the bytes went out, the reset says nothing of them.
        {"lost silently, written into", Reset::LostSilentlyWrittenInto, ECONNRESET, true, 1, ""},
        {"reset after reading all", Reset::AfterReadingAll, 0, false, 1, "hello"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestReceiver peer;
        TTcpClient sender;
        sender.SetRemoteHost("127.0.0.1");
        sender.SetRemotePort(std::to_string(peer.Port()));
        std::vector<TSendDone> results;
        sender.OnSendDone = [&](TObject*, const TSendDone& done) { results.push_back(done); };
        sender.Connect();
        ASSERT_TRUE(WaitUntil([&] {
            peer.Pump();
            return peer.Connections().size() == 1;
        }));
        // The start-up connection is complete and idle.
        ASSERT_TRUE(WaitUntil([&] {
            pollfd state{sender.Handle(), POLLOUT, 0};
            return ::poll(&state, 1, 0) > 0;
        }));
        if (row.reset == Reset::LostSilentlyWrittenInto) {
            if (!DropSilently(peer.Connections()[0].socket)) GTEST_SKIP() << "TCP_REPAIR needs CAP_NET_ADMIN";
            peer.Connections()[0].ended = true;
            sender.Connect();  // nothing told it: kept
        } else if (row.reset == Reset::BeforeThePress) {
            sender.Connect();                               // kept...
            ResetConnection(peer.Connections()[0].socket);  // ...and reset before the bytes go
            ASSERT_TRUE(WaitUntil([&] {
                pollfd state{sender.Handle(), POLLIN, 0};
                return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLERR | POLLHUP));
            }));
        } else {
            sender.Connect();
        }
        sender.SendBuf("hello", 5);
        if (row.reset == Reset::AfterReadingAll) {
            ASSERT_TRUE(WaitUntil([&] {
                peer.Pump();
                return peer.Connections()[0].bytes == "hello";
            }));
            ResetConnection(peer.Connections()[0].socket);
        }
        ASSERT_TRUE(WaitUntil([&] { return !results.empty(); }));
        EXPECT_EQ(results[0].Error, row.error) << std::system_category().message(results[0].Error);
        EXPECT_EQ(results[0].Unconfirmed, row.unconfirmed);
        EXPECT_EQ(results[0].Count, row.error == 0 ? 5 : 0);
        ASSERT_TRUE(WaitUntil([&] {
            peer.Pump();
            return peer.Connections().size() == row.connections && peer.Connections().back().bytes == row.arrived;
        })) << peer.Connections().size();
        // No second copy comes later, on any connection.
        std::string all;
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            peer.Pump();
        }
        for (const auto& connection : peer.Connections()) all += connection.bytes;
        EXPECT_EQ(all, row.arrived);
        EXPECT_EQ(peer.Connections().size(), row.connections);
        EXPECT_EQ(results.size(), 1u);
    }
}

}  // namespace
