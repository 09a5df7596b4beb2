// Peers that connect and stay silent: they keep their workers while nobody
// waits, and give way, the longest silent first, once someone does.
#include "sockets/tcp_client.h"
#include "sockets/tcp_server.h"

#include "loopback.h"
#include "sockets/address.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int SlowDown = 4;
#else
constexpr int SlowDown = 1;
#endif

// Whether the server has ended its side of this connection.
bool ServerEnded(const FileDescriptor& socket)
{
    pollfd state{socket.Get(), POLLRDHUP, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A server on a free loopback port whose handler makes the one receive and
// records messages and given-up connections apart. Every member the handler
// touches is declared before the server, which joins its workers when the
// fixture goes.
class SilentPeers : public ::testing::Test {
protected:
    void Open(std::chrono::milliseconds silentPeerLimit)
    {
        server.SetLocalHost("127.0.0.1");
        server.SetLocalPort("");
        server.SetSilentPeerLimit(silentPeerLimit);
        server.OnAccept = [this](TObject*, TCustomIpClient* client) {
            {
                std::lock_guard lock(mutex);
                ++accepted;
            }
            changed.notify_all();
            char buffer[256];
            int count = client->ReceiveBuf(buffer, sizeof buffer);
            std::lock_guard lock(mutex);
            if (count <= 0 && client->GivenUp())
                ++givenUp;
            else
                messages.emplace_back(buffer, count > 0 ? count : 0);
            ++finished;
            changed.notify_all();
        };
        server.SetActive(true);
        ASSERT_TRUE(server.Listening()) << ErrorText(server.OpenError());
        port = server.BoundPort();
    }

    template <typename Condition>
    bool WaitFor(Condition condition, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, condition);
    }

    // Ten peers that connect one after another and say nothing; returns once
    // every worker holds one of them.
    std::vector<FileDescriptor> HoldEveryWorker()
    {
        std::vector<FileDescriptor> peers;
        for (int i = 0; i < TTcpServer::MaxWorkers; ++i) {
            peers.push_back(ConnectLoopback(port));
            EXPECT_TRUE(WaitFor([&] { return accepted == i + 1; }));
        }
        return peers;
    }

    int port = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int accepted = 0;
    int finished = 0;
    int givenUp = 0;
    std::vector<std::string> messages;
    TTcpServer server;  // last: its handlers use the members above until it is gone
};

TEST_F(SilentPeers, AWaitingMessageTakesTheWorkersOfTheLongestSilentOnly)
{
    Open(300ms);
    std::vector<FileDescriptor> silent = HoldEveryWorker();

    // Three wait: the three oldest silent peers give way, in age order.
    std::vector<FileDescriptor> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(ConnectLoopback(port));
        SendAll(waiting.back(), "waiting " + std::to_string(i));
    }
    // One freed worker may serve all three; the give-ups end all the same.
    ASSERT_TRUE(WaitFor([&] { return messages.size() == 3 && givenUp == 3; }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(WaitForPeerClose(silent[i], 5s)) << "peer " << i;
    for (int i = 3; i < TTcpServer::MaxWorkers; ++i) EXPECT_FALSE(ServerEnded(silent[i])) << "peer " << i;

    std::lock_guard lock(mutex);
    EXPECT_EQ(givenUp, 3);
    EXPECT_EQ(std::multiset<std::string>(messages.begin(), messages.end()),
              (std::multiset<std::string>{"waiting 0", "waiting 1", "waiting 2"}))
        << "a given-up connection is no message";
}

TEST_F(SilentPeers, KeepTheirWorkersWithNoLimitWhileNobodyWaits)
{
    Open(50ms);
    std::vector<FileDescriptor> silent = HoldEveryWorker();
    // Many times the limit passes with nobody waiting: nobody is given up.
    {
        std::unique_lock lock(mutex);
        EXPECT_FALSE(changed.wait_for(lock, 500ms, [&] { return finished > 0; }));
    }
    for (auto& peer : silent) EXPECT_FALSE(ServerEnded(peer));

    // A silent peer that writes at last is served as ever.
    SendAll(silent[4], "at last");
    ASSERT_TRUE(WaitFor([&] { return messages.size() == 1; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(messages[0], "at last");
}

// While all ten workers serve and a connection waits, the dispatch thread
// sleeps until the silent peers reach the limit. Workers that free up and
// take the queue over must still wake it when a later connection needs a
// leader, or that connection waits for the limit beside an idle worker.
TEST_F(SilentPeers, AConnectionAfterTheQueueHasBeenTakenOverIsServedWithoutWaitingForTheLimit)
{
    // Far beyond the test's patience: a message held up until the limit
    // would fail the test, one taken up at once passes it.
    Open(std::chrono::hours(1));
    std::vector<FileDescriptor> silent = HoldEveryWorker();
    FileDescriptor eleventh = ConnectLoopback(port);  // waits behind the ten

    // Three of the ten write: the first freed worker takes the eleventh.
    for (int i = 1; i <= 3; ++i) {
        SendAll(silent[i], "m" + std::to_string(i + 1));
        ASSERT_TRUE(WaitFor([&] { return messages.size() == static_cast<std::size_t>(i); }, Patience));
    }
    ASSERT_TRUE(WaitFor([&] { return accepted == TTcpServer::MaxWorkers + 1; }, Patience));
    FileDescriptor twelfth = ConnectLoopback(port);
    ASSERT_TRUE(WaitFor([&] { return accepted == TTcpServer::MaxWorkers + 2; }, Patience));

    // Nine held now, one place free: the next message is served at once.
    FileDescriptor last = ConnectLoopback(port);
    auto sent = std::chrono::steady_clock::now();
    SendAll(last, "m13");
    ASSERT_TRUE(WaitFor([&] { return messages.size() == 4; }, Patience)) << "the message waited beside an idle worker";
    std::printf("m13 handled %.2f ms after it was sent\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    std::lock_guard lock(mutex);
    EXPECT_EQ(messages.back(), "m13");
    EXPECT_EQ(givenUp, 0);
}

TEST_F(SilentPeers, TheWaitingOneWaitsUntilTheSilentReachTheLimit)
{
    const auto limit = 2s;
    Open(limit);
    auto heldSince = std::chrono::steady_clock::now();
    std::vector<FileDescriptor> silent = HoldEveryWorker();
    FileDescriptor waiting = ConnectLoopback(port);
    SendAll(waiting, "patient");
    {
        // Younger than the limit, the silent keep every worker.
        std::unique_lock lock(mutex);
        changed.wait_until(lock, heldSince + limit / 2, [&] { return accepted > TTcpServer::MaxWorkers; });
        EXPECT_EQ(accepted, TTcpServer::MaxWorkers);
    }
    ASSERT_TRUE(WaitFor([&] { return messages.size() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - heldSince, limit);
    std::lock_guard lock(mutex);
    EXPECT_EQ(messages[0], "patient");
    EXPECT_EQ(givenUp, 1);
}

TEST_F(SilentPeers, BytesWrittenAsTheServerEndsTheConnectionAreTheMessage)
{
    Open(100ms);
    std::vector<FileDescriptor> silent = HoldEveryWorker();
    FileDescriptor waiting = ConnectLoopback(port);
    SendAll(waiting, "waiting");
    // The oldest peer writes the moment it learns of the end: those bytes
    // crossed the end on the wire and are read all the same.
    ASSERT_TRUE(WaitUntil([&] { return ServerEnded(silent[0]); }, 10s));
    SendAll(silent[0], "just in time");
    ASSERT_TRUE(WaitFor([&] { return messages.size() == 2; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()),
              (std::set<std::string>{"waiting", "just in time"}));
    EXPECT_EQ(givenUp, 0);
}

// With the limit the server ships with: after that much silence, a waiting
// message is shown within about a second of its arrival.
TEST_F(SilentPeers, AfterTenSilentSecondsTheEleventhIsServedPromptly)
{
    Open(TTcpServer::DefaultSilentPeerLimit);
    auto heldSince = std::chrono::steady_clock::now();
    std::vector<FileDescriptor> silent = HoldEveryWorker();
    std::this_thread::sleep_until(heldSince + TTcpServer::DefaultSilentPeerLimit);  // the silence itself

    auto arrived = std::chrono::steady_clock::now();
    FileDescriptor eleventh = ConnectLoopback(port);
    SendAll(eleventh, "eleventh");
    ASSERT_TRUE(WaitFor([&] { return messages.size() == 1; }, 1s * SlowDown));
    auto took = std::chrono::steady_clock::now() - arrived;
    std::lock_guard lock(mutex);
    EXPECT_EQ(messages[0], "eleventh");
    EXPECT_EQ(givenUp, 1);
    RecordProperty("milliseconds_to_message",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// Senders that press at random moments around the give-ups, many rounds over:
// every message a client reports sent reaches the handler.
TEST_F(SilentPeers, NoMessageReportedSentIsLostToAGiveUp)
{
    const auto limit = 40ms;
    Open(limit);
    constexpr int Rounds = 25;
    constexpr int Clients = TTcpServer::MaxWorkers;
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> pressAfterMs(0, static_cast<int>((limit + 2 * TTcpServer::GiveUpGrace).count()));
    std::set<std::string> reportedSent;
    int results = 0;

    for (int round = 0; round < Rounds; ++round) {
        int acceptedBefore = 0;
        {
            std::lock_guard lock(mutex);
            acceptedBefore = accepted;
        }
        std::vector<std::unique_ptr<TTcpClient>> clients;
        for (int i = 0; i < Clients; ++i) {
            auto& client = clients.emplace_back(std::make_unique<TTcpClient>());
            client->SetRemoteHost("127.0.0.1");
            client->SetRemotePort(std::to_string(port));
            client->Connect();  // the start-up connection, silent until the press
        }
        // At least: a connection of the round before that was still in the
        // listen queue as that round ended may be accepted now too.
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::lock_guard lock(mutex);
                return accepted - acceptedBefore >= Clients;
            },
            10s))
            << "round " << round << ": " << accepted - acceptedBefore;

        // Someone waits: the silent start-up connections start to give way...
        FileDescriptor waiting = ConnectLoopback(port);
        SendAll(waiting, "waiting " + std::to_string(round));
        // ...while each client presses at a random moment around that.
        int expectedResults = results + Clients;
        QObject context;
        for (int i = 0; i < Clients; ++i) {
            std::string message = "round " + std::to_string(round) + " client " + std::to_string(i);
            TTcpClient* client = clients[i].get();
            client->OnSendResult = [&, message](TObject*, int count, int error) {
                ++results;
                if (error == 0 && count == static_cast<int>(message.size())) reportedSent.insert(message);
            };
            QTimer::singleShot(pressAfterMs(random), &context, [client, message] {
                client->Connect();
                client->SendBuf(message.data(), static_cast<int>(message.size()));
            });
        }
        ASSERT_TRUE(WaitUntil([&] { return results == expectedResults; }, 20s)) << "round " << round;
        clients.clear();  // courier's window closing: unsent start-up connections end empty
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::lock_guard lock(mutex);
                return finished == accepted &&
                       std::count(messages.begin(), messages.end(), "waiting " + std::to_string(round)) == 1;
            },
            20s))
            << "round " << round;
    }

    // Messages on fresh connections may still wait for a worker: give them time.
    std::vector<std::string> lost;
    WaitUntil(
        [&] {
            std::lock_guard lock(mutex);
            std::set<std::string> handled(messages.begin(), messages.end());
            lost.clear();
            std::set_difference(reportedSent.begin(), reportedSent.end(), handled.begin(), handled.end(),
                                std::back_inserter(lost));
            return lost.empty();
        },
        20s);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << reportedSent.size()
                              << " reported sent were lost, first: " << (lost.empty() ? "" : lost.front());
    EXPECT_GT(givenUp, 0) << "the rounds must have raced presses against give-ups";
    RecordProperty("reported_sent", static_cast<int>(reportedSent.size()));
    RecordProperty("given_up", givenUp);
}

}  // namespace
