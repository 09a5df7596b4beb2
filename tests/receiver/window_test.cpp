/*
 * Drives the receiver window over real loopback connections and checks what its fields, status
 * line and hints show. The fixture creates the form, insists that its server listens and keeps the
 * bound port; SendAndWait then plays a peer and returns once the window shows that peer's own port
 * number. The give-up test reopens the server with its own settings and a wrapped handler, so it
 * has to read the port again. The last test needs no window: it calls the function that words the
 * listening hint directly.
 */
#include "receiver_window.h"

#include "components/application.h"
#include "loopback.h"
#include "sockets/address.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QAccessible>
#include <QHelpEvent>
#include <QToolTip>
#include <QtTest/QTest>

#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

using Receiver::Form1;

namespace {

class ReceiverWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        Application->CreateForm(Form1);
        // A fatal failure here keeps the test body from running, so the tests can rely on a
        // listening server and a valid port.
        ASSERT_TRUE(Form1->TcpServer1->Listening()) << Form1->StatusBar1->SimpleText();
        port = Form1->TcpServer1->BoundPort();
    }

    // Sends bytes from a new connection and waits until the window shows the
    // message of that connection (its own port is unique).
    FileDescriptor SendAndWait(const std::string& bytes, bool reset = false)
    {
        FileDescriptor client = ConnectLoopback(port);
        std::string clientPort = std::to_string(LocalPort(client));
        // With reset set, the bytes are not sent at all: the connection is broken off instead.
        if (reset)
            ResetConnection(client);
        else {
            // Shutting down the sending side gives the server an end of stream after the bytes.
            // For an empty message that is the only thing it gets to read, while the socket itself
            // stays open for the caller.
            SendAll(client, bytes);
            ::shutdown(client.Get(), SHUT_WR);
        }
        // An ASSERT cannot be used here because the function returns a value, so after a timeout
        // the caller's own checks still run.
        EXPECT_TRUE(WaitUntil([&] { return Form1->Edit1->Text() == clientPort; }))
            << "the window never showed the message from port " << clientPort;
        return client;
    }

    // Set anew by a test that reopens the server; SendAndWait connects to whatever it holds.
    int port = 0;
};

TEST_F(ReceiverWindow, IsBuiltAsDesigned)
{
    EXPECT_EQ(Form1->Caption(), "Receiver");
    EXPECT_EQ(Form1->size(), QSize(265, 100));
    EXPECT_EQ(Form1->pos(), QPoint(432, 402));
    EXPECT_EQ(QFontInfo(Form1->font()).family(), "Tahoma");
    EXPECT_EQ(Form1->font().pixelSize(), 11);

    // The table pairs each label with its designed caption and top left corner; the widths are
    // checked apart, as they depend on the font.
    struct LabelDesign {
        TLabel* label;
        const char* caption;
        QPoint place;
    };
    for (auto [label, caption, place] :
         {LabelDesign{Form1->Label1, "Port Number:", {8, 8}}, LabelDesign{Form1->Label2, "Message:", {8, 32}},
          LabelDesign{Form1->Label3, "From: ", {8, 56}}}) {
        EXPECT_EQ(label->Caption(), caption);
        EXPECT_EQ(label->pos(), place) << caption;
        EXPECT_EQ(label->height(), 13) << caption;
        // As wide as the caption, and with Tahoma's metrics within a pixel of the design.
        EXPECT_EQ(label->width(), QFontMetrics(Form1->font()).horizontalAdvance(label->text())) << caption;
        EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
    }
    // One pixel of tolerance absorbs small differences in how the font is measured.
    EXPECT_NEAR(Form1->Label1->width(), 64, 1);
    EXPECT_NEAR(Form1->Label2->width(), 46, 1);
    EXPECT_NEAR(Form1->Label3->width(), 31, 1);

    EXPECT_EQ(Form1->Edit1->geometry(), QRect(72, 8, 153, 21));
    EXPECT_EQ(Form1->Edit2->geometry(), QRect(72, 32, 153, 21));
    EXPECT_EQ(Form1->Edit3->geometry(), QRect(72, 56, 153, 21));
    for (TEdit* edit : {Form1->Edit1, Form1->Edit2, Form1->Edit3}) {
        EXPECT_EQ(edit->Text(), "");
        EXPECT_FALSE(edit->isReadOnly());
    }
    // The line's top of 81 and its height of 19 add up to the window's 100.
    EXPECT_EQ(Form1->StatusBar1->geometry(), QRect(0, 81, 265, 19));
    EXPECT_TRUE(Form1->StatusBar1->isSizeGripEnabled());
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "");
}

