// courier's window against receivers that misbehave: one that reads a
// message and closes, resets, stops listening, or goes away altogether.
// courier must keep running (SIGPIPE at its default, deadly action) and its
// status line must tell the truth about every press.
#include "sender_window.h"

#include "components/application.h"
#include "loopback.h"
#include "modal_box.h"
#include "sockets/address.h"
#include "stress_support.h"
#include "test_receiver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

namespace {

class SenderAgainstFaultyReceivers : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_DFL);  // a send that raised SIGPIPE ends the test
        receiver = std::make_unique<TestReceiver>();
        receiverPort = receiver->Port();
        form = std::make_unique<Sender::TForm1>();
        form->TcpClient1->SetRemotePort(std::to_string(receiverPort));
        form->Loaded();
        Application->Dispatch([this] { form->FormCreate(form.get()); });
    }

    std::string Status() const { return form->StatusBar1->SimpleText(); }

    // Types the destination and message and presses Send; no error box may appear.
    void Press(const std::string& message)
    {
        form->Edit1->SetText("127.0.0.1");
        form->Edit2->SetText(std::to_string(receiverPort));
        form->Edit3->SetText(message);
        form->StatusBar1->SetSimpleText("");
        EXPECT_FALSE(ModalBoxCatcher().Run([this] { form->Button1->click(); }).shown);
    }

    bool Arrived(const std::string& message)
    {
        return WaitUntil([&] {
            if (!receiver) return false;
            receiver->Pump();
            for (auto& connection : receiver->Connections())
                if (connection.bytes == message) return true;
            return false;
        });
    }

    std::unique_ptr<TestReceiver> receiver;
    int receiverPort = 0;
    std::unique_ptr<Sender::TForm1> form;
};

enum class Outcome { Delivered, Refused };

// The receiver of a test and the port courier is told to send to.
struct ReceiverSide {
    std::unique_ptr<TestReceiver>& receiver;
    int& port;

    void ForEachConnection(const std::function<void(TestReceiver::Connection&)>& act)
    {
        if (!receiver) return;
        receiver->Pump();
        for (auto& connection : receiver->Connections())
            if (connection.socket.IsOpen()) act(connection);
    }
    void Restart()
    {
        receiver = std::make_unique<TestReceiver>();
        port = receiver->Port();
    }
};

struct Step {
    const char* name;
    std::function<void(ReceiverSide)> before;  // what the receiver does just before the press
    Outcome outcome;
};

const Step Steps[] = {
    {"a new receiver", [](ReceiverSide side) { side.Restart(); }, Outcome::Delivered},
    {"the receiver read the last message and closed",
     [](ReceiverSide side) { side.ForEachConnection([](auto& c) { c.socket.Reset(); }); }, Outcome::Delivered},
    {"the receiver reset every connection",
     [](ReceiverSide side) { side.ForEachConnection([](auto& c) { ResetConnection(c.socket); }); }, Outcome::Delivered},
    {"the receiver keeps the last connection open", [](ReceiverSide) {}, Outcome::Delivered},
    {"the receiver stopped listening and reset its connections",
     [](ReceiverSide side) {
         side.receiver->StopListening();
         side.ForEachConnection([](auto& c) { ResetConnection(c.socket); });
     },
     Outcome::Refused},
    {"a new receiver after a refusal", [](ReceiverSide side) { side.Restart(); }, Outcome::Delivered},
    {"the receiver was killed", [](ReceiverSide side) { side.receiver.reset(); }, Outcome::Refused},
    {"nothing listens, again", [](ReceiverSide) {}, Outcome::Refused},
};

TEST_F(SenderAgainstFaultyReceivers, EveryPressIsReportedTruthfullyAndCourierKeepsRunning)
{
    constexpr int Rounds = 25;
    for (int round = 0; round < Rounds; ++round) {
        for (const Step& step : Steps) {
            std::string message = "round " + std::to_string(round) + ": " + step.name;
            step.before({receiver, receiverPort});
            Press(message);
            if (step.outcome == Outcome::Delivered) {
                std::string sent = std::to_string(message.size()) + " bytes sent!";
                ASSERT_TRUE(WaitUntil([&] { return Status() == sent; })) << message << "\nstatus: " << Status();
                ASSERT_TRUE(Arrived(message)) << message;
            } else {
                std::string refused = "Not sent: " + ErrorText(ECONNREFUSED);
                ASSERT_TRUE(WaitUntil([&] { return Status() == refused; })) << message << "\nstatus: " << Status();
            }
        }
    }
}

TEST_F(SenderAgainstFaultyReceivers, AReceiverThatResetsAfterReadingDoesNotCostTheNextMessages)
{
    // Like harbor with unread bytes: read part of each message, then close,
    // which resets the connection under the sender.
    constexpr int Presses = 100;
    for (int i = 0; i < Presses; ++i) {
        std::string message = Pattern(200 + i % 55, static_cast<char>('a' + i % 26));
        Press(message);
        std::string sent = std::to_string(message.size()) + " bytes sent!";
        ASSERT_TRUE(WaitUntil([&] { return Status() == sent; })) << i << ": " << Status();
        ASSERT_TRUE(Arrived(message)) << i;
        ReceiverSide{receiver, receiverPort}.ForEachConnection([](auto& c) {
            if (!c.bytes.empty()) ResetConnection(c.socket);
        });
    }
}

}  // namespace
