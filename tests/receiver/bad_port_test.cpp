/*
 * Creates the receiver window while its port setting reads "abc" and checks that the error box
 * comes first and the window then exists without listening.
 */
#include "receiver_window.h"

#include "components/application.h"
#include "modal_box.h"

#include <gtest/gtest.h>

using Receiver::Form1;

TEST(ReceiverWithABadPortText, ShowsTheErrorBoxBeforeTheWindowThenOpensItNotListening)
{
    auto seen = ModalBoxCatcher().Run([] { Application->CreateForm(Form1); });
    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, "'abc' is not a valid integer value.");
    EXPECT_EQ(seen.title.toStdString(), Application->Title());
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_FALSE(seen.mainWindowVisible);

    // The form must exist despite the error; the checks below dereference it.
    ASSERT_NE(Form1, nullptr);
    EXPECT_FALSE(Form1->TcpServer1->Listening());
    EXPECT_EQ(Form1->StatusBar1->SimpleText(),
              "Not listening on port abc (every address of this machine): 'abc' is not a valid integer value");
}