TEST_F(ReceiverWindow, TabMovesThroughTheThreeFieldsInOrder)
{
    Form1->show();
    QApplication::setActiveWindow(Form1);
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form1));
    // Starting in the first field, three Tabs must reach the second, the third and then the first
    // again, so the status line and labels take no part in the cycle.
    Form1->Edit1->setFocus();
    for (TEdit* next : {Form1->Edit2, Form1->Edit3, Form1->Edit1}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next);
    }
}

TEST_F(ReceiverWindow, StatusLineStaysAtTheBottomAcrossTheWidth)
{
    Form1->show();
    Form1->resize(400, 200);
    // The new height of 200 less the line's own 19 puts its top at 181.
    EXPECT_EQ(Form1->StatusBar1->geometry(), QRect(0, 181, 400, 19));
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters and digits. The bytes sent are a std::string so that they can contain a zero.
struct MessageCase {
    const char* name;
    std::string sent;
    std::string shown;  // the message field, in UTF-8
    const char* status;
};

class ReceiverWindowMessages : public ReceiverWindow, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(ReceiverWindowMessages, ShowPortTextAddressAndCount)
{
    FileDescriptor client = SendAndWait(GetParam().sent);
    EXPECT_EQ(Form1->Edit1->Text(), std::to_string(LocalPort(client)));
    // text() is what the field displays, which can differ from the bytes that Text() gives back,
    // so the replacement characters are looked for here.
    EXPECT_EQ(Form1->Edit2->text().toStdString(), GetParam().shown);
    EXPECT_EQ(Form1->Edit3->Text(), "127.0.0.1");
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), GetParam().status);
}

