/*
 * Exercises the sender's form against real loopback sockets, a controllable name server and peers
 * that refuse, reset, stay silent or close early. The fixture starts the form, which opens an idle
 * connection to the receiver; a test then fills the three fields, clicks the button and watches
 * the status line on one side and the bytes received on the other. Results arrive after the click
 * has returned, so both sides are polled with WaitUntil. Tests that expect nothing to be sent
 * first let pending work run or close the form, then look at the received bytes.
 */
#include "sender_window.h"

#include "components/application.h"
#include "late_name_server.h"
#include "loopback.h"
#include "loopback_peers.h"
#include "modal_box.h"
#include "silent_peer.h"
#include "sockets/address.h"
#include "test_receiver.h"

#include <gtest/gtest.h>

#include <QtTest/QTest>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// courier's window aimed, as its design-time destination, at a receiver of
// the test's own, and started as the application would start it.
class SenderPress : public ::testing::Test {
protected:
    // Resolver, port and OnConnect handler are set before Loaded and FormCreate, because the
    // start-up connection is under way once those two have run. Setting them later would let that
    // first attempt use other values.
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_DFL);  // a send that raised SIGPIPE would end the test
        form = std::make_unique<Sender::TForm1>();
        form->TcpClient1->LookUpName = names.Resolver();  // no test asks a real name server
        form->TcpClient1->SetRemotePort(std::to_string(receiver.Port()));
        form->TcpClient1->OnConnect = [this](TObject*) { ++connectEvents; };
        form->Loaded();
        Application->Dispatch([this] { form->FormCreate(form.get()); });
    }

    void Type(const std::string& host, const std::string& port, const std::string& message)
    {
        form->Edit1->SetText(host);
        form->Edit2->SetText(port);
        form->Edit3->SetText(message);
    }

    // The click runs inside the catcher, so a message box it raises comes back as a result (shown,
    // text) and the test carries on. A press without a box returns with shown false; its outcome
    // appears in the status line later.
    ModalBoxCatcher::Seen Press()
    {
        return ModalBoxCatcher().Run([this] { form->Button1->click(); });
    }

    std::string Status() const { return form->StatusBar1->SimpleText(); }

    bool WaitForStatus(const std::string& status)
    {
        return WaitUntil([&] { return Status() == status; });
    }

    // Waits until some connection of the receiver carries exactly bytes.
    bool WaitForMessage(TestReceiver& at, const std::string& bytes)
    {
        // Pump runs on every poll because Connections only reflects what it has taken in so far.
        // The comparison is on the whole content: "hello" written twice on one connection reads
        // "hellohello" and does not match.
        return WaitUntil([&] {
            at.Pump();
            for (auto& connection : at.Connections())
                if (connection.bytes == bytes) return true;
            return false;
        });
    }

    std::string Here() const { return std::to_string(receiver.Port()); }

    // Members are destroyed in reverse order, so the form goes first, while the counter, receiver
    // and name server it uses still exist. A new member that the form refers to belongs above it.
    LateNameServer names;   // lets lookups still waiting end when the test does
    TestReceiver receiver;  // outlives the window's connections
    int connectEvents = 0;  // before the window, whose client counts into it
    std::unique_ptr<Sender::TForm1> form;
};

TEST_F(SenderPress, StartUpConnectsOnceWritesNothingAndLeavesTheFlagClear)
{
    ASSERT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return receiver.Connections().size() == 1;
    }));
    // The receiver has accepted the connection, yet the client is only Active: Connected stays
    // false and OnConnect has not run. Code that waited for either after start-up would wait in
    // vain.
    EXPECT_TRUE(form->TcpClient1->Active());
    EXPECT_FALSE(form->TcpClient1->Connected());
    EXPECT_EQ(connectEvents, 0);

    form->close();
    EXPECT_FALSE(form->TcpClient1->Active());
    // The end of the connection is awaited before its bytes are checked, since only then is it
    // settled that nothing more can arrive.
    ASSERT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return receiver.Connections()[0].ended;
    }));
    EXPECT_EQ(receiver.Connections()[0].bytes, "");
    EXPECT_EQ(receiver.Connections().size(), 1u);
}

struct MessageCase {
    const char* name;
    std::string message;
};

