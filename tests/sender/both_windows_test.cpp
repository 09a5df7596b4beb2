/*
 * Drives both windows in one process over loopback: the receiver's form listens on a port, the
 * sender's form gets address, port and message through simulated clicks and keys, and three
 * presses of its button must each appear in the receiver's fields and in both status bars.
 */
#include "receiver_window.h"
#include "sender_window.h"

#include "components/application.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QtTest/QTest>

namespace {

TEST(BothWindows, WhatIsTypedIntoCourierAppearsInHarbor)
{
    Application->CreateForm(Receiver::Form1);
    Application->CreateForm(Sender::Form1);
    ASSERT_TRUE(Receiver::Form1->TcpServer1->Listening());
    std::string port = std::to_string(Receiver::Form1->TcpServer1->BoundPort());
    Sender::TForm1& courier = *Sender::Form1;
    Receiver::Form1->show();
    courier.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&courier));

    for (auto [field, text] : {std::pair{courier.Edit1, "127.0.0.1"}, std::pair{courier.Edit2, port.c_str()},
                               std::pair{courier.Edit3, "hello"}}) {
        QTest::mouseClick(field, Qt::LeftButton);
        QTest::keyClicks(field, text);
    }
    for (int press = 0; press < 3; ++press) {
        // Blanking the field makes each press prove itself; the text left by the press before
        // would otherwise satisfy the wait at once.
        Receiver::Form1->Edit2->SetText("");
        QTest::mouseClick(courier.Button1, Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([] { return Receiver::Form1->Edit2->Text() == "hello"; })) << "press " << press;
        EXPECT_EQ(Receiver::Form1->Edit3->Text(), "127.0.0.1");
        // Edit1 shows the sending connection's own port, not the listening one.
        EXPECT_NE(Receiver::Form1->Edit1->Text(), port);
        EXPECT_EQ(Receiver::Form1->StatusBar1->SimpleText(), "5 bytes received!");
        EXPECT_TRUE(WaitUntil([&] { return courier.StatusBar1->SimpleText() == "5 bytes sent!"; }));
    }
}

}  // namespace
