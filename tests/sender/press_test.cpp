#include "sender_window.h"

#include "address.h"
#include "application.h"
#include "late_name_server.h"
#include "loopback.h"
#include "modal_box.h"
#include "test_receiver.h"

#include <gtest/gtest.h>

#include <QtTest/QTest>

#include <csignal>
#include <memory>

namespace {

// courier's window aimed, as its design-time destination, at a receiver of
// the test's own, and started as the application would start it.
class SenderPress : public ::testing::Test {
protected:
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

    ModalBoxCatcher::Seen Press() { return ModalBoxCatcher().Run([this] { form->Button1->click(); }); }

    std::string Status() const { return form->StatusBar1->SimpleText(); }

    bool WaitForStatus(const std::string& status)
    {
        return WaitUntil([&] { return Status() == status; });
    }

    // Waits until some connection of the receiver carries exactly bytes.
    bool WaitForMessage(TestReceiver& at, const std::string& bytes)
    {
        return WaitUntil([&] {
            at.Pump();
            for (auto& connection : at.Connections())
                if (connection.bytes == bytes) return true;
            return false;
        });
    }

    std::string Here() const { return std::to_string(receiver.Port()); }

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
    EXPECT_TRUE(form->TcpClient1->Active());
    EXPECT_FALSE(form->TcpClient1->Connected());
    EXPECT_EQ(connectEvents, 0);

    form->close();
    EXPECT_FALSE(form->TcpClient1->Active());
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
    int carrying = 0;
    for (auto& connection : receiver.Connections()) {
        if (!connection.bytes.empty()) {
            ++carrying;
            EXPECT_EQ(connection.bytes, message);  // no zero, no length, no line end
        }
    }
    EXPECT_EQ(carrying, message.empty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Table, SenderPressMessages, ::testing::Values(
    MessageCase{"Hello", "hello"}, MessageCase{"Empty", ""}, MessageCase{"Max255", std::string(255, 'a')},
    MessageCase{"Utf8", "gr\xc3\xbc\xc3\x9f"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderPress, AnEmptyMessageEndsItsConnectionSoTheReceiverSeesItNow)
{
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
    Type("127.0.0.1", Here(), std::string(256, 'b'));
    auto seen = Press();
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, "The message is 256 bytes long; at most 255 bytes can be sent.");
    EXPECT_EQ(Status(), "");
    form->close();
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

INSTANTIATE_TEST_SUITE_P(Table, SenderPressPorts, ::testing::Values(
    PortCase{"LeadingBlanksAndZero", "  012345", "12345"}, PortCase{"Plus", "+80", "80"},
    PortCase{"Dollar", "$50", "80"}, PortCase{"ZeroX", "0x50", "80"}, PortCase{"X", "x50", "80"},
    PortCase{"MinusOne", "-1", "-1"}, PortCase{"TooLarge", "70000", "70000"},
    PortCase{"TrailingBlank", "12345 ", nullptr}, PortCase{"Empty", "", nullptr},
    PortCase{"InnerBlank", "1 2", nullptr}, PortCase{"TrailingLetter", "80x", nullptr},
    PortCase{"Overflow", "2147483648", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderPress, APortOutsideTheTcpRangeIsReportedAndNothingIsSent)
{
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
        std::string message = "message " + std::to_string(i);
        Type("127.0.0.1", Here(), message);
        Press();
        ASSERT_TRUE(WaitForStatus(std::to_string(message.size()) + " bytes sent!")) << i << ": " << Status();
        ASSERT_TRUE(WaitForMessage(receiver, message)) << i;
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
    QCoreApplication::processEvents();
    EXPECT_EQ(Status(), "Sending 5 bytes to harbor.test port " + Here() + "...");

    names.Answer("harbor.test", GetParam().found);
    EXPECT_TRUE(WaitForStatus(GetParam().status)) << Status();
    if (GetParam().found.error == 0) {
        EXPECT_TRUE(WaitForMessage(receiver, "hello"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SenderPressNames, ::testing::Values(
    LookupEnd{"Found", LateNameServer::Found("127.0.0.1"), "5 bytes sent!"},
    LookupEnd{"NotFound", LateNameServer::Failure(EAI_AGAIN), "Not sent: " + ErrorText(EAI_AGAIN)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SenderPress, ClosingTheWindowDuringALookupDoesNotWaitForItAndNothingRunsAfter)
{
    Type("harbor.test", Here(), "hello");
    Press();
    ASSERT_TRUE(names.WaitForQuestions("harbor.test"));
    form->close();
    form.reset();
    EXPECT_EQ(names.Waiting("harbor.test"), 1);  // still waiting: nobody waited for it

    names.Answer("harbor.test", LateNameServer::Found("127.0.0.1"));
    ASSERT_TRUE(WaitUntil([&] { return names.Holders() == 0; }));
    QCoreApplication::processEvents();
    receiver.Pump();
    for (auto& connection : receiver.Connections()) EXPECT_EQ(connection.bytes, "");
}

}  // namespace