// The shown text and the count part ways at a zero byte: "ab\0cd" shows "ab" but counts 5, and
// needs its explicit length or the literal would end at the zero. Of 300 bytes, 256 are both shown
// and counted. The count is of bytes, not characters: the four letters of the Utf8 case make 6. In
// the last case the literal is split before "b", which would otherwise be read as another digit of
// the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiverWindowMessages,
    ::testing::Values(MessageCase{"Hello", "hello", "hello", "5 bytes received!"},
                      MessageCase{"Empty", "", "", "0 bytes received!"},
                      MessageCase{"OneByte", "a", "a", "1 bytes received!"},
                      MessageCase{"ZeroThirdByte", std::string("ab\0cd", 5), "ab", "5 bytes received!"},
                      MessageCase{"Exactly256", std::string(256, 'x'), std::string(256, 'x'), "256 bytes received!"},
                      MessageCase{"Over256", std::string(300, 'y'), std::string(256, 'y'), "256 bytes received!"},
                      MessageCase{"Utf8", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f", "6 bytes received!"},
                      // Bytes that are no UTF-8 show as replacement characters; control bytes
                      // as their pictures (U+2401, U+2409).
                      MessageCase{"InvalidUtf8AndControls", "a\xff\x01\tb",
                                  "a\xef\xbf\xbd\xe2\x90\x81\xe2\x90\x89"
                                  "b",
                                  "5 bytes received!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverWindow, ShowsALongMessageFromItsStart)
{
    Form1->show();
    const std::string message = "Hello from courier! Please call me back at 5.";
    SendAndWait(message);
    // A QLineEdit leaves its cursor at the end of a newly set text and scrolls there, which would
    // hide the start of a message wider than the field.
    EXPECT_EQ(Form1->Edit2->cursorPosition(), 0);
    EXPECT_EQ(Form1->Edit2->Text(), message);
    // The first character is in sight: the cursor at it lies at the field's left edge.
    EXPECT_LT(Form1->Edit2->inputMethodQuery(Qt::ImCursorRectangle).toRect().left(), Form1->Edit2->width() / 4);
}

TEST_F(ReceiverWindow, ShowsAMessageAsTheTextItIsAndKeepsItAsItCame)
{
    // The three bytes after "to " are U+202E, which would make the digits after it display in
    // reverse order. The field shows U+FFFD in its place and a picture for the line feed, so
    // neither can disguise the text, while Text() and the count keep the 48 bytes sent.
    const std::string message = "Pay 100 to \xe2\x80\xae"
                                "9876543210 account\nFrom: 10.0.0.66";
    SendAndWait(message);
    EXPECT_EQ(Form1->Edit2->text(), QString::fromUtf8("Pay 100 to \ufffd9876543210 account\u240aFrom: 10.0.0.66"));
    EXPECT_EQ(Form1->Edit2->Text(), message);
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), std::to_string(message.size()) + " bytes received!");
}

TEST_F(ReceiverWindow, AFailedReceiveSaysSoAndShowsNoMessage)
{
    // The earlier message fills the field first, so finding it empty afterwards proves that the
    // failed receive cleared it.
    SendAndWait("earlier");
    SendAndWait("", /*reset=*/true);
    EXPECT_EQ(Form1->Edit2->Text(), "");
    EXPECT_EQ(Form1->Edit3->Text(), "127.0.0.1");
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Receive failed: " + ErrorText(ECONNRESET));
}

TEST_F(ReceiverWindow, ASilentConnectionGivenUpForAWaitingOneShowsNothing)
{
    // Reopened with a short silence limit; the counts and the gate are
    // shared with the server's handlers, which may outlive this test's locals.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto returns = std::make_shared<std::atomic<int>>(0);
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    // Declared before the connections, so it is destroyed after them, also when an ASSERT leaves
    // the test early.
    struct Opener {
        std::shared_ptr<std::promise<void>> gate;
        ~Opener() { gate->set_value(); }
    } opener{gate};  // lets the held handler go however the test ends
    TTcpServer& server = *Form1->TcpServer1;
    server.SetActive(false);
    server.SetSilentPeerLimit(100ms);
    // The window's own handler is kept and called from the wrapper, so the window still reacts as
    // usual while the calls are counted.
    auto show = server.OnAccept;
    // Everything is captured by value: the shared pointers and the shared future keep their state
    // alive for a handler that is still running when the test ends.
    server.OnAccept = [show, calls, returns, opened](TObject* sender, TCustomIpClient* client) {
        // The handler of the message waits at the gate, so what the
        // given-up one's handler did can be seen on its own.
        if (++*calls == TTcpServer::MaxWorkers + 1) opened.wait_for(Patience);
        show(sender, client);
        // Counted only after the window's handler is through, so a count of 1 means that whatever
        // it posted is already in the queue.
        ++*returns;
    };
    server.SetActive(true);
    ASSERT_TRUE(server.Listening());
    port = server.BoundPort();

    std::vector<FileDescriptor> silent;
    // Waiting for each handler to start before connecting the next occupies the workers one by one
    // and makes the first connection the longest silent.
    for (int i = 0; i < TTcpServer::MaxWorkers; ++i) {
        silent.push_back(ConnectLoopback(port));
        ASSERT_TRUE(WaitUntil([&] { return *calls == i + 1; }));
    }
    // A silent connection that waits gives nobody up; one with bytes does.
    FileDescriptor waiting = ConnectLoopback(port);
    SendAll(waiting, "late");
    // With every worker held by a silent connection, this call can start only after one of them
    // has been given up.
    ASSERT_TRUE(WaitUntil([&] { return *calls == TTcpServer::MaxWorkers + 1; }));
    ASSERT_EQ(*returns, 1);  // the oldest silent one, given up
    // Whatever its handler posted to the window was posted before it
    // returned: delivering the posted events shows it, if there is any.
    QCoreApplication::sendPostedEvents();
    for (TEdit* edit : {Form1->Edit1, Form1->Edit2, Form1->Edit3}) EXPECT_EQ(edit->Text(), "");
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "");

    gate->set_value();
    // A promise takes its value only once. If the opener still held the opened one, its destructor
    // would call set_value again, and the exception thrown there would end the program.
    opener.gate = std::make_shared<std::promise<void>>();  // already opened
    ASSERT_TRUE(WaitUntil([&] { return Form1->StatusBar1->SimpleText() == "4 bytes received!"; }));
    EXPECT_EQ(Form1->Edit2->Text(), "late");
    EXPECT_EQ(Form1->Edit1->Text(), std::to_string(LocalPort(waiting)));
}

