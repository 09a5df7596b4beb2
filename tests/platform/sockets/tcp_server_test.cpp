#include "sockets/tcp_server.h"

#include "loopback.h"
#include "sockets/address.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

struct Received {
    int count;
    std::string bytes;
    std::string host;
    std::string port;
};

// A server on a free loopback port whose handler makes the one receive and
// records what it got; tests wait on the records with a bound.
//
// The handler runs on the server's workers, and a worker may still be in it
// after the test body has returned (a peer the test closed as it ended). So
// the handler touches only the members declared above the server, never a
// test's locals, and TearDown destroys the server, which joins its workers,
// before any member goes. A test that does need its own handler state calls
// DestroyServer() before that state goes out of scope.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<TTcpServer>();
        server->SetLocalHost("127.0.0.1");
        server->SetLocalPort("");
        // Silent peers keep their workers here however slow the machine is;
        // giving them up has tests of its own.
        server->SetSilentPeerLimit(std::chrono::hours(1));
        TTcpServer* self = server.get();  // not read through the member: DestroyServer clears it
        server->OnAccept = [this, self](TObject* sender, TCustomIpClient* client) {
            EXPECT_EQ(sender, self);
            {
                std::lock_guard lock(mutex);
                ++accepted;
                mostServedAtOnce = std::max(mostServedAtOnce, ++servedNow);
            }
            changed.notify_all();
            char buffer[256];
            int count = client->ReceiveBuf(buffer, sizeof buffer);
            std::lock_guard lock(mutex);
            --servedNow;
            received.push_back(
                {count, std::string(buffer, count > 0 ? count : 0), client->RemoteHost(), client->RemotePort()});
            changed.notify_all();
        };
        server->OnError = [this](int error) {
            std::lock_guard lock(mutex);
            errors.push_back(error);
        };
    }

    void TearDown() override { DestroyServer(); }

    // Destroys the server; it joins its workers, so no handler runs after this.
    void DestroyServer() { server.reset(); }

    void Open()
    {
        server->SetActive(true);
        ASSERT_TRUE(server->Listening()) << ErrorText(server->OpenError());
        port = server->BoundPort();
    }

    template <typename Condition>
    bool WaitFor(Condition condition)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Patience, condition);
    }

    bool WaitForReceived(std::size_t n)
    {
        return WaitFor([&] { return received.size() >= n; });
    }

    int port = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int accepted = 0;
    int servedNow = 0;  // handlers between accept and their record
    int mostServedAtOnce = 0;
    std::vector<Received> received;
    std::vector<int> errors;
    std::unique_ptr<TTcpServer> server;  // last: its handlers use the members above until it is gone
};

struct MessageCase {
    const char* name;
    std::string sent;
    int count;
};

class OneReceive : public ServerFixture, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(OneReceive, ReadsAtMost256BytesOnceAndClosesTheConnection)
{
    Open();
    FileDescriptor client = ConnectLoopback(port);
    SendAll(client, GetParam().sent);
    ::shutdown(client.Get(), SHUT_WR);
    ASSERT_TRUE(WaitForReceived(1));
    EXPECT_EQ(received[0].count, GetParam().count);
    EXPECT_EQ(received[0].bytes, GetParam().sent.substr(0, GetParam().count));
    EXPECT_TRUE(WaitForPeerClose(client, Patience)) << "the server must close the connection after one receive";
}

INSTANTIATE_TEST_SUITE_P(Table, OneReceive,
                         ::testing::Values(MessageCase{"Empty", "", 0}, MessageCase{"OneByte", "a", 1},
                                           MessageCase{"ZeroThirdByte", std::string("ab\0cd", 5), 5},
                                           MessageCase{"Exactly256", std::string(256, 'x'), 256},
                                           MessageCase{"Over256", std::string(300, 'y'), 256}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerFixture, GivesThePeersAddressAndOwnPort)
{
    Open();
    FileDescriptor client = ConnectLoopback(port);
    SendAll(client, "hello");
    ASSERT_TRUE(WaitForReceived(1));
    EXPECT_EQ(received[0].host, "127.0.0.1");
    EXPECT_EQ(received[0].port, std::to_string(LocalPort(client)));
    EXPECT_NE(received[0].port, std::to_string(port));
}

TEST_F(ServerFixture, AMessageInTwoPartsIsReadOnlyAsFarAsTheFirstReceive)
{
    Open();
    FileDescriptor client = ConnectLoopback(port);
    SendAll(client, "first");
    ASSERT_TRUE(WaitForReceived(1));
    SendAll(client, "second");  // after the one receive: never read
    EXPECT_TRUE(WaitForPeerClose(client, Patience));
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
        changed.wait_for(lock, 200ms, [&] { return accepted > 10; });
        EXPECT_EQ(accepted, 10);
    }
    clients[3].Reset();  // one peer ends: its worker takes the eleventh
    ASSERT_TRUE(WaitFor([&] { return accepted == 11; }));
    SendAll(clients[10], "late");
    ASSERT_TRUE(WaitFor([&] {
        for (auto& r : received) {
            if (r.bytes == "late") return true;
        }
        return false;
    }));
}

