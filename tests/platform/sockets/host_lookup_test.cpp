// TTcpClient with host names whose lookup ends late: the calls of a press
// return at once, each press stays its own message to its own destination,
// and a client destroyed meanwhile leaves nothing behind that runs later.
#include "sockets/tcp_client.h"

#include "late_name_server.h"
#include "loopback.h"
#include "test_receiver.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cerrno>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Result = std::pair<int, int>;  // count, error

class LateLookups : public ::testing::Test {
protected:
    void SetUp() override { Watch(*client); }

    void Watch(TTcpClient& watched)
    {
        watched.LookUpName = names.Resolver();
        watched.OnSendResult = [this](TObject*, int count, int error) { results.push_back({count, error}); };
        watched.OnError = [this](int error) { errors.push_back(error); };
    }

    // What a press of courier's "Send" asks of the client.
    void Press(const std::string& host, int port, const std::string& message)
    {
        client->SetRemoteHost(host);
        client->SetRemotePort(std::to_string(port));
        client->Connect();
        client->SendBuf(message.data(), static_cast<int>(message.size()));
    }

    // Lets the event loop run what is due now: enough for a message handed
    // to a socket that is not connected yet to be tried and fail.
    static void RunDueEvents()
    {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }

    // The bytes of each connection that carried any, waiting (bounded) until
    // count such connections have ended.
    static std::multiset<std::string> Messages(TestReceiver& at, std::size_t count)
    {
        std::multiset<std::string> carried;
        WaitUntil([&] {
            at.Pump();
            carried.clear();
            for (auto& connection : at.Connections())
                if (!connection.bytes.empty()) carried.insert(connection.bytes);
            return carried.size() >= count;
        });
        return carried;
    }

    LateNameServer names;  // first: its destructor lets waiting lookups end
    TestReceiver receiver;
    TestReceiver other;
    std::unique_ptr<TTcpClient> client = std::make_unique<TTcpClient>();
    std::vector<Result> results;
    std::vector<int> errors;
};

