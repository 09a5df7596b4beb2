// harbor's window in process, 50 peers over 30 s. Each connects at once and
// writes its message at a random moment of the 30 s, like a courier whose
// user presses Send once; ten never write, like couriers left alone. A peer
// that finds its connection ended by the server before it wrote sends on a
// fresh connection, as courier does. Every message written must reach the
// window's handler exactly once, only connections silent for the limit may
// be given up, no given-up connection reaches the status line, and the UI
// thread keeps up throughout. Afterwards, with ten silent peers held and
// nobody waiting, the server's threads must use no CPU at all.
#include "receiver_window.h"

#include "components/application.h"
#include "loopback.h"
#include "stress_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>
#include <system_error>

namespace {

constexpr int Peers = 50;
constexpr int NeverWrite = 10;
constexpr auto SoakLength = 30s;
// A message written at the end of the soak may wait for peers accepted just
// before it to reach the limit, and each given-up peer makes way for one.
constexpr auto Tail = 60s;
constexpr auto SilentPeerLimit = TTcpServer::DefaultSilentPeerLimit;

// User plus system CPU ticks of each thread of this process but the caller,
// by thread name and id.
std::map<std::string, long> OtherThreadsTicks()
{
    std::map<std::string, long> ticks;
    std::string self = std::to_string(::gettid());
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
    // The stream is this call's own, so no other thread reads it.
    while (dirent* entry = tasks ? ::readdir(tasks.get()) : nullptr) {  // NOLINT(concurrency-mt-unsafe)
        std::string tid = entry->d_name;
        if (tid == "." || tid == ".." || tid == self) continue;
        std::ifstream file("/proc/self/task/" + tid + "/stat");
        std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;  // ended meanwhile
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        ticks[stat.substr(open + 1, close - open - 1) + " " + tid] = utime + stime;
    }
    return ticks;
}

long Sum(const std::map<std::string, long>& ticks)
{
    long sum = 0;
    for (auto& [thread, count] : ticks) sum += count;
    return sum;
}

// One peer of the soak, as its own thread of control sees it.
struct Peer {
    std::string text;           // empty: never writes
    Clock::duration writeAt{};  // from the start of the soak
    FileDescriptor socket;
    int connections = 0;
    int endedBeforeWriting = 0;  // the server gave the connection up first
    int endedTooSoon = 0;        // of those, silent for less than the limit since connecting
    Clock::time_point connectedAt;
    bool written = false;
    bool closedAfterWriting = false;  // the server closed with a FIN after reading
    std::string failure;
    Clock::duration writtenToClosed{};
    Clock::time_point writtenAt;

    bool Writes() const { return !text.empty(); }
    bool Finished() const { return !Writes() || closedAfterWriting || !failure.empty(); }
};

// The peers' own thread: one poll loop over every socket, each step bounded.
void RunPeers(std::vector<Peer>& peers, int port, Clock::time_point start, Clock::time_point deadline,
              const std::stop_token& stop)
{
    for (Peer& peer : peers) {
        peer.socket = loopback::StartConnect(port);
        peer.connectedAt = Clock::now();
        ++peer.connections;
        if (!peer.socket.IsOpen()) peer.failure = "the first connection could not be started";
    }
    for (;;) {
        auto now = Clock::now();
        if (stop.stop_requested() || now >= deadline) return;
        bool allFinished = true;
        auto nextMoment = now + 50ms;
        std::vector<pollfd> fds;
        std::vector<Peer*> polled;
        for (Peer& peer : peers) {
            allFinished = allFinished && peer.Finished();
            if (!peer.socket.IsOpen()) {
                // Given up before it wrote: a writer connects afresh at its moment.
                if (peer.Writes() && !peer.written && peer.failure.empty()) {
                    if (now >= start + peer.writeAt) {
                        peer.socket = loopback::StartConnect(port);
                        peer.connectedAt = Clock::now();
                        ++peer.connections;
                        if (!peer.socket.IsOpen()) peer.failure = "a fresh connection could not be started";
                    } else {
                        nextMoment = std::min(nextMoment, start + peer.writeAt);
                    }
                }
                if (!peer.socket.IsOpen()) continue;
            }
            short events = POLLIN | POLLRDHUP;
            if (peer.Writes() && !peer.written) {
                if (now >= start + peer.writeAt)
                    events |= POLLOUT;
                else
                    nextMoment = std::min(nextMoment, start + peer.writeAt);
            }
            fds.push_back({peer.socket.Get(), events, 0});
            polled.push_back(&peer);
        }
        if (allFinished) return;
        int wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextMoment - now).count());
        if (::poll(fds.data(), fds.size(), std::max(wait, 0)) < 0 && errno != EINTR) return;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Peer& peer = *polled[i];
            if (fds[i].revents == 0) continue;
            if (!peer.written && loopback::EndedByServer(peer.socket)) {
                // Like courier: the next message goes on a fresh connection.
                ++peer.endedBeforeWriting;
                // Silence counts from the connection's arrival.
                if (Clock::now() - peer.connectedAt < SilentPeerLimit - 50ms) ++peer.endedTooSoon;
                peer.socket.Reset();
                continue;
            }
            if (!peer.written && (fds[i].revents & POLLOUT)) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(peer.socket.Get(), SOL_SOCKET, SO_ERROR, &error, &size);
                ssize_t n = error ? -1 : ::send(peer.socket.Get(), peer.text.data(), peer.text.size(), MSG_NOSIGNAL);
                if (n != static_cast<ssize_t>(peer.text.size())) {
                    peer.failure = std::string("send: ") + std::system_category().message(error ? error : errno);
                    peer.socket.Reset();
                    continue;
                }
                peer.written = true;
                peer.writtenAt = Clock::now();
                continue;
            }
            if (peer.written && (fds[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
                char buffer[64];
                ssize_t n = ::recv(peer.socket.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (n == 0) {
                    peer.closedAfterWriting = true;
                    peer.writtenToClosed = Clock::now() - peer.writtenAt;
                } else {
                    peer.failure = n > 0 ? "the server wrote"
                                         : std::string("after writing: ") + std::system_category().message(errno);
                }
                peer.socket.Reset();
            }
        }
    }
}