class SenderPressMessages : public SenderPress, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(SenderPressMessages, PutExactlyTheMessageBytesOnTheWire)
{
    const std::string& message = GetParam().message;
    Type("127.0.0.1", Here(), message);
    EXPECT_FALSE(Press().shown);
    EXPECT_TRUE(WaitForStatus(std::to_string(message.size()) + " bytes sent!")) << Status();
    form->close();  // ends the connection, so everything that was sent has arrived
    ASSERT_TRUE(WaitUntil([&] {
        receiver.Pump();
        for (auto& connection : receiver.Connections())
            if (!connection.ended) return false;
        return true;
    }));
    // The start-up connection may carry the message or stay empty beside a fresh one, so the test
    // does not care which was used. It counts the connections with content: a message split over
    // two or sent twice gives 2 and fails, and the empty message must give 0.
    int carrying = 0;
    for (auto& connection : receiver.Connections()) {
        if (!connection.bytes.empty()) {
            ++carrying;
            EXPECT_EQ(connection.bytes, message);  // no zero, no length, no line end
        }
    }
    EXPECT_EQ(carrying, message.empty() ? 0 : 1);
}

// Sizes are bytes, not characters: the Utf8 case has four letters, two of them two bytes long, so
// its status must read "6 bytes sent!". Max255 is the longest message accepted.
INSTANTIATE_TEST_SUITE_P(Table, SenderPressMessages,
                         ::testing::Values(MessageCase{"Hello", "hello"}, MessageCase{"Empty", ""},
                                           MessageCase{"Max255", std::string(255, 'a')},
                                           MessageCase{"Utf8", "gr\xc3\xbc\xc3\x9f"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderPress, AnEmptyMessageEndsItsConnectionSoTheReceiverSeesItNow)
{
    // Waiting for the start-up connection before pressing ensures that index 0 below means that
    // connection. With no bytes to receive, its end is the only thing the receiver can notice.
    ASSERT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return receiver.Connections().size() == 1;
    }));
    Type("127.0.0.1", Here(), "");
    Press();
    EXPECT_TRUE(WaitForStatus("0 bytes sent!"));
    EXPECT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return receiver.Connections()[0].ended;
    }));
}

TEST_F(SenderPress, RefusesAMessageTooLongForTheBufferAndSendsNothing)
{
    // One byte over the limit of 255. The refusal comes as a box during the click, and the status
    // line stays as it was.
    Type("127.0.0.1", Here(), std::string(256, 'b'));
    auto seen = Press();
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, "The message is 256 bytes long; at most 255 bytes can be sent.");
    EXPECT_EQ(Status(), "");
    form->close();
    // The start-up connection may not have been taken in yet, so the list is checked for being
    // non-empty before index 0 is read.
    ASSERT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return !receiver.Connections().empty() && receiver.Connections()[0].ended;
    }));
    for (auto& connection : receiver.Connections()) EXPECT_EQ(connection.bytes, "");
}

struct PortCase {
    const char* name;
    const char* typed;
    const char* remotePort;  // nullptr: refused by StrToInt
};

class SenderPressPorts : public SenderPress, public ::testing::WithParamInterface<PortCase> {};

TEST_P(SenderPressPorts, NormaliseTheTypedPortOrRefuseIt)
{
    const PortCase& port = GetParam();
    Type("localhost ", port.typed, "x");
    auto seen = Press();
    // This holds for refused ports too: the host is already assigned when the port fails to
    // convert, while RemotePort below still has the value from SetUp.
    EXPECT_EQ(form->TcpClient1->RemoteHost(), "localhost ");  // assigned as typed, blanks and all
    if (port.remotePort) {
        EXPECT_FALSE(seen.shown);
        EXPECT_EQ(form->TcpClient1->RemotePort(), port.remotePort);
    } else {
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ(seen.text.toStdString(), "'" + std::string(port.typed) + "' is not a valid integer value.");
        EXPECT_EQ(form->TcpClient1->RemotePort(), Here());
        EXPECT_EQ(Status(), "");
    }
}

