// TEdit: a text set by the program is shown from its start and as the text
// it is (control characters visible, no direction control at work), while
// Text() and every way of copying give the text exactly as set.
#include "components/controls.h"

#include "loopback.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QGlyphRun>
#include <QMenu>
#include <QRawFont>
#include <QTextLayout>
#include <QtTest/QTest>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

class Edit : public ::testing::Test {
protected:
    void SetUp() override
    {
        form = std::make_unique<TForm>();
        form->SetDesignFont("Tahoma", 11);
        edit = new TEdit(form.get(), {8, 8, 153, 21}, 1);
        form->resize(200, 40);
        QApplication::clipboard()->clear();
    }

    // The field as drawn, unfocused (no cursor).
    static QImage Drawn(QLineEdit& field) { return field.grab().toImage(); }

    // A plain QLineEdit like the field, showing text from its start.
    std::unique_ptr<QLineEdit> PlainField(const QString& text)
    {
        auto plain = std::make_unique<QLineEdit>(form.get());
        plain->setGeometry(edit->geometry());
        plain->setText(text);
        plain->setCursorPosition(0);
        return plain;
    }

    std::unique_ptr<TForm> form;
    TEdit* edit = nullptr;
};

TEST(ShownText, DrawsControlsAsSymbolsOneForOne)
{
    struct Case {
        QString text;
        QString shown;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"line1\nFrom: 10.0.0.66", QString::fromUtf8("line1\u240aFrom: 10.0.0.66")},
        {QString::fromUtf8("a\0b", 3), QString::fromUtf8("a\u2400b")},
        {"\t\r\x1b\x1f\x7f", QString::fromUtf8("\u2409\u240d\u241b\u241f\u2421")},
        {QString::fromUtf8("\u0085\u009f \u00a0\u00e9"), QString::fromUtf8("\ufffd\ufffd \u00a0\u00e9")},
        {QString::fromUtf8("Pay 100 to \u202e9876543210 account"),
         QString::fromUtf8("Pay 100 to \ufffd9876543210 account")},
        {QString::fromUtf8("\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069"),
         QString(8, QChar::ReplacementCharacter)},
        {QString::fromUtf8("a\u2028b\u2029c"), QString::fromUtf8("a\u2424b\u2424c")},
        // Text in a right-to-left script and the implicit marks stay as they are.
        {QString::fromUtf8("\u05e9\u05dc\u05d5\u05dd 12 \u200f!"),
         QString::fromUtf8("\u05e9\u05dc\u05d5\u05dd 12 \u200f!")},
        {QString::fromUtf8("\U0001F600\n"), QString::fromUtf8("\U0001F600\u240a")},
    };
    for (const Case& row : cases) {
        QString shown = ShownText(row.text);
        EXPECT_EQ(shown, row.shown) << row.text.toStdString();
        EXPECT_EQ(shown.size(), row.text.size());
    }
}

// The glyphs Qt lays out for the field's text in the field's font, through
// its whole fallback chain, as (glyph index, font family) pairs. Index 0 is a
// font's missing-glyph box.
std::vector<std::pair<quint32, QString>> LaidOutGlyphs(const QString& text, const QFont& font)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    std::vector<std::pair<quint32, QString>> glyphs;
    for (const QGlyphRun& run : layout.glyphRuns())
        for (quint32 index : run.glyphIndexes()) glyphs.emplace_back(index, run.rawFont().familyName());
    return glyphs;
}