TEST_F(ServerFixture, ServesManyConnectionsWithTenWorkersAtMost)
{
    Open();
    // Batches no larger than the listen queue, so no handshake waits for a
    // SYN retry; within a batch, the connections are served concurrently.
    constexpr int Connections = 200;
    constexpr int Batch = TTcpServer::Backlog;
    std::vector<FileDescriptor> clients;
    for (int i = 0; i < Connections; ++i) {
        clients.push_back(ConnectLoopback(port));
        SendAll(clients.back(), "m" + std::to_string(i));
        if ((i + 1) % Batch == 0) {
            ASSERT_TRUE(WaitForReceived(i + 1));
        }
    }
    ASSERT_TRUE(WaitForReceived(Connections));
    std::lock_guard lock(mutex);
    EXPECT_LE(mostServedAtOnce, TTcpServer::MaxWorkers);
    std::set<std::string> messages;
    for (auto& r : received) messages.insert(r.bytes);
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(Connections));
}

TEST_F(ServerFixture, CloseRefusesNewConnectionsAtOnce)
{
    Open();
    server->Close();
    EXPECT_FALSE(server->Active());
    EXPECT_FALSE(server->Listening());
    EXPECT_EQ(ConnectError(port), ECONNREFUSED);
    server->Close();  // closing again changes nothing
    EXPECT_FALSE(server->Active());
}

TEST_F(ServerFixture, ASecondOpenOnAListeningServerChangesNothing)
{
    Open();
    server->Open();
    EXPECT_TRUE(server->Listening());
    EXPECT_EQ(server->BoundPort(), port);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(errors, std::vector<int>{EINVAL});  // the bind of a bound socket
    }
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
    auto destroyed = std::async(std::launch::async, [this] { DestroyServer(); });
    EXPECT_EQ(destroyed.wait_for(Patience), std::future_status::ready);
}

TEST(TcpServer, ASecondServerOnTheSamePortDoesNotListenAndSaysWhy)
{
    TTcpServer first;
    first.SetLocalHost("127.0.0.1");
    first.SetLocalPort("");
    first.SetActive(true);
    ASSERT_TRUE(first.Listening());

    int reported = 0;  // before the server that reports into it
    TTcpServer second;
    second.OnError = [&](int error) { reported = error; };
    second.SetLocalHost("127.0.0.1");
    second.SetLocalPort(std::to_string(first.BoundPort()));
    second.SetActive(true);
    EXPECT_TRUE(second.Active());
    EXPECT_FALSE(second.Listening());
    EXPECT_EQ(second.OpenError(), EADDRINUSE);
    EXPECT_EQ(reported, EADDRINUSE);
}

TEST(TcpServer, RestartsOnTheSamePortRightAfterServingConnections)
{
    int port = 0;
    {
        std::atomic<int> served{0};  // before the server, whose workers count into it
        TTcpServer first;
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
            ASSERT_TRUE(WaitForPeerClose(client, Patience));
        }
        ASSERT_TRUE(WaitUntil([&] { return served == 3; }));
    }
    TTcpServer second;
    second.SetLocalHost("127.0.0.1");
    second.SetLocalPort(std::to_string(port));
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
        FAIL() << "no exception";
    } catch (const EConvertError& error) {
        EXPECT_EQ(error.Message, "'abc' is not a valid integer value");
    }
    EXPECT_FALSE(server.Listening());
}

TEST(TcpServer, AHandlerThatThrowsCostsItsWorkerButNotTheServer)
{
    std::atomic<int> calls{0};  // before the server, whose workers count into it
    TTcpServer server;
    server.OnAccept = [&](TObject*, TCustomIpClient*) {
        ++calls;
        throw std::runtime_error("handler failed");
    };
    server.SetLocalHost("127.0.0.1");
    server.SetLocalPort("");
    server.SetActive(true);
    ASSERT_TRUE(server.Listening());
    for (int i = 0; i < 25; ++i) {
        FileDescriptor client = ConnectLoopback(server.BoundPort());
        EXPECT_TRUE(WaitForPeerClose(client, Patience)) << "connection " << i << " was not closed";
    }
    EXPECT_EQ(calls.load(), 25);
}

