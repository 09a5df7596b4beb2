// What assistive technology learns from the windows through Qt's
// accessibility interfaces: field names from their labels, the button's
// name, the status line's text, the error box's role, and the notice a
// window in front gives of what arrived.
#include "components/application.h"
#include "components/controls.h"
#include "desktop/accessible_notice.h"
#include "loopback.h"
#include "receiver_window.h"
#include "sender_window.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMessageBox>
#include <QTimer>
#include <QtTest/QTest>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// One row of the table below: a label's caption and the accessible name that must come out of it.
struct CaptionCase {
    const char* caption;
    const char* name;
};

class AccessibleNameOfCaptionRule : public ::testing::TestWithParam<CaptionCase> {};

TEST_P(AccessibleNameOfCaptionRule, DropsMnemonicTrailingBlanksAndOneColon)
{
    EXPECT_EQ(AccessibleNameOfCaption(GetParam().caption), GetParam().name);
}

// A colon goes only from the end, and only one of them: "Odd::" keeps its first and "Time 10:30"
// is left alone. Blanks go on both sides of that colon, so "Spaced :\t " gives "Spaced" and " : "
// gives an empty name. A single & before a letter is dropped, && becomes one &, and an & with
// nothing after it stays, as in "A&".
INSTANTIATE_TEST_SUITE_P(Table, AccessibleNameOfCaptionRule,
                         ::testing::Values(CaptionCase{"Port Number:", "Port Number"}, CaptionCase{"From: ", "From"},
                                           CaptionCase{"To: ", "To"}, CaptionCase{"Message:", "Message"},
                                           CaptionCase{"Name", "Name"}, CaptionCase{"Time 10:30", "Time 10:30"},
                                           CaptionCase{"Odd::", "Odd:"}, CaptionCase{"Spaced :\t ", "Spaced"},
                                           CaptionCase{" : ", ""}, CaptionCase{"", ""}, CaptionCase{"&Port:", "Port"},
                                           CaptionCase{"R&&D: ", "R&D"}, CaptionCase{"A&", "A&"},
                                           CaptionCase{"Gr\xc3\xb6\xc3\x9f"
                                                       "e:",
                                                       "Gr\xc3\xb6\xc3\x9f"
                                                       "e"}));

// A missing interface is recorded as a failure here, but the null is still returned, so a caller
// has to check the result with ASSERT_NE before using it.
QAccessibleInterface* Accessible(QObject* object)
{
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(object);
    EXPECT_NE(accessible, nullptr);
    return accessible;
}

// The objects an interface reports in the given relation.
std::vector<QObject*> Related(QAccessibleInterface* accessible, QAccessible::Relation relation)
{
    std::vector<QObject*> objects;
    // Each relation is a pair of the other interface and its kind; only the object behind the
    // interface is kept, so that it can be compared with the widget pointers of the form.
    for (const auto& [other, kind] : accessible->relations(relation)) objects.push_back(other->object());
    return objects;
}

// The widgets belong to the form under test, so a row is valid only while that form lives.
struct FieldName {
    TLabel* label;
    TEdit* edit;
    const char* name;
};

// Checks the tie from both ends: the edit must report the label as its label, and the label must
// report the edit as what it labels. An ASSERT here returns from this helper only, so the caller
// goes on with its next field; the trace tells which field a failure belongs to.
void ExpectNamedByItsLabel(const FieldName& field)
{
    SCOPED_TRACE(field.name);
    EXPECT_EQ(field.label->FocusControl(), field.edit);
    QAccessibleInterface* edit = Accessible(field.edit);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->role(), QAccessible::EditableText);
    EXPECT_EQ(edit->text(QAccessible::Name), field.name);
    EXPECT_EQ(Related(edit, QAccessible::Label), std::vector<QObject*>{field.label});
    QAccessibleInterface* label = Accessible(field.label);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(Related(label, QAccessible::Labelled), std::vector<QObject*>{field.edit});
    EXPECT_EQ(label->text(QAccessible::Name), field.label->text());  // the caption itself, colon and all
}

TEST(WindowAccessibility, EachWindowIsAFrameNamedByItsCaption)
{
    Receiver::TForm1 receiver;
    Sender::TForm1 sender;
    // The element type is spelled out because the two windows are different classes and a plain
    // braced list of their addresses would have no common type to deduce.
    for (TForm* form : std::initializer_list<TForm*>{&receiver, &sender}) {
        QAccessibleInterface* window = Accessible(form);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->role(), QAccessible::Window);
        EXPECT_EQ(window->text(QAccessible::Name), QString::fromStdString(form->Caption()));
    }
}

