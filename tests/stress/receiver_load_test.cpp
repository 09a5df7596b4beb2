// harbor's window under load and abuse, in process on a free port: a flood
// of one-message connections, a thousand silent peers at once, peers that
// reset or write far more than one receive takes, and closing the window
// while every worker is busy. After each, the next ordinary message must
// still be received and shown as it was sent.
#include "receiver_window.h"

#include "components/application.h"
#include "loopback.h"
#include "sockets/address.h"
#include "stress_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <regex>

namespace {

// Connections that may wait for the server at once: within the smallest
// listen queue a server might ask for, so no handshake is ever dropped and
// left to a SYN retry.
constexpr int Pacing = 5;

class ReceiverUnderLoad : public ::testing::Test {
protected:
    void SetUp() override { OpenWindow(); }

    // A new window, started as the application starts it, counting the
    // connections its handler enters and leaves.
    void OpenWindow()
    {
        form = std::make_unique<Receiver::TForm1>();
        auto show = form->TcpServer1->OnAccept;
        form->TcpServer1->OnAccept = [this, show](TObject* sender, TCustomIpClient* client) {
            ++entered;
            show(sender, client);
            ++served;
        };
        form->Loaded();
        Application->Dispatch([this] { form->FormCreate(form.get()); });
        ASSERT_TRUE(form->TcpServer1->Listening()) << form->StatusBar1->SimpleText();
        port = form->TcpServer1->BoundPort();
    }

    // Every connection that reached the server has been served and nothing
    // waits in the listen queue.
    bool WaitQuiet(std::chrono::milliseconds timeout = 20s)
    {
        return WaitUntil([&] { return entered == served && ListenQueueLength(port) == 0; }, timeout);
    }

    // The ordinary message after a fault: sent from a new connection, shown
    // with its port, text, address and count, and the connection closed.
    void ExpectNextMessageShown(const std::string& text)
    {
        ASSERT_TRUE(WaitQuiet()) << "entered " << entered << ", served " << served << ", queued "
                                 << ListenQueueLength(port);
        QCoreApplication::processEvents();
        form->Edit1->SetText("");
        FileDescriptor client = StartConnect(port);
        ASSERT_TRUE(WaitConnected({&client}, Clock::now() + 15s)) << "the server no longer takes connections";
        std::string clientPort = std::to_string(LocalPort(client));
        ASSERT_EQ(SendUpTo(client, text, Clock::now() + 5s), text.size());
        ::shutdown(client.Get(), SHUT_WR);
        ASSERT_TRUE(WaitUntil([&] { return form->Edit1->Text() == clientPort; }, 10s))
            << "the window never showed the message from port " << clientPort << "; it shows port "
            << form->Edit1->Text() << ", status " << form->StatusBar1->SimpleText();
        EXPECT_EQ(form->Edit2->Text(), text);
        EXPECT_EQ(form->Edit3->Text(), "127.0.0.1");
        EXPECT_EQ(form->StatusBar1->SimpleText(), std::to_string(text.size()) + " bytes received!");
        EXPECT_EQ(WaitPeersClosed({&client}, Clock::now() + 5s), 1u) << "the connection was not closed";
    }