TEST_F(LateLookups, ThePressReturnsAtOnceAndTheMessageGoesOutWhenTheNameIsFound)
{
    Press("harbor.test", receiver.Port(), "hello");
    // The press is over while the lookup still waits, on a thread of its own.
    ASSERT_TRUE(names.WaitForQuestions("harbor.test"));
    ASSERT_EQ(names.Questions().size(), 1u);
    EXPECT_NE(names.Questions()[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(client->Active());
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(errors, std::vector<int>{EINPROGRESS});

    // Nothing is sent, nor reported, before the name is found.
    RunDueEvents();
    receiver.Pump();
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(receiver.Connections().empty());

    names.Answer("harbor.test", LateNameServer::Found("127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, (std::vector<Result>{{5, 0}}));
    EXPECT_EQ(Messages(receiver, 1), std::multiset<std::string>{"hello"});
    EXPECT_FALSE(client->Connected());  // completed in the background: not "at once"
    EXPECT_EQ(names.Questions().size(), 1u);

    // The client goes on as with a dotted address: the next press is a new
    // connection with a lookup of its own.
    Press("harbor.test", receiver.Port(), "again");
    ASSERT_TRUE(WaitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1], (Result{5, 0}));
    EXPECT_EQ(Messages(receiver, 2), (std::multiset<std::string>{"hello", "again"}));
    EXPECT_EQ(names.Questions().size(), 2u);
}

TEST_F(LateLookups, DottedAndEmptyHostsAreNotLookedUp)
{
    for (const char* host : {"127.0.0.1", ""}) {
        SCOPED_TRACE(host);
        results.clear();
        Press(host, receiver.Port(), "x");
        ASSERT_TRUE(WaitUntil([&] { return !results.empty(); }));
        EXPECT_EQ(results[0], (Result{1, 0}));  // the empty host reaches this machine too
    }
    EXPECT_TRUE(names.Questions().empty());
}

TEST_F(LateLookups, TextsStartingWithADigitThatAreNoStrictAddressAreLookedUp)
{
    // 127.0.0.1 as one number and zero-padded: names, not addresses.
    for (const char* host : {"2130706433", "127.000.000.001", "3com-printer"}) {
        SCOPED_TRACE(host);
        results.clear();
        Press(host, receiver.Port(), "x");
        ASSERT_TRUE(names.WaitForQuestions(host));
        names.Answer(host, LateNameServer::Failure(EAI_NONAME));
        ASSERT_TRUE(WaitUntil([&] { return !results.empty(); }));
        EXPECT_EQ(results[0], (Result{0, EAI_NONAME}));
    }
    receiver.Pump();
    EXPECT_TRUE(receiver.Connections().empty());
}

struct TwoPresses {
    const char* name;
    const char* firstHost;
    const char* secondHost;
    bool samePort;
};

class PressesDuringALookup : public LateLookups, public ::testing::WithParamInterface<TwoPresses> {};

TEST_P(PressesDuringALookup, AreEachTheirOwnMessageToTheirOwnDestination)
{
    const TwoPresses& presses = GetParam();
    TestReceiver& secondReceiver = presses.samePort ? receiver : other;
    Press(presses.firstHost, receiver.Port(), "first");
    Press(presses.secondHost, secondReceiver.Port(), "second!");
    bool sameName = std::string(presses.firstHost) == presses.secondHost;
    if (sameName) {
        ASSERT_TRUE(names.WaitForQuestions(presses.firstHost, 2));
    } else {
        ASSERT_TRUE(names.WaitForQuestions(presses.firstHost));
        ASSERT_TRUE(names.WaitForQuestions(presses.secondHost));
        // The second press does not wait for the first one's lookup.
        names.Answer(presses.secondHost, LateNameServer::Found("127.0.0.1"));
        ASSERT_TRUE(WaitUntil([&] { return results.size() == 1; }));
        EXPECT_EQ(results[0], (Result{7, 0}));
        EXPECT_EQ(names.Waiting(presses.firstHost), 1);
    }
    names.Answer(presses.firstHost, LateNameServer::Found("127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(std::multiset<Result>(results.begin(), results.end()), (std::multiset<Result>{{5, 0}, {7, 0}}));

    if (presses.samePort) {
        EXPECT_EQ(Messages(receiver, 2), (std::multiset<std::string>{"first", "second!"}));
    } else {
        EXPECT_EQ(Messages(receiver, 1), std::multiset<std::string>{"first"});
        EXPECT_EQ(Messages(other, 1), std::multiset<std::string>{"second!"});
    }
    RunDueEvents();
    EXPECT_EQ(results.size(), 2u);  // each told once
}

INSTANTIATE_TEST_SUITE_P(Table, PressesDuringALookup,
                         ::testing::Values(TwoPresses{"SameDestination", "harbor.test", "harbor.test", true},
                                           TwoPresses{"AnotherName", "first.test", "second.test", true},
                                           TwoPresses{"AnotherNameAndPort", "first.test", "second.test", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LateFailure {
    const char* name;
    bool replacedMeanwhile;  // another press took over the client before the lookup failed
};

class LookupsThatFailLate : public LateLookups, public ::testing::WithParamInterface<LateFailure> {};

TEST_P(LookupsThatFailLate, ReportTheirErrorAndSendNothing)
{
    Press("nowhere.test", receiver.Port(), "lost");
    ASSERT_TRUE(names.WaitForQuestions("nowhere.test"));
    if (GetParam().replacedMeanwhile) Press("127.0.0.1", other.Port(), "next");
    names.Answer("nowhere.test", LateNameServer::Failure(EAI_NONAME));
    std::size_t expected = GetParam().replacedMeanwhile ? 2 : 1;
    ASSERT_TRUE(WaitUntil([&] { return results.size() == expected; }));
    std::multiset<Result> outcomes(results.begin(), results.end());
    EXPECT_EQ(outcomes.count({0, EAI_NONAME}), 1u);
    if (GetParam().replacedMeanwhile) {
        EXPECT_EQ(outcomes.count({4, 0}), 1u);
        EXPECT_EQ(Messages(other, 1), std::multiset<std::string>{"next"});
    } else {
        EXPECT_EQ(errors.back(), EAI_NONAME);  // the connection step failed
    }
    receiver.Pump();
    EXPECT_TRUE(receiver.Connections().empty());

    // A name that fails once is looked up afresh at the next press.
    names.Answer("nowhere.test", LateNameServer::Found("127.0.0.1"));
    Press("nowhere.test", receiver.Port(), "found");
    ASSERT_TRUE(WaitUntil([&] { return results.size() == expected + 1; }));
    EXPECT_EQ(results.back(), (Result{5, 0}));
    EXPECT_EQ(Messages(receiver, 1), std::multiset<std::string>{"found"});
}

INSTANTIATE_TEST_SUITE_P(Table, LookupsThatFailLate,
                         ::testing::Values(LateFailure{"OnTheCurrentConnection", false},
                                           LateFailure{"OnAReplacedConnection", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LateLookups, DestroyingTheClientAbandonsItsLookupsWithoutWaitingAndNothingRunsLater)
{
    Press("first.test", receiver.Port(), "one");
    Press("second.test", receiver.Port(), "two");  // the first press's connection is replaced
    client->Connect();                             // and this one's too, with no message on it
    ASSERT_TRUE(names.WaitForQuestions("first.test"));
    ASSERT_TRUE(names.WaitForQuestions("second.test", 2));

    client.reset();
    // It returned while every lookup still waits.
    EXPECT_EQ(names.Waiting("first.test"), 1);
    EXPECT_EQ(names.Waiting("second.test"), 2);

    // The lookups end now; what they found must reach nothing of the client.
    results.clear();
    errors.clear();
    names.Answer("first.test", LateNameServer::Found("127.0.0.1"));
    names.Answer("second.test", LateNameServer::Found("127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] { return names.Holders() == 0; }));
    RunDueEvents();
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(errors.empty());
    receiver.Pump();
    EXPECT_TRUE(receiver.Connections().empty());
}

TEST_F(LateLookups, ClosingWithALookupRunningAbandonsItAndALaterOpenLooksUpAgain)
{
    client->SetRemoteHost("harbor.test");
    client->SetRemotePort(std::to_string(receiver.Port()));
    client->SetActive(true);
    client->Open();  // a second step on the same socket waits for the same lookup
    client->Connect();
    ASSERT_TRUE(names.WaitForQuestions("harbor.test"));
    EXPECT_EQ(names.Questions().size(), 1u);
    EXPECT_EQ(errors, (std::vector<int>{EINPROGRESS, EALREADY}));

    client->SetActive(false);
    EXPECT_FALSE(client->Active());
    names.Answer("harbor.test", LateNameServer::Found("127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] { return names.Holders() == 1; }));  // only the client's copy is left
    RunDueEvents();
    receiver.Pump();
    EXPECT_TRUE(receiver.Connections().empty());  // the abandoned lookup connected nothing
    EXPECT_TRUE(results.empty());

    client->SetActive(true);
    ASSERT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return receiver.Connections().size() == 1;
    }));
    EXPECT_EQ(names.Questions().size(), 2u);
}

TEST_F(LateLookups, AFailingOrThrowingLookupFunctionEndsTheLookupWithItsError)
{
    struct Case {
        HostLookup::Resolve resolve;
        int error;
    };
    Case cases[] = {
        {[](const std::string&) { return LateNameServer::Failure(EAI_AGAIN); }, EAI_AGAIN},
        {[](const std::string&) -> HostResolution { throw std::bad_alloc(); }, EAI_FAIL},
    };
    for (Case& lookup : cases) {
        std::vector<int> ended;
        HostLookup running("harbor.test", lookup.resolve,
                           [&](const HostResolution& result) { ended.push_back(result.error); });
        ASSERT_TRUE(WaitUntil([&] { return !ended.empty(); }));
        RunDueEvents();
        EXPECT_EQ(ended, std::vector<int>{lookup.error});
    }
}

// Lookups left over from an earlier test still hold places until their
// name server lets them go.
bool NoLookupsLeft()
{
    return WaitUntil([] { return HostLookup::Running() == 0 && HostLookup::Waiting() == 0; });
}

TEST_F(LateLookups, AtMostAFewLookupsRunAndTheOthersWaitInTurn)
{
    ASSERT_TRUE(NoLookupsLeft());
    constexpr int Count = HostLookup::MaxAtOnce + 2;
    std::vector<std::string> found;
    std::vector<std::unique_ptr<HostLookup>> lookups;
    for (int i = 1; i <= Count; ++i) {
        std::string name = "n" + std::to_string(i);
        lookups.push_back(std::make_unique<HostLookup>(name, names.Resolver(), [&found, name](const HostResolution&) {
            found.push_back(name);
        }));
    }
    for (int i = 1; i <= HostLookup::MaxAtOnce; ++i) ASSERT_TRUE(names.WaitForQuestions("n" + std::to_string(i)));
    EXPECT_EQ(HostLookup::Running(), HostLookup::MaxAtOnce);
    EXPECT_EQ(HostLookup::Waiting(), 2);
    EXPECT_EQ(names.Questions().size(), std::size_t(HostLookup::MaxAtOnce));

    // One given up while it waits never starts; one given up while it runs
    // keeps its place until its thread ends.
    lookups[4].reset();  // n5, waiting
    lookups[0].reset();  // n1, running
    EXPECT_EQ(HostLookup::Waiting(), 1);
    EXPECT_EQ(HostLookup::Running(), HostLookup::MaxAtOnce);

    names.Answer("n2", LateNameServer::Found("127.0.0.1"));
    ASSERT_TRUE(names.WaitForQuestions("n6"));  // n2's place went to n6, the next still wanted
    ASSERT_TRUE(WaitUntil([&] { return found.size() == 1; }));
    EXPECT_EQ(found, std::vector<std::string>{"n2"});
    EXPECT_EQ(HostLookup::Running(), HostLookup::MaxAtOnce);
    EXPECT_EQ(HostLookup::Waiting(), 0);

    names.Answer("n1", LateNameServer::Found("127.0.0.1"));
    ASSERT_TRUE(WaitUntil([] { return HostLookup::Running() == HostLookup::MaxAtOnce - 1; }));
    for (const char* name : {"n3", "n4", "n6"}) names.Answer(name, LateNameServer::Found("127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] { return found.size() == 4; }));
    EXPECT_TRUE(NoLookupsLeft());
    // The first four ask at once, in whatever order their threads reach the
    // name server; n6 only after them, and n5 never.
    std::vector<std::string> asked;
    for (const auto& question : names.Questions()) asked.push_back(question.name);
    ASSERT_EQ(asked.size(), 5u);
    EXPECT_EQ(std::multiset<std::string>(asked.begin(), asked.begin() + 4),
              (std::multiset<std::string>{"n1", "n2", "n3", "n4"}));
    EXPECT_EQ(asked[4], "n6");
}

TEST_F(LateLookups, PressesBeyondTheLimitStillSendEachMessageToItsOwnDestination)
{
    ASSERT_TRUE(NoLookupsLeft());
    constexpr int Count = HostLookup::MaxAtOnce + 3;
    std::vector<std::unique_ptr<TTcpClient>> clients;
    for (int i = 0; i < Count; ++i) {
        clients.push_back(std::make_unique<TTcpClient>());
        Watch(*clients.back());
        clients.back()->SetBlockMode(bmNonBlocking);
    }
    std::multiset<std::string> sent, toOther;
    for (int i = 0; i < Count; ++i) {
        std::string name = "host" + std::to_string(i);
        std::string message = "message " + std::to_string(i);
        TestReceiver& at = i % 2 == 0 ? receiver : other;
        (i % 2 == 0 ? sent : toOther).insert(message);
        clients[i]->SetRemoteHost(name);
        clients[i]->SetRemotePort(std::to_string(at.Port()));
        clients[i]->Connect();
        clients[i]->SendBuf(message.data(), static_cast<int>(message.size()));
    }
    for (int i = 0; i < HostLookup::MaxAtOnce; ++i) ASSERT_TRUE(names.WaitForQuestions("host" + std::to_string(i)));
    EXPECT_EQ(names.Questions().size(), std::size_t(HostLookup::MaxAtOnce));
    for (int i = 0; i < Count; ++i) names.Answer("host" + std::to_string(i), LateNameServer::Found("127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] { return results.size() == std::size_t(Count); }));
    for (const Result& result : results) EXPECT_EQ(result.second, 0);
    EXPECT_EQ(Messages(receiver, sent.size()), sent);
    EXPECT_EQ(Messages(other, toOther.size()), toOther);
    EXPECT_EQ(names.Questions().size(), std::size_t(Count));
    EXPECT_TRUE(NoLookupsLeft());
}

}  // namespace