TEST(ReceiverAccessibility, EachFieldIsNamedByTheLabelBesideIt)
{
    Receiver::TForm1 form;
    for (const FieldName& field :
         {FieldName{form.Label1, form.Edit1, "Port Number"}, FieldName{form.Label2, form.Edit2, "Message"},
          FieldName{form.Label3, form.Edit3, "From"}})
        ExpectNamedByItsLabel(field);
}

TEST(SenderAccessibility, EachFieldIsNamedByTheLabelBesideItAndTheButtonByItsCaption)
{
    Sender::TForm1 form;
    // The numbers of labels and edits do not run in parallel in this window: Label3 belongs to
    // Edit1, Label1 to Edit2 and Label2 to Edit3.
    for (const FieldName& field :
         {FieldName{form.Label3, form.Edit1, "To"}, FieldName{form.Label1, form.Edit2, "Port Number"},
          FieldName{form.Label2, form.Edit3, "Message"}})
        ExpectNamedByItsLabel(field);
    QAccessibleInterface* button = Accessible(form.Button1);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_EQ(button->text(QAccessible::Name), "Send");
}

// Qt raises the name-changed events only with a platform accessibility
// bridge; the AT-SPI test next to this one checks them from outside.
// What a screen reader would hear of a notice: each time it turns up (is
// shown), its name and description as its accessible interface gives them.
// (Qt passes the showing on to assistive technology only while one listens,
// which no test here can be; the AT-SPI test sees that part.)
class NoticeHeard : public ::testing::Test, public QObject {
protected:
    struct Heard {
        QString name;
        QString description;
    };

    // The filter is installed before a test can call Tell, so the first showing is recorded too.
    // The form owns the field and the notice.
    void SetUp() override
    {
        form.SetDesignFont("Tahoma", 11);
        field = new TEdit(&form, {8, 8, 153, 21}, 1);
        notice = new AccessibleNotice(&form);
        notice->installEventFilter(this);
        form.resize(200, 60);
    }

    // Activation comes from the window system some time after the request, hence the wait. The
    // field gets the focus last, which gives the tests a known focus widget to compare with.
    void BringToFront()
    {
        form.show();
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        field->setFocus();
    }

    // Runs before the notice handles its own show event, so Tell must have set the name and
    // description before showing it; texts set later would be recorded wrongly here. Returning
    // false lets the event go on to the notice.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == notice && event->type() == QEvent::Show) {
            QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(notice);
            EXPECT_EQ(shown->role(), QAccessible::Notification);
            heard.push_back({shown->text(QAccessible::Name), shown->text(QAccessible::Description)});
        }
        return false;
    }

    // Declared before the form and so destroyed after it, since the form's notice reports to the
    // filter that fills this list.
    std::vector<Heard> heard;
    TForm form;
    TEdit* field = nullptr;
    AccessibleNotice* notice = nullptr;
};

TEST_F(NoticeHeard, ANoticeInFrontIsANotificationThatTurnsUpAndLeavesTheWindowAsItWas)
{
    BringToFront();
    // Taken once the field has the focus, so that gaining it cannot count as a difference between
    // the two pictures.
    QImage before = form.grab().toImage();
    notice->Tell("Message from 127.0.0.1", "line1\nline2");
    // No event loop runs between Tell and this check, so the notice must have been shown within
    // the call itself.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].name, "Message from 127.0.0.1");
    EXPECT_EQ(heard[0].description, "line1\nline2");
    // Nothing to see, click or tab to, and the focus stays where it was.
    EXPECT_EQ(notice->size(), QSize(0, 0));
    EXPECT_EQ(notice->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_EQ(form.grab().toImage(), before);
}

TEST_F(NoticeHeard, ABurstIsToldFirstAtOnceThenTheNewestWithinASecond)
{
    BringToFront();
    // The five calls follow each other without a return to the event loop, so just the first can
    // be heard by the check after them.
    for (int i = 1; i <= 5; ++i) notice->Tell("Message from 10.0.0." + std::to_string(i), "text " + std::to_string(i));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].name, "Message from 10.0.0.1");
    // Ten seconds bound the wait for the held-back notice. The exact count of 2 and the text of
    // number 5 then show that 2, 3 and 4 were replaced, not queued.
    EXPECT_TRUE(WaitUntil([this] { return heard.size() >= 2; }, std::chrono::seconds(10)));
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].name, "Message from 10.0.0.5");
    EXPECT_EQ(heard[1].description, "text 5");
}

TEST_F(NoticeHeard, NothingIsToldBehindOtherWindows)
{
    TForm other;
    form.show();
    other.show();
    other.activateWindow();
    // The form is visible but must have lost the front before Tell is called; otherwise an empty
    // list would say nothing about the rule.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    ASSERT_FALSE(form.isActiveWindow());
    notice->Tell("Message from 127.0.0.1", "behind");
    EXPECT_TRUE(heard.empty());
}