TEST(TcpServer, AHandlerThatKeepsItsWorkerDoesNotHoldUpTheConnectionsAfterIt)
{
    // Before the server, whose workers use them until it is gone.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::string> received;
    TTcpServer server;
    server.OnAccept = [&](TObject*, TCustomIpClient* client) {
        char buffer[256];
        int count = client->ReceiveBuf(buffer, sizeof buffer);
        std::unique_lock lock(mutex);
        std::string bytes(buffer, count > 0 ? count : 0);
        received.push_back(bytes);
        changed.notify_all();
        // Released when the test ends at the latest (see below).
        if (bytes == "first") changed.wait(lock, [&] { return released; });
    };
    // Declared after the server, so it lets the first handler go before the
    // server joins its workers, however the test ends.
    struct Release {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& released;
        ~Release()
        {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            changed.notify_all();
        }
    } release{mutex, changed, released};
    server.SetLocalHost("127.0.0.1");
    server.SetLocalPort("");
    server.SetActive(true);
    ASSERT_TRUE(server.Listening());

    FileDescriptor first = ConnectLoopback(server.BoundPort());
    SendAll(first, "first");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, Patience, [&] { return received.size() == 1; }));
    }
    // The first handler keeps its worker; the other nine places still serve.
    std::vector<FileDescriptor> later;
    for (int i = 0; i < TTcpServer::MaxWorkers - 1; ++i) {
        later.push_back(ConnectLoopback(server.BoundPort()));
        SendAll(later.back(), "later " + std::to_string(i));
        ASSERT_TRUE(WaitForPeerClose(later.back(), Patience)) << "connection " << i << " waited for the first";
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(received.size(), static_cast<std::size_t>(TTcpServer::MaxWorkers));
        EXPECT_FALSE(released);
    }
}

// The lowest descriptor number free now: the next one the process gets.
int NextDescriptor()
{
    FileDescriptor probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return probe.Get();
}

int OpenDescriptors()
{
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) ++count;
    return count;
}

// Whether a fresh socket may bind the port, which it cannot while any
// socket still holds it (no SO_REUSEADDR).
bool PortFree(int port)
{
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<in_port_t>(port));
    return ::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Lowers the process's descriptor limit for its lifetime.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t limit)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

// Room for the listening socket and for none, or one, of the descriptors
// the server needs to wake its threads.
class OutOfDescriptors : public ::testing::TestWithParam<int> {};

TEST_P(OutOfDescriptors, OpenFailsWithTheReasonAndTheServerGoesAtOnce)
{
    std::vector<int> errors;  // before the server, whose threads report into it
    auto server = std::make_unique<TTcpServer>();
    server->SetLocalHost("127.0.0.1");
    server->SetLocalPort("");
    server->OnError = [&](int error) { errors.push_back(error); };
    {
        // The sanitizers' runtime needs descriptors of its own the first
        // time it checks a type; it checks these with room to spare.
        TTcpServer warmUp;
        warmUp.SetLocalHost("127.0.0.1");
        warmUp.SetLocalPort("");
        warmUp.SetActive(true);
    }
    {
        DescriptorLimit limit(NextDescriptor() + GetParam());
        server->SetActive(true);
    }
    EXPECT_FALSE(server->Listening());
    EXPECT_FALSE(server->Active());
    EXPECT_EQ(server->OpenError(), EMFILE) << ErrorText(server->OpenError());
    EXPECT_EQ(errors, std::vector<int>{EMFILE});

    // With descriptors to spare it listens and serves.
    server->SetActive(true);
    ASSERT_TRUE(server->Listening()) << ErrorText(server->OpenError());
    FileDescriptor client = ConnectLoopback(server->BoundPort());
    EXPECT_TRUE(WaitForPeerClose(client, Patience));
    server.reset();  // a test that hangs here fails by its time limit
}

INSTANTIATE_TEST_SUITE_P(Room, OutOfDescriptors, ::testing::Values(1, 2),
                         [](const auto& info) { return "ForSocketAnd" + std::to_string(info.param - 1) + "More"; });

// Starts threads as the system would, except the calls named, which fail
// as they do when the system has no thread to give.
struct FailingThreadStarts {
    std::set<int> failing;
    std::atomic<int> calls{0};

    TTcpServer::ThreadStarter Starter()
    {
        return [this](std::function<void()> body) {
            if (failing.count(++calls)) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
            return std::thread(std::move(body));
        };
    }
};