// Leading blanks, a sign and a hexadecimal prefix are accepted and the result is written back in
// decimal: "$50", "0x50" and "x50" all become 5 * 16 = "80", and the zero in "  012345" is dropped
// without making it octal. Blanks or letters after the digits are refused, as is 2147483648, one
// more than a 32-bit signed integer holds. -1 and 70000 are valid integers, so they pass here and
// fail only when sending.
INSTANTIATE_TEST_SUITE_P(Table, SenderPressPorts,
                         ::testing::Values(PortCase{"LeadingBlanksAndZero", "  012345", "12345"},
                                           PortCase{"Plus", "+80", "80"}, PortCase{"Dollar", "$50", "80"},
                                           PortCase{"ZeroX", "0x50", "80"}, PortCase{"X", "x50", "80"},
                                           PortCase{"MinusOne", "-1", "-1"}, PortCase{"TooLarge", "70000", "70000"},
                                           PortCase{"TrailingBlank", "12345 ", nullptr}, PortCase{"Empty", "", nullptr},
                                           PortCase{"InnerBlank", "1 2", nullptr},
                                           PortCase{"TrailingLetter", "80x", nullptr},
                                           PortCase{"Overflow", "2147483648", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderPress, APortOutsideTheTcpRangeIsReportedAndNothingIsSent)
{
    // Both values convert to integers, so the range error has to come from the send and appear in
    // the status line.
    for (const char* port : {"-1", "70000"}) {
        Type("127.0.0.1", port, "hello");
        Press();
        // 70000 must not wrap onto port 4464, nor -1 onto 65535.
        EXPECT_TRUE(WaitForStatus("Not sent: " + ErrorText(ERANGE))) << port << ": " << Status();
    }
    receiver.Pump();
    for (auto& connection : receiver.Connections()) EXPECT_EQ(connection.bytes, "");
}

TEST_F(SenderPress, WithNoReceiverListeningSaysSoAndKeepsRunning)
{
    receiver.StopListening();
    Type("127.0.0.1", Here(), "hello");
    Press();
    EXPECT_TRUE(WaitForStatus("Not sent: " + ErrorText(ECONNREFUSED))) << Status();
}

TEST_F(SenderPress, TenPressesInARowDeliverTenMessages)
{
    // The receiver reads each message and closes its connection, as harbor does.
    for (int i = 0; i < 10; ++i) {
        // The number makes every message different, so a wait cannot be satisfied by one that
        // arrived earlier.
        std::string message = "message " + std::to_string(i);
        Type("127.0.0.1", Here(), message);
        Press();
        ASSERT_TRUE(WaitForStatus(std::to_string(message.size()) + " bytes sent!")) << i << ": " << Status();
        ASSERT_TRUE(WaitForMessage(receiver, message)) << i;
        // Only connections that brought a message are closed; an idle one without bytes stays
        // open.
        for (auto& connection : receiver.Connections())
            if (!connection.bytes.empty()) connection.socket.Reset();
    }
}

TEST_F(SenderPress, AReceiverThatResetTheConnectionDoesNotStopTheNextPress)
{
    ASSERT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return receiver.Connections().size() == 1;
    }));
    ResetConnection(receiver.Connections()[0].socket);  // as a receiver that was killed
    // The first message must get through although the connection held by the client is dead; the
    // second shows that recovering from this left the client usable.
    for (const char* message : {"after reset", "and again"}) {
        Type("127.0.0.1", Here(), message);
        Press();
        EXPECT_TRUE(WaitForMessage(receiver, message)) << message;
    }
}

TEST_F(SenderPress, AChangedDestinationDropsTheConnectionToThePreviousOne)
{
    TestReceiver other;
    ASSERT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return receiver.Connections().size() == 1;
    }));
    // Only the port differs from the start-up destination. The idle connection to the old port
    // must not be reused, and its end below shows that it was dropped as well.
    Type("127.0.0.1", std::to_string(other.Port()), "elsewhere");
    Press();
    EXPECT_TRUE(WaitForMessage(other, "elsewhere"));
    EXPECT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return receiver.Connections()[0].ended;
    }));
}

TEST_F(SenderPress, EnterInAFieldDoesNotSend)
{
    Type("127.0.0.1", Here(), "hello");
    for (TEdit* edit : {form->Edit1, form->Edit2, form->Edit3}) QTest::keyClick(edit, Qt::Key_Return);
    // A click or send queued by the Return keys would run here; checking the status without this
    // could pass before it had a chance to act.
    QCoreApplication::processEvents();
    EXPECT_EQ(Status(), "");
    receiver.Pump();
    for (auto& connection : receiver.Connections()) EXPECT_EQ(connection.bytes, "");
}

struct LookupEnd {
    const char* name;
    HostResolution found;
    std::string status;  // once the lookup has ended
};