TEST(StatusLineAccessibility, ItsTextIsItsName)
{
    Receiver::TForm1 receiver;
    Sender::TForm1 sender;
    for (TStatusBar* bar : {receiver.StatusBar1, sender.StatusBar1}) {
        QAccessibleInterface* status = Accessible(bar);
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->role(), QAccessible::StatusBar);
        EXPECT_EQ(status->text(QAccessible::Name), "");
        // The last text is split only to end its hex escapes.
        // NOLINTBEGIN(bugprone-suspicious-missing-comma)
        for (const char* text : {"5 bytes received!", "Sending 5 bytes to 127.0.0.1 port 12345...", "5 bytes sent!", "",
                                 "Gr\xc3\xbc\xc3\x9f"
                                 "e"}) {
            // NOLINTEND(bugprone-suspicious-missing-comma)
            bar->SetSimpleText(text);
            // The interface was queried once, before the loop, so its name has to follow each
            // change, including the one back to empty. It is compared as text decoded from the
            // locale's encoding, while SimpleText must give back the same bytes.
            EXPECT_EQ(status->text(QAccessible::Name), QString::fromLocal8Bit(text));
            EXPECT_EQ(bar->SimpleText(), text);
        }
    }
}

// What assistive technology sees of the error box while it is up; the box is
// then closed with key (or, should the key not close it, after 2 s anyway).
struct BoxSeen {
    bool shown = false;
    // Set as soon as the key is sent, and taken back if the box is still up more than 2000 ms
    // later.
    bool closedByKey = false;
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    // Role and name of everything below the box at any depth, each parent before its children.
    std::vector<std::pair<QAccessible::Role, QString>> descendants;
};

// ShowException does not return while the box is up, so a timer has to inspect and close the box
// from inside its event loop. The timer must therefore be started before the call.
BoxSeen ShowErrorBox(const std::string& message, Qt::Key key)
{
    BoxSeen seen;
    QElapsedTimer keyPressed;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Ticks that come before the box is on screen do nothing; the next one looks again.
        if (!box || !box->isVisible()) return;
        if (seen.shown) {  // the key did not close it: end the box, bounded
            if (keyPressed.elapsed() > 2000) {
                seen.closedByKey = false;
                // Ends the box so that ShowException returns and a key without effect gives a
                // failed test instead of a hang.
                box->done(0);
            }
            return;
        }
        seen.shown = true;
        if (QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box)) {
            seen.role = accessible->role();
            seen.name = accessible->text(QAccessible::Name);
            // A std::function, because the lambda calls itself by name to go down the tree.
            std::function<void(QAccessibleInterface*)> collect = [&](QAccessibleInterface* parent) {
                for (int i = 0; i < parent->childCount(); ++i) {
                    QAccessibleInterface* child = parent->child(i);
                    seen.descendants.emplace_back(child->role(), child->text(QAccessible::Name));
                    collect(child);
                }
            };
            collect(accessible);
        }
        // Everything is read before the key is sent, and the box is not touched afterwards in this
        // tick, since the key may already have closed it.
        QTest::keyClick(box, key);
        seen.closedByKey = true;
        keyPressed.start();
    });
    poll.start();
    Application->ShowException(Exception(message));
    poll.stop();
    return seen;
}

TEST(ErrorBoxAccessibility, IsAnAlertNamedByTheTitleThatHoldsTheMessageAndOneOkButton)
{
    BoxSeen seen = ShowErrorBox("'abc' is not a valid integer value", Qt::Key_Return);
    ASSERT_TRUE(seen.shown);
    EXPECT_TRUE(seen.closedByKey);
    EXPECT_EQ(seen.role, QAccessible::AlertMessage);
    EXPECT_EQ(seen.name, QString::fromStdString(Application->Title()));
    auto count = [&](QAccessible::Role role, const QString& name) {
        return std::count(seen.descendants.begin(), seen.descendants.end(), std::pair{role, name});
    };
    // The message was passed in without a full stop and is expected with one, so the box adds it.
    EXPECT_EQ(count(QAccessible::StaticText, "'abc' is not a valid integer value."), 1);
    EXPECT_EQ(count(QAccessible::Button, "OK"), 1);
    // Counts buttons whatever their name, so a second button that is not called "OK" would fail
    // here.
    EXPECT_EQ(std::count_if(seen.descendants.begin(), seen.descendants.end(),
                            [](const auto& item) { return item.first == QAccessible::Button; }),
              1);
}

}  // namespace