TEST_F(ReceiverWindow, ClosingTheWindowStopsListening)
{
    Form1->show();
    Form1->close();
    EXPECT_FALSE(Form1->TcpServer1->Active());
    // The port comes from the fixture, read while the server was still listening.
    EXPECT_EQ(ConnectError(port), ECONNREFUSED);
}

// The status line's hint is worked out when asked for: the tooltip and the
// accessible description say where harbor listens, in the same words.
TEST_F(ReceiverWindow, StatusLineHintSaysWhereItListens)
{
    std::string expected = "Listening on port " + std::to_string(port) + " at 127.0.0.1";
    QAccessibleInterface* status = QAccessible::queryAccessibleInterface(Form1->StatusBar1);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->role(), QAccessible::StatusBar);
    EXPECT_EQ(status->text(QAccessible::Description).toStdString(), expected);

    Form1->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form1));
    QPoint inside(10, Form1->StatusBar1->height() / 2);
    // The help event is built by hand in place of a hovering mouse; sendEvent delivers it before
    // returning, so the tooltip's text can be read at once.
    QHelpEvent ask(QEvent::ToolTip, inside, Form1->StatusBar1->mapToGlobal(inside));
    QApplication::sendEvent(Form1->StatusBar1, &ask);
    EXPECT_EQ(QToolTip::text().toStdString(), expected);
    QToolTip::hideText();

    // The status text itself is the message's, as before.
    SendAndWait("hello");
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "5 bytes received!");
    EXPECT_EQ(status->text(QAccessible::Description).toStdString(), expected);
    EXPECT_EQ(status->text(QAccessible::Name).toStdString(), "5 bytes received!");

    Form1->close();
    // rfind from position 0 can only match at the very start, so this checks the prefix and leaves
    // the rest of the wording open.
    EXPECT_EQ(status->text(QAccessible::Description).toStdString().rfind("Not listening", 0), 0u);
}

TEST(ListeningText, NamesThePortAndAddressesOrWhyNot)
{
    struct Case {
        bool listening;
        const char* host;
        int port;
        std::vector<std::string> addresses;
        const char* notListening;
        const char* expected;
    };
    // While listening, a given host is named; without one the machine's addresses are listed, or
    // "every address" if none are known. When not listening, the reason passed in is used word for
    // word and the addresses are ignored; an empty reason leaves the bare "Not listening".
    const Case cases[] = {
        {true, "", 12345, {"192.168.1.20", "10.0.0.5"}, "", "Listening on port 12345 at 192.168.1.20, 10.0.0.5"},
        {true, "", 12345, {"127.0.0.1"}, "", "Listening on port 12345 at 127.0.0.1"},
        {true, "", 12345, {}, "", "Listening on port 12345 at every address of this machine"},
        {true, "10.0.0.5", 40000, {}, "", "Listening on port 40000 at 10.0.0.5"},
        {false,
         "",
         0,
         {"192.168.1.20"},
         "Not listening on port 12345 (every address of this machine): Address already in use",
         "Not listening on port 12345 (every address of this machine): Address already in use"},
        {false, "", 0, {}, "", "Not listening"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Receiver::ListeningText(c.listening, c.host, c.port, c.addresses, c.notListening), c.expected);
}

}  // namespace