class SenderPressNames : public SenderPress, public ::testing::WithParamInterface<LookupEnd> {};

TEST_P(SenderPressNames, SaySendingWhileTheNameIsLookedUpAndThenHowItWent)
{
    Type("harbor.test", Here(), "hello");
    EXPECT_FALSE(Press().shown);
    // The press is over and the window shows it while the lookup still waits.
    ASSERT_TRUE(names.WaitForQuestions("harbor.test"));
    EXPECT_EQ(Status(), "Sending 5 bytes to harbor.test port " + Here() + "...");
    // Running events must not change the text, as no result can exist until the answer is given.
    QCoreApplication::processEvents();
    EXPECT_EQ(Status(), "Sending 5 bytes to harbor.test port " + Here() + "...");

    names.Answer("harbor.test", GetParam().found);
    EXPECT_TRUE(WaitForStatus(GetParam().status)) << Status();
    if (GetParam().found.error == 0) {
        EXPECT_TRUE(WaitForMessage(receiver, "hello"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SenderPressNames,
                         ::testing::Values(LookupEnd{"Found", LateNameServer::Found("127.0.0.1"), "5 bytes sent!"},
                                           LookupEnd{"NotFound", LateNameServer::Failure(EAI_AGAIN),
                                                     "Not sent: " + ErrorText(EAI_AGAIN)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderPress, ClosingTheWindowDuringALookupDoesNotWaitForItAndNothingRunsAfter)
{
    Type("harbor.test", Here(), "hello");
    Press();
    ASSERT_TRUE(names.WaitForQuestions("harbor.test"));
    form->close();
    form.reset();
    // The form is destroyed by now, so a count of 1 proves that neither close nor the destructor
    // waited for the lookup to end.
    EXPECT_EQ(names.Waiting("harbor.test"), 1);  // still waiting: nobody waited for it

    names.Answer("harbor.test", LateNameServer::Found("127.0.0.1"));
    // The answer comes after the window is gone. Once Holders has dropped to 0, pending events are
    // run so that anything the late answer queued would act here, within the test, before the
    // bytes are checked.
    ASSERT_TRUE(WaitUntil([&] { return names.Holders() == 0; }));
    QCoreApplication::processEvents();
    receiver.Pump();
    for (auto& connection : receiver.Connections()) EXPECT_EQ(connection.bytes, "");
}

// The status line after each press and after each result, in order.
class StatusSteps {
public:
    explicit StatusSteps(Sender::TForm1& form) : form_(form)
    {
        auto shown = form.TcpClient1->OnSendDone;
        // The form's own handler runs first, so Record reads the text that this result produced.
        // The replacement captures this and is not undone on destruction, so all expected results
        // must arrive while the object lives; its users wait for Results() == 2 before they end.
        form.TcpClient1->OnSendDone = [this, shown](TObject* sender, const TSendDone& done) {
            shown(sender, done);
            ++results_;
            Record("result of press " + std::to_string(done.Number));
        };
    }
    void Record(const std::string& after) { steps_.push_back({after, form_.StatusBar1->SimpleText()}); }
    int Results() const { return results_; }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (auto& step : steps_) texts.push_back(step.second);
        return texts;
    }
    // Printing from the destructor gives the sequence even when a failed ASSERT leaves the test
    // early.
    ~StatusSteps()
    {
        for (auto& [after, text] : steps_) std::cout << "  after " << after << ": \"" << text << "\"\n";
    }

private:
    Sender::TForm1& form_;
    std::vector<std::pair<std::string, std::string>> steps_;
    int results_ = 0;
};

TEST_F(SenderPress, AnEarlierPressThatTimesOutLaterNamesItsDestinationAndTheWindowAnswersMeanwhile)
{
    SilentPeer off;  // a machine that is switched off
    // A silent peer never answers, so this limit decides when press 1 fails; one second leaves
    // room for press 2 to finish first.
    form->TcpClient1->SetAnswerLimit(1s);
    StatusSteps steps(*form);
    std::string offPort = std::to_string(off.Port());
    Type("127.0.0.1", offPort, "to nobody");
    Press();
    steps.Record("press 1");
    EXPECT_EQ(Status(), "Sending 9 bytes to 127.0.0.1 port " + offPort + "...");

    // The window takes typing while the attempt waits, and the next press
    // is a message of its own to where it was typed.
    QTest::keyClick(form->Edit3, Qt::Key_End);
    QTest::keyClicks(form->Edit3, "x");
    EXPECT_EQ(form->Edit3->Text(), "to nobodyx");
    Type("127.0.0.1", Here(), "to the receiver");
    Press();
    steps.Record("press 2");
    ASSERT_TRUE(WaitForStatus("15 bytes sent!")) << Status();
    EXPECT_TRUE(WaitForMessage(receiver, "to the receiver"));

    // The second result is the timeout of press 1. A failure of an earlier press replaces the
    // newer "15 bytes sent!", and it names its destination because it is not about the latest
    // press.
    ASSERT_TRUE(WaitUntil([&] { return steps.Results() == 2; }));
    EXPECT_EQ(Status(), "Not sent to 127.0.0.1 port " + offPort + ": " + ErrorText(ETIMEDOUT));
    EXPECT_EQ(steps.Texts().back(), Status());
}

TEST_F(SenderPress, AnEarlierPressThatSucceedsLaterLeavesTheLatestResultStanding)
{
    // Closing the listener leaves a known port that refuses connections.
    TestReceiver refusing;
    refusing.StopListening();
    StatusSteps steps(*form);
    Type("harbor.test", Here(), "hello");  // its name server is slow
    Press();
    steps.Record("press 1");
    ASSERT_TRUE(names.WaitForQuestions("harbor.test"));
    Type("127.0.0.1", std::to_string(refusing.Port()), "refused");
    Press();
    steps.Record("press 2");
    std::string refused = "Not sent: " + ErrorText(ECONNREFUSED);
    ASSERT_TRUE(WaitForStatus(refused)) << Status();

    names.Answer("harbor.test", LateNameServer::Found("127.0.0.1"));
    EXPECT_TRUE(WaitForMessage(receiver, "hello"));  // sent once, to where it was typed
    // Without waiting for the second result, the unchanged text would prove nothing: the success
    // of press 1 might still be on its way.
    ASSERT_TRUE(WaitUntil([&] { return steps.Results() == 2; }));
    EXPECT_EQ(Status(), refused);
}

// A receiver that ends its own sending side as soon as it accepts and then
// reads the message, as `ncat -l < /dev/null` does; on a thread of its own,
// so its end races the press as it would from another program.
class ClosingEarlyReceiver {
public:
    explicit ClosingEarlyReceiver(int messages)
    {
        EXPECT_TRUE(listener_.socket.IsOpen()) << "listen: " << std::system_category().message(errno);
        // Started in the body, when every member is constructed, because Serve uses the listener,
        // the stop flag and the mutex from its first step.
        thread_ = std::thread([this, messages] { Serve(messages); });
    }
    ~ClosingEarlyReceiver()
    {
        // The flag must be set before the join, as Serve could otherwise wait for a full Patience
        // per connection. Readable checks it between polls of 20 ms, so the join is short.
        stop_ = true;
        thread_.join();
    }

    int Port() const { return listener_.port; }
    // Returns a copy made under the lock, because Serve appends to the list from its own thread.
    std::vector<std::string> Messages()
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    // True when there is something to read, including an end or an error, which recv then reports.
    // False once the receiver is being stopped or Patience has run out; a failed poll counts as an
    // empty slice and is tried again.
    bool Readable(int fd)
    {
        for (auto until = std::chrono::steady_clock::now() + Patience; !stop_;) {
            pollfd state{fd, POLLIN, 0};
            if (::poll(&state, 1, 20) > 0) return true;
            if (std::chrono::steady_clock::now() > until) break;
        }
        return false;
    }

    void Serve(int messages)
    {
        for (int i = 0; i < messages && Readable(listener_.socket.Get()); ++i) {
            FileDescriptor connection(::accept4(listener_.socket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            ::shutdown(connection.Get(), SHUT_WR);
            // courier's start-up connection brings nothing and stays open:
            // read until a message has come, or the connection has ended.
            std::string bytes;
            char buffer[512];
            while (Readable(connection.Get())) {
                // TCP may deliver a message in pieces, so they are collected until it is complete.
                // Zero (the end) and a negative result (an error) both stop the reading, and what
                // has come so far is kept.
                ssize_t n = ::recv(connection.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) break;
                bytes.append(buffer, static_cast<std::size_t>(n));
                if (bytes.size() >= 8) break;  // every message of the test is this long
            }
            // Held only for the append, never while waiting on a socket, so Messages does not
            // block the test for long.
            std::lock_guard lock(mutex_);
            messages_.push_back(bytes);
        }
    }

    loopback::Listener listener_ = loopback::Listen(16);
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread thread_;
};

TEST_F(SenderPress, AReceiverThatEndsItsSendingSideAtOnceGetsEveryMessage)
{
    constexpr int Presses = 40;
    ClosingEarlyReceiver early(Presses);
    for (int i = 0; i < Presses; ++i) {
        char message[16];
        // Two digits keep every message at eight bytes, from "press 00" to "press 39"; the
        // receiver's stop condition and the status expected below both depend on it.
        std::snprintf(message, sizeof message, "press %02d", i);
        Type("127.0.0.1", std::to_string(early.Port()), message);
        Press();
        ASSERT_TRUE(WaitForStatus("8 bytes sent!")) << i << ": " << Status();
        // The status is the sender's view only; this confirms that the message was read at the
        // other end.
        ASSERT_TRUE(WaitUntil([&] {
            auto arrived = early.Messages();
            return std::find(arrived.begin(), arrived.end(), message) != arrived.end();
        })) << i;
    }
}

// A receiver that lost the idle start-up connection without a word (as one
// that restarted): the message is written into a connection nobody holds,
// and the reset that answers it says nothing about whether it was read.
TEST_F(SenderPress, AMessageWrittenButAnsweredByAResetIsNotConfirmedAndNotSentAgain)
{
    ASSERT_TRUE(WaitUntil([&] {
        receiver.Pump();
        return receiver.Connections().size() == 1;
    }));
    if (!DropSilently(receiver.Connections()[0].socket)) GTEST_SKIP() << "TCP_REPAIR needs CAP_NET_ADMIN";
    // Nothing arrives to mark the end of a connection dropped silently, so its record is set by
    // hand before Pump runs again.
    receiver.Connections()[0].ended = true;
    Type("127.0.0.1", Here(), "once at most");
    Press();
    EXPECT_TRUE(WaitForStatus("Not confirmed: " + ErrorText(ECONNRESET))) << Status();
    // Gives a repeated send the chance to show up as a second connection before they are counted.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        receiver.Pump();
    }
    EXPECT_EQ(receiver.Connections().size(), 1u) << "sent again on a fresh connection";
}

// What the status line says for each kind of result, the latest press's and
// an earlier one's that ends after it.
TEST_F(SenderPress, EachResultHasItsOwnWordsAndALateOneNamesItsDestination)
{
    struct Row {
        bool latest;
        int count;
        int error;
        bool unconfirmed;
        std::string status;  // empty: unchanged
    };
    const std::string before = "before";
    const Row rows[] = {
        {true, 5, 0, false, "5 bytes sent!"},
        {true, 0, ECONNREFUSED, false, "Not sent: " + ErrorText(ECONNREFUSED)},
        {true, 0, ECONNRESET, true, "Not confirmed: " + ErrorText(ECONNRESET)},
        {true, 0, ETIMEDOUT, true, "Not confirmed: " + ErrorText(ETIMEDOUT)},
        {false, 5, 0, false, ""},
        {false, 0, ETIMEDOUT, false, "Not sent to 10.9.9.9 port 80: " + ErrorText(ETIMEDOUT)},
        {false, 0, ECONNRESET, true, "Not confirmed by 10.9.9.9 port 80: " + ErrorText(ECONNRESET)},
    };
    for (const Row& row : rows) {
        form->StatusBar1->SetSimpleText(before);
        TSendDone done;
        // A result belongs to the latest press when its number equals Sends(). One more is simply
        // a number that does not match, which is enough to be treated as another press.
        done.Number = form->TcpClient1->Sends() + (row.latest ? 0 : 1);
        done.Count = row.count;
        done.Error = row.error;
        done.Unconfirmed = row.unconfirmed;
        done.Host = "10.9.9.9";
        done.Port = "80";
        // The handler is called directly, without any network, so the text can be checked at once.
        // Starting each row from "before" reveals whether it was left alone, as with a late
        // success.
        form->TcpClient1SendResult(form->TcpClient1.get(), done);
        EXPECT_EQ(Status(), row.status.empty() ? before : row.status);
    }
}

}  // namespace