TEST(TcpServer, ADispatchThreadThatCannotStartFailsTheOpen)
{
    FailingThreadStarts starts{{1}};
    TTcpServer server;
    server.StartThread = starts.Starter();
    server.SetLocalHost("127.0.0.1");
    server.SetLocalPort("");
    server.SetActive(true);
    EXPECT_FALSE(server.Listening());
    EXPECT_EQ(server.OpenError(), EAGAIN);
}

TEST(TcpServer, AWorkerThatCannotStartIsReportedAndTheServerServesWithTheWorkersItHas)
{
    // Before the server, whose workers use them until it is gone.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> received;
    std::vector<int> errors;
    bool released = false;
    // The dispatch thread (call 1) and one worker (call 3) start; the first
    // worker's start (call 2) and every one after the third fail.
    FailingThreadStarts starts{{2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}};
    auto release = [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    };
    struct Releaser {
        std::function<void()> release;
        ~Releaser() { release(); }
    };
    TTcpServer server;
    Releaser releaser{release};  // lets the first handler go before the server joins it
    server.StartThread = starts.Starter();
    server.OnAccept = [&](TObject*, TCustomIpClient* client) {
        char buffer[256];
        int count = client->ReceiveBuf(buffer, sizeof buffer);
        std::unique_lock lock(mutex);
        received.emplace_back(buffer, count > 0 ? count : 0);
        changed.notify_all();
        if (received.size() == 1) changed.wait(lock, [&] { return released; });
    };
    server.OnError = [&](int error) {
        std::lock_guard lock(mutex);
        errors.push_back(error);
        changed.notify_all();
    };
    server.SetLocalHost("127.0.0.1");
    server.SetLocalPort("");
    server.SetActive(true);
    ASSERT_TRUE(server.Listening()) << ErrorText(server.OpenError());

    // The one worker there is, started on the retry, serves the first.
    FileDescriptor first = ConnectLoopback(server.BoundPort());
    SendAll(first, "first");
    FileDescriptor second = ConnectLoopback(server.BoundPort());
    SendAll(second, "second");
    {
        std::unique_lock lock(mutex);
        // While it is kept, the pool tries to start another and says why not.
        ASSERT_TRUE(changed.wait_for(lock, Patience, [&] { return received.size() == 1 && errors.size() >= 2; }));
        EXPECT_EQ(received[0], "first");
        EXPECT_EQ(errors[0], EAGAIN);
    }
    release();
    EXPECT_TRUE(WaitForPeerClose(second, Patience));
    std::lock_guard lock(mutex);
    EXPECT_EQ(received, (std::vector<std::string>{"first", "second"}));
}

// OnError raised while the server runs: the first worker cannot start, so
// the dispatch thread reports it and tries again a little later.
struct ErrorHandlerCase {
    const char* name;
    bool closes;  // else it throws
};

class AnErrorHandler : public ::testing::TestWithParam<ErrorHandlerCase> {};

TEST_P(AnErrorHandler, NeitherEndsTheProgramNorDeadlocks)
{
    std::mutex mutex;  // before the server, whose threads use them until it is gone
    std::condition_variable changed;
    std::vector<int> errors;
    std::vector<std::string> received;
    bool portKnown = false;  // the closing handler waits for it, so the test sees the server open first
    FailingThreadStarts starts{{2}};
    auto server = std::make_unique<TTcpServer>();
    TTcpServer* self = server.get();
    server->StartThread = starts.Starter();
    server->SetLocalHost("127.0.0.1");
    server->SetLocalPort("");
    server->OnAccept = [&](TObject*, TCustomIpClient* client) {
        char buffer[256];
        int count = client->ReceiveBuf(buffer, sizeof buffer);
        std::lock_guard lock(mutex);
        received.emplace_back(buffer, count > 0 ? count : 0);
        changed.notify_all();
    };
    server->OnError = [&, self](int error) {
        {
            std::lock_guard lock(mutex);
            errors.push_back(error);
        }
        changed.notify_all();
        if (!GetParam().closes) throw std::runtime_error("from the error handler");
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, Patience, [&] { return portKnown; });
        }
        self->Close();
    };
    server->SetActive(true);
    bool listening = server->Listening();
    int port = server->BoundPort();
    {
        std::lock_guard lock(mutex);
        portKnown = true;
    }
    changed.notify_all();
    ASSERT_TRUE(listening) << ErrorText(server->OpenError());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, Patience, [&] { return !errors.empty(); }));
        EXPECT_EQ(errors[0], EAGAIN);
    }
    if (GetParam().closes) {
        EXPECT_TRUE(WaitUntil([&] { return !server->Active() && !server->Listening(); }));
        EXPECT_TRUE(WaitUntil([&] { return PortFree(port); }));
    } else {
        // The worker started on the retry serves as usual.
        FileDescriptor client = ConnectLoopback(port);
        SendAll(client, "after the throw");
        EXPECT_TRUE(WaitForPeerClose(client, Patience));
        std::lock_guard lock(mutex);
        EXPECT_EQ(received, std::vector<std::string>{"after the throw"});
    }
    auto destroyed = std::async(std::launch::async, [&] { server.reset(); });
    ASSERT_EQ(destroyed.wait_for(Patience), std::future_status::ready);
}

