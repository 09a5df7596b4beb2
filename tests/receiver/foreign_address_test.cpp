/*
 * Creates the window with a listening address from a block reserved for documentation, so binding
 * fails with EADDRNOTAVAIL and only the status line tells.
 */
#include "receiver_window.h"

#include "components/application.h"
#include "modal_box.h"
#include "sockets/address.h"

#include <gtest/gtest.h>

using Receiver::Form1;

TEST(ReceiverOnAnAddressNotOfThisMachine, OpensWithoutABoxAndSaysItIsNotListening)
{
    auto seen = ModalBoxCatcher().Run([] { Application->CreateForm(Form1); });
    EXPECT_FALSE(seen.shown);
    EXPECT_FALSE(Form1->TcpServer1->Listening());
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Not listening on 192.0.2.1 port 12345: " + ErrorText(EADDRNOTAVAIL));
}