    std::atomic<int> entered{0};
    std::atomic<int> served{0};
    int port = 0;
    std::unique_ptr<Receiver::TForm1> form;  // last: its workers count into the members above
};

TEST_F(ReceiverUnderLoad, HundredThousandOneMessageConnections)
{
    // At most a listen queue's worth of connections in flight, so no
    // handshake ever waits for a SYN retry; each sends its message, ends its
    // side, and counts once the server has closed.
    constexpr int Total = 100000;
    constexpr std::size_t InFlight = Pacing;
    const std::regex shownTogether("(m[0-9]+) ([0-9]+) bytes received!");

    struct Peer {
        FileDescriptor socket;
        std::string message;
        bool sent = false;
    };
    std::vector<Peer> peers;
    int started = 0, cleanCloses = 0, otherEnds = 0, incoherent = 0;
    auto lastProgress = Clock::now();
    while ((started < Total || !peers.empty()) && Clock::now() - lastProgress < 10s) {
        while (peers.size() < InFlight && started < Total) {
            Peer peer{StartConnect(port), "m" + std::to_string(started), false};
            ++started;
            peers.push_back(std::move(peer));
        }
        std::vector<pollfd> fds;
        for (auto& peer : peers) fds.push_back({peer.socket.Get(), short(peer.sent ? POLLIN : POLLOUT), 0});
        if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            Peer& peer = peers[i];
            if (fds[i].revents == 0) continue;
            if (!peer.sent) {
                ssize_t n = ::send(peer.socket.Get(), peer.message.data(), peer.message.size(), MSG_NOSIGNAL);
                ASSERT_EQ(n, static_cast<ssize_t>(peer.message.size())) << "connection " << peer.message;
                ::shutdown(peer.socket.Get(), SHUT_WR);
                peer.sent = true;
                continue;
            }
            char byte = 0;
            ssize_t n = ::recv(peer.socket.Get(), &byte, 1, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            (n == 0 ? cleanCloses : otherEnds)++;
            peer.socket.Reset();
            lastProgress = Clock::now();
        }
        std::erase_if(peers, [](const Peer& peer) { return !peer.socket.IsOpen(); });
        if (started % 2000 == 0) {
            // Now and then the UI thread catches up; what it shows is always
            // one message's text together with that message's count.
            QCoreApplication::processEvents();
            std::smatch parts;
            std::string shown = form->Edit2->Text() + " " + form->StatusBar1->SimpleText();
            if (!form->Edit2->Text().empty() &&
                (!std::regex_match(shown, parts, shownTogether) || std::to_string(parts[1].length()) != parts[2].str()))
                ++incoherent;
        }
    }
    ASSERT_EQ(started, Total);
    ASSERT_TRUE(peers.empty()) << peers.size() << " connections made no progress for 10 s";
    EXPECT_EQ(cleanCloses, Total) << otherEnds << " connections ended with an error instead";
    EXPECT_EQ(incoherent, 0);
    ASSERT_TRUE(WaitUntil([&] { return served == Total; }, 10s)) << served;
    ExpectNextMessageShown("after a hundred thousand");
}

TEST_F(ReceiverUnderLoad, ThousandSilentConnectionsAtOnce)
{
    constexpr int Silent = 1000;
    ASSERT_GE(RaiseDescriptorLimit(4096), 2 * Silent + 100) << "cannot raise the descriptor limit";
    std::vector<FileDescriptor> peers;
    for (int i = 0; i < Silent; ++i) peers.push_back(StartConnect(port));
    // Ten of them hold every worker; the rest wait in line or for the queue.
    ASSERT_TRUE(WaitUntil([&] { return entered == TTcpServer::MaxWorkers; }, 10s)) << entered;
    EXPECT_EQ(served, 0);
    peers.clear();
    // Each closed peer is served as an empty connection; those harbor watched
    // are off the listen queue, so wait for every one before the message, or
    // an empty one served after it would be what the window shows.
    ASSERT_TRUE(WaitUntil([&] { return served == Silent; }, 60s)) << served;
    ExpectNextMessageShown("after a thousand silent peers");
    EXPECT_GE(served, TTcpServer::MaxWorkers + 1);
}

struct AbruptCase {
    const char* name;
    std::size_t bytes;  // written before the end
    bool reset;         // the end is a reset, not a FIN
};

class AbruptPeers : public ReceiverUnderLoad, public ::testing::WithParamInterface<AbruptCase> {};

// Each connection is shown on its own before the next starts: its port and
// address, and either the count and text of what the one receive read or
// the reset.
TEST_P(AbruptPeers, AreEachShownTruthfullyAndLeaveTheNextMessageIntact)
{
    constexpr int Rounds = 200;
    const AbruptCase& kind = GetParam();
    const std::string resetText = "Receive failed: " + ErrorText(ECONNRESET);
    for (int round = 0; round < Rounds; ++round) {
        std::string bytes = Pattern(kind.bytes, static_cast<char>('a' + round % 26));
        form->Edit1->SetText("");
        FileDescriptor client = StartConnect(port);
        ASSERT_TRUE(WaitConnected({&client}, Clock::now() + 10s)) << "round " << round;
        std::string clientPort = std::to_string(LocalPort(client));
        std::size_t sent = SendUpTo(client, bytes, Clock::now() + 5s);
        if (kind.reset) {
            ArmReset(client);
            client.Reset();
        } else {
            ::shutdown(client.Get(), SHUT_WR);
            ASSERT_EQ(WaitPeersClosed({&client}, Clock::now() + 10s), 1u) << "round " << round;
        }
        ASSERT_TRUE(WaitUntil([&] { return form->Edit1->Text() == clientPort; }, 10s))
            << "round " << round << ": the connection from port " << clientPort << " was never shown";
        EXPECT_EQ(form->Edit3->Text(), "127.0.0.1");
        std::string status = form->StatusBar1->SimpleText();
        std::string text = form->Edit2->Text();
        std::size_t read = std::min<std::size_t>(bytes.size(), 256);
        if (kind.bytes == 0 && kind.reset) {
            EXPECT_EQ(status, resetText) << "round " << round;
            EXPECT_EQ(text, "");
        } else if (!kind.reset) {
            ASSERT_EQ(sent >= read, true) << "round " << round << ": only " << sent << " bytes went out";
            EXPECT_EQ(status, std::to_string(read) + " bytes received!") << "round " << round;
            EXPECT_EQ(text, bytes.substr(0, read)) << "round " << round;
        } else if (status == resetText) {
            EXPECT_EQ(text, "") << "round " << round;  // a reset may overtake the bytes before them
        } else {
            EXPECT_EQ(status, std::to_string(read) + " bytes received!") << "round " << round;
            EXPECT_EQ(text, bytes.substr(0, read)) << "round " << round;
        }
        if (HasFailure()) break;
    }
    ExpectNextMessageShown(std::string("after ") + kind.name);
}

INSTANTIATE_TEST_SUITE_P(Table, AbruptPeers,
                         ::testing::Values(AbruptCase{"ResetBeforeWriting", 0, true},
                                           AbruptCase{"ResetAfterWriting", 100, true},
                                           AbruptCase{"CloseWithoutWriting", 0, false},
                                           AbruptCase{"Write64KiB", 65536, false},
                                           AbruptCase{"Write64KiBThenReset", 65536, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverUnderLoad, ClosingAndDestroyingTheWindowWhileTenWorkersAreBusyAndMoreWait)
{
    constexpr int Rounds = 100;
    constexpr int Queued = Pacing;
    for (int round = 0; round < Rounds; ++round) {
        int before = entered;
        std::vector<FileDescriptor> peers;
        // One at a time, so no handshake waits for a SYN retry behind a full queue.
        for (int i = 1; i <= TTcpServer::MaxWorkers; ++i) {
            peers.push_back(StartConnect(port));
            ASSERT_TRUE(WaitUntil([&] { return entered == before + i; }, 10s))
                << "round " << round << ": " << entered - before << " workers busy";
        }
        std::vector<FileDescriptor*> waiting;
        for (int i = 0; i < Queued; ++i) waiting.push_back(&peers.emplace_back(StartConnect(port)));
        ASSERT_TRUE(WaitConnected(waiting, Clock::now() + 10s))
            << "round " << round << ": " << ListenQueueLength(port) << " waiting in the listen queue, "
            << entered - before << " workers busy";
        // One busy worker is in the middle of its receive with a message
        // arriving as the window goes.
        SendAll(peers[0], "as it closes");
        {
            Watchdog watchdog(10s, "closing the window with busy workers, round " + std::to_string(round));
            form->show();
            form->close();
            EXPECT_FALSE(form->TcpServer1->Active());
            form.reset();
        }
        std::vector<FileDescriptor*> all;
        for (auto& peer : peers) all.push_back(&peer);
        EXPECT_EQ(WaitPeersClosed(all, Clock::now() + 10s), all.size()) << "round " << round;
        OpenWindow();
        if (HasFailure()) break;
    }
    ExpectNextMessageShown("after closing under load");
}

}  // namespace