INSTANTIATE_TEST_SUITE_P(Table, AnErrorHandler,
                         ::testing::Values(ErrorHandlerCase{"Throws", false},
                                           ErrorHandlerCase{"ClosesTheServer", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpServer, AnErrorHandlerThatThrowsDuringOpenLeavesTheOpenAsItFailed)
{
    TTcpServer first;
    first.SetLocalHost("127.0.0.1");
    first.SetLocalPort("");
    first.SetActive(true);
    ASSERT_TRUE(first.Listening());
    TTcpServer second;
    second.OnError = [](int) { throw std::runtime_error("from the error handler"); };
    second.SetLocalHost("127.0.0.1");
    second.SetLocalPort(std::to_string(first.BoundPort()));
    EXPECT_NO_THROW(second.SetActive(true));
    EXPECT_FALSE(second.Listening());
    EXPECT_EQ(second.OpenError(), EADDRINUSE);
}

TEST(TcpServer, ClosedServersKeepNoDescriptorsOnceTheirThreadsHaveEnded)
{
    TTcpServer server;
    server.SetLocalHost("127.0.0.1");
    server.SetLocalPort("");
    WaitUntil([] { return true; });  // whatever waiting sets up once
    int before = OpenDescriptors();
    for (int cycle = 0; cycle < 30; ++cycle) {
        server.SetActive(true);
        ASSERT_TRUE(server.Listening());
        int port = server.BoundPort();
        server.SetActive(false);
        EXPECT_TRUE(PortFree(port)) << "cycle " << cycle << " still holds its port";
    }
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= before; }))
        << OpenDescriptors() - before << " descriptors kept";
}

int Threads()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) count += entry.is_directory();
    return count;
}

// Close ends what the open held: handlers waiting on silent peers return with
// nothing, the eleventh peer's connection is never handed to a handler, and
// once the threads have wound down the process holds no more threads and no
// more descriptors than before, apart from the peers' own sockets.
TEST_F(ServerFixture, CloseEndsHeldConnectionsAndEveryCycleLeavesNothingBehind)
{
    constexpr int Cycles = 5;
    constexpr int PeersPerCycle = 12;
    WaitUntil([] { return true; });  // whatever waiting sets up once
    // The first thread a process starts may bring one of the runtime's own
    // (ThreadSanitizer's background thread): it is started here, before the count.
    std::thread([] {}).join();
    int threadsBefore = Threads();
    int descriptorsBefore = OpenDescriptors();
    std::vector<FileDescriptor> peers;  // silent, held open to the end
    for (int cycle = 0; cycle < Cycles; ++cycle) {
        Open();
        for (int i = 0; i < PeersPerCycle; ++i) peers.push_back(ConnectLoopback(port));
        ASSERT_TRUE(WaitFor([&] { return accepted == (cycle + 1) * TTcpServer::MaxWorkers; })) << "cycle " << cycle;
        server->Close();
        ASSERT_TRUE(WaitForReceived(static_cast<std::size_t>((cycle + 1) * TTcpServer::MaxWorkers)))
            << "cycle " << cycle << ": a handler still waits after Close";
    }
    EXPECT_TRUE(WaitUntil([&] { return Threads() <= threadsBefore; }))
        << Threads() - threadsBefore << " threads left running";
    int peerSockets = static_cast<int>(peers.size());
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= descriptorsBefore + peerSockets; }))
        << OpenDescriptors() - descriptorsBefore - peerSockets << " descriptors kept";
    for (auto& peer : peers) {
        // Every peer was ended or refused: this only shows no handler is
        // left to read it.
        (void)::send(peer.Get(), "too late", 8, MSG_NOSIGNAL);
    }
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 200ms, [&] { return accepted > Cycles * TTcpServer::MaxWorkers; });
    EXPECT_EQ(accepted, Cycles * TTcpServer::MaxWorkers) << "a handler started after Close";
    for (const auto& r : received) EXPECT_EQ(r.count, 0);
}

}  // namespace
