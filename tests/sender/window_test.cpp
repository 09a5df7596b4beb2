/*
 * Checks the sender's form as built, without any connection: captions, positions, sizes and font
 * against fixed design values, then the order in which Tab moves the focus. The first test looks
 * at a form that is only constructed; the second also loads, shows and activates it, since focus
 * needs an active window.
 */
#include "sender_window.h"

#include "components/application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QtTest/QTest>

namespace {

TEST(SenderWindow, IsBuiltAsDesigned)
{
    Sender::TForm1 form;
    EXPECT_EQ(form.Caption(), "Form1");
    EXPECT_EQ(form.size(), QSize(266, 132));
    EXPECT_EQ(form.pos(), QPoint(444, 146));
    EXPECT_EQ(QFontInfo(form.font()).family(), "Tahoma");

    struct LabelDesign {
        TLabel* label;
        const char* caption;
        QPoint place;
        int designedWidth;
    };
    for (auto [label, caption, place, width] :
         {LabelDesign{form.Label3, "To: ", {8, 11}, 19}, LabelDesign{form.Label1, "Port Number:", {8, 35}, 64},
          LabelDesign{form.Label2, "Message:", {8, 59}, 46}}) {
        EXPECT_EQ(label->Caption(), caption);
        EXPECT_EQ(label->pos(), place) << caption;
        EXPECT_EQ(label->height(), 13) << caption;
        // The width follows the rendered text, so one pixel either way is allowed: "Port Number:"
        // may measure 63 to 65.
        EXPECT_NEAR(label->width(), width, 1) << caption;
    }
    EXPECT_EQ(form.Edit1->geometry(), QRect(72, 8, 153, 21));
    EXPECT_EQ(form.Edit2->geometry(), QRect(72, 32, 153, 21));
    EXPECT_EQ(form.Edit3->geometry(), QRect(72, 56, 153, 21));
    EXPECT_EQ(form.Button1->geometry(), QRect(96, 83, 75, 25));
    EXPECT_EQ(form.Button1->text(), "Send");
    EXPECT_FALSE(form.Button1->isDefault());
    EXPECT_FALSE(form.Button1->autoDefault());
    EXPECT_EQ(form.StatusBar1->geometry(), QRect(0, 113, 266, 19));
    EXPECT_EQ(form.StatusBar1->SimpleText(), "");
    for (TEdit* edit : {form.Edit1, form.Edit2, form.Edit3}) EXPECT_EQ(edit->Text(), "");
    EXPECT_EQ(form.TcpClient1->BlockMode(), bmNonBlocking);
    // Construction alone must not start the client.
    EXPECT_FALSE(form.TcpClient1->Active());
}

TEST(SenderWindow, TabMovesThroughTheFieldsThenTheButton)
{
    Sender::TForm1 form;
    form.Loaded();
    form.show();
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.Edit1->setFocus();
    // Keys go to whichever widget has the focus, so each step starts where the last one ended; the
    // final Edit1 checks that the order wraps around.
    for (QWidget* next : std::initializer_list<QWidget*>{form.Edit2, form.Edit3, form.Button1, form.Edit1}) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next);
    }
}

}  // namespace