// What the window's handler was given on one connection.
struct Served {
    std::string text;  // what its one receive read; empty for none
    bool givenUp;
    Clock::duration inHandler;
};

class SilentPeersSoak : public ::testing::Test {
protected:
    void SetUp() override
    {
        form = std::make_unique<Receiver::TForm1>();
        auto show = form->TcpServer1->OnAccept;
        form->TcpServer1->OnAccept = [this, show](TObject* sender, TCustomIpClient* client) {
            auto entered = Clock::now();
            {
                std::lock_guard lock(mutex);
                ++active;
            }
            // The window's handler makes one receive of 256 bytes; a peek of
            // the same size first tells what it reads, without taking it.
            char bytes[256];
            ssize_t peeked = ::recv(client->Handle(), bytes, sizeof bytes, MSG_PEEK);
            show(sender, client);
            std::lock_guard lock(mutex);
            served.push_back({peeked > 0 ? std::string(bytes, static_cast<std::size_t>(peeked)) : std::string(),
                              client->GivenUp(), Clock::now() - entered});
            --active;
        };
        QObject::connect(form->StatusBar1, &QStatusBar::messageChanged,
                         [this](const QString& text) { statuses.push_back(text.toStdString()); });
        form->Loaded();
        Application->Dispatch([this] { form->FormCreate(form.get()); });
        ASSERT_TRUE(form->TcpServer1->Listening()) << form->StatusBar1->SimpleText();
        port = form->TcpServer1->BoundPort();
    }

    int Active()
    {
        std::lock_guard lock(mutex);
        return active;
    }

    std::mutex mutex;
    int active = 0;                     // handlers running now
    std::vector<Served> served;         // by the handlers, as they return
    std::vector<std::string> statuses;  // every text the status line took (UI thread)
    int port = 0;
    std::unique_ptr<Receiver::TForm1> form;  // last: its workers use the members above
};