TEST_F(Edit, EverySymbolForAControlIsDrawnWithARealGlyph)
{
    QString controls;
    for (char16_t code = 0; code < 0x20; ++code) controls += QChar(code);
    for (char16_t code : {0x7f, 0x85, 0x9f, 0x2028, 0x2029, 0x202e, 0x2066}) controls += QChar(code);
    edit->SetText(controls.toLocal8Bit().toStdString());
    ASSERT_EQ(edit->text(), ShownText(controls));

    auto glyphs = LaidOutGlyphs(edit->text(), edit->font());
    ASSERT_EQ(glyphs.size(), static_cast<std::size_t>(controls.size()));
    for (std::size_t i = 0; i < glyphs.size(); ++i)
        EXPECT_NE(glyphs[i].first, 0u) << "U+" << QString::number(edit->text()[int(i)].unicode(), 16).toStdString()
                                       << " is a missing-glyph box in " << glyphs[i].second.toStdString();

    // The check does see a box: a code point no font has.
    auto unassigned = LaidOutGlyphs(QString(QChar(char16_t(0x0378))), edit->font());
    ASSERT_EQ(unassigned.size(), 1u);
    EXPECT_EQ(unassigned[0].first, 0u);
}

TEST_F(Edit, ALongTextIsShownFromItsStart)
{
    form->show();
    std::string message = "Hello from courier! Please call me back at 5.";
    edit->SetText(message);
    EXPECT_EQ(edit->cursorPosition(), 0);
    EXPECT_EQ(edit->Text(), message);
    // Drawn as a plain field scrolled to its start, not to its tail.
    QString text = QString::fromStdString(message);
    auto fromStart = PlainField(text);
    auto atEnd = PlainField(text);
    atEnd->end(false);
    EXPECT_EQ(Drawn(*edit), Drawn(*fromStart));
    EXPECT_NE(Drawn(*edit), Drawn(*atEnd));

    // Blanks after a short text leave the text in sight.
    edit->SetText("hi" + std::string(137, ' '));
    EXPECT_EQ(edit->cursorPosition(), 0);
    EXPECT_EQ(Drawn(*edit), Drawn(*PlainField("hi")));
}

TEST_F(Edit, AnOverrideAndALineBreakAreDrawnAsTheTextTheyAre)
{
    form->show();
    const std::string message = "Pay 100 to \xe2\x80\xae"
                                "9876543210 account\nFrom: 10.0.0.66";
    edit->SetText(message);
    QString asIs = QString::fromUtf8("Pay 100 to \ufffd9876543210 account\u240aFrom: 10.0.0.66");
    EXPECT_EQ(edit->text(), asIs);
    EXPECT_EQ(Drawn(*edit), Drawn(*PlainField(asIs)));
    // What QLineEdit draws for the text itself: the digits reversed.
    EXPECT_NE(Drawn(*edit), Drawn(*PlainField(QString::fromStdString(message))));
    EXPECT_EQ(edit->Text(), message);
}

TEST_F(Edit, CopyingGivesTheTextAsSet)
{
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    edit->setFocus();
    const QString set = QString::fromUtf8("a\tb\u202ec\nd\u0085e");
    edit->SetText(set.toStdString());

    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), set);

    // A part: the same stretch of the text as set.
    edit->setSelection(1, 4);
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), set.mid(1, 4));

    // The context menu's Copy.
    QApplication::clipboard()->clear();
    edit->selectAll();
    QContextMenuEvent menuEvent(QContextMenuEvent::Keyboard, QPoint(5, 5), edit->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(edit, &menuEvent);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    QAction* copy = nullptr;
    for (QAction* action : menu->actions())
        if (action->shortcut() == QKeySequence::Copy || action->text().startsWith("&Copy")) copy = action;
    ASSERT_NE(copy, nullptr);
    copy->trigger();
    menu->close();
    EXPECT_EQ(QApplication::clipboard()->text(), set);

    // Cut takes the text as set too; the field then holds what it shows.
    edit->setSelection(0, 3);
    QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), set.left(3));
    EXPECT_EQ(QString::fromStdString(edit->Text()), edit->text());
}

TEST_F(Edit, WhatTheUserTypesIsWhatTheFieldHolds)
{
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    edit->setFocus();
    edit->SetText("10.0.0.1");
    QTest::keyClick(edit, Qt::Key_End);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, "2");
    EXPECT_EQ(edit->Text(), "10.0.0.2");
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "10.0.0.2");
    edit->setText("set directly");
    EXPECT_EQ(edit->Text(), "set directly");
}

}  // namespace