TEST_F(SilentPeersSoak, FiftyPeersOverThirtySecondsTenNeverWriting)
{
    // The plan: which peers write, what and when.
    std::mt19937 random(20240611);
    std::vector<Peer> peers(Peers);
    std::vector<int> order(Peers);
    for (int i = 0; i < Peers; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    std::uniform_int_distribution<long> moment(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(SoakLength).count() - 1);
    std::set<std::string> written;
    for (int i = NeverWrite; i < Peers; ++i) {
        Peer& peer = peers[order[i]];
        peer.text = "soak message " + std::to_string(order[i]);
        peer.writeAt = std::chrono::milliseconds(moment(random));
        written.insert(peer.text);
    }

    // The UI thread's lateness: how much later than due each tick of a 10 ms timer comes.
    constexpr auto Tick = 10ms;
    Clock::duration worstLate{};
    std::vector<double> lateMs;
    auto lastTick = Clock::now();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        auto now = Clock::now();
        auto late = std::max(now - lastTick - Tick, Clock::duration::zero());
        worstLate = std::max(worstLate, late);
        lateMs.push_back(std::chrono::duration<double, std::milli>(late).count());
        lastTick = now;
    });

    auto start = Clock::now();
    std::atomic<bool> peersDone{false};
    {
        std::jthread peersThread([&](const std::stop_token& stop) {
            RunPeers(peers, port, start, start + SoakLength + Tail, stop);
            peersDone = true;
        });
        lastTick = Clock::now();
        probe.start(Tick);
        // The UI thread runs its events until the peers have finished.
        EXPECT_TRUE(WaitUntil([&] { return peersDone.load(); }, SoakLength + Tail + 10s));
        probe.stop();
    }  // the peers' thread has ended here

    // Every message was read by the handler exactly once; peers saw their
    // connections closed normally after writing.
    std::vector<std::string> messages;
    int givenUp = 0, givenUpTooSoon = 0, emptyNotGivenUp = 0, freshConnections = 0;
    Clock::duration slowest{};
    {
        std::lock_guard lock(mutex);
        for (const Served& one : served) {
            if (!one.text.empty()) {
                messages.push_back(one.text);
            } else if (one.givenUp) {
                ++givenUp;
            } else {
                ++emptyNotGivenUp;
            }
        }
    }
    for (const Peer& peer : peers) {
        EXPECT_TRUE(peer.Finished()) << "'" << peer.text << "' was " << (peer.written ? "written" : "not written")
                                     << " and not closed by the server in time";
        EXPECT_EQ(peer.failure, "") << "'" << peer.text << "'";
        freshConnections += peer.connections - 1;
        givenUpTooSoon += peer.endedTooSoon;
        slowest = std::max(slowest, peer.writtenToClosed);
    }
    EXPECT_EQ(std::multiset<std::string>(messages.begin(), messages.end()),
              std::multiset<std::string>(written.begin(), written.end()))
        << "every message written must be read once, and nothing else";
    EXPECT_EQ(givenUpTooSoon, 0) << "connections given up before they were silent for the limit";
    EXPECT_EQ(emptyNotGivenUp, 0) << "connections that ended without a message and were not given up";
    EXPECT_GT(givenUp, 0) << "the soak never made the server give a silent peer up";

    // The status line told only of messages, never of a given-up connection.
    QCoreApplication::processEvents();
    std::set<std::string> lengths;
    for (auto& text : written) lengths.insert(std::to_string(text.size()) + " bytes received!");
    for (auto& status : statuses) EXPECT_TRUE(lengths.count(status)) << "the status line read '" << status << "'";
    EXPECT_TRUE(written.count(form->Edit2->Text())) << "the window shows '" << form->Edit2->Text() << "'";
    EXPECT_EQ(form->StatusBar1->SimpleText(), std::to_string(form->Edit2->Text().size()) + " bytes received!");

    std::sort(lateMs.begin(), lateMs.end());
    double p99 = lateMs.empty() ? 0 : lateMs[lateMs.size() * 99 / 100];
    auto worstMs = std::chrono::duration_cast<std::chrono::milliseconds>(worstLate).count();
    std::printf("soak: %zu messages read, %d silent connections given up, %d fresh connections after a give-up, "
                "slowest message %lld ms from written to closed; UI timer late by at most %lld ms (p99 %.1f ms)\n",
                messages.size(), givenUp, freshConnections,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
                static_cast<long long>(worstMs), p99);
    // The handlers hand their updates to the UI thread and never wait for
    // it; a UI thread stuck behind a silent peer would be late by seconds.
    EXPECT_LT(worstLate, 2s) << "the UI thread stalled during the soak";

    // --- no cost while idle -------------------------------------------------------
    // The never-writers still connected, topped up with fresh silent peers,
    // hold all ten workers; nobody waits.
    std::vector<FileDescriptor> silent;
    for (Peer& peer : peers)
        if (peer.socket.IsOpen() && !peer.Writes() && !loopback::EndedByServer(peer.socket))
            silent.push_back(std::move(peer.socket));
    std::size_t survivors = silent.size();
    while (silent.size() < static_cast<std::size_t>(TTcpServer::MaxWorkers))
        silent.push_back(loopback::StartConnect(port));
    ASSERT_TRUE(WaitUntil([&] { return Active() == TTcpServer::MaxWorkers && ListenQueueLength(port) == 0; }, 10s))
        << Active() << " handlers running, " << ListenQueueLength(port) << " waiting";
    auto before = OtherThreadsTicks();
    std::this_thread::sleep_for(3s);  // the measuring window, not a synchronisation
    auto after = OtherThreadsTicks();
    std::ostringstream perThread;
    for (auto& [thread, ticks] : after)
        if (ticks != before[thread]) perThread << " " << thread << ": " << ticks - before[thread];
    EXPECT_EQ(Sum(after) - Sum(before), 0) << "CPU ticks of the server's threads in 3 s with " << TTcpServer::MaxWorkers
                                           << " silent peers held and nobody waiting:" << perThread.str();
    EXPECT_EQ(Active(), TTcpServer::MaxWorkers) << "a silent peer was given up while nobody waited";
    std::printf("idle: %zu never-writers still connected and %zu fresh silent peers held all workers; the server's "
                "threads used %ld ticks in 3 s\n",
                survivors, silent.size() - survivors, Sum(after) - Sum(before));

    // A last message still gets through, past the silent peers.
    FileDescriptor last = loopback::StartConnect(port);
    ASSERT_TRUE(WaitConnected({&last}, Clock::now() + 10s));
    ASSERT_EQ(SendUpTo(last, "after the soak", Clock::now() + 5s), std::string("after the soak").size());
    EXPECT_TRUE(WaitUntil([&] { return form->Edit2->Text() == "after the soak"; }, SilentPeerLimit + 10s))
        << "the window shows '" << form->Edit2->Text() << "'";
    EXPECT_EQ(form->StatusBar1->SimpleText(), "14 bytes received!");
}

}  // namespace
