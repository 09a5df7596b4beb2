#include "components/controls.h"

#include "components/application.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

namespace {

QString FromSystem(const std::string& text)
{
    return QString::fromLocal8Bit(text);
}

std::string ToSystem(const QString& text)
{
    return text.toLocal8Bit().toStdString();
}

void Place(QWidget* control, TBounds bounds)
{
    control->setGeometry(bounds.Left, bounds.Top, bounds.Width, bounds.Height);
}

void DropTrailingBlanks(std::string& text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
}

}  // namespace

TLabel::TLabel(TForm* owner, TBounds bounds, const std::string& caption) : QLabel(FromSystem(caption), owner)
{
    setFocusPolicy(Qt::NoFocus);
    setTextFormat(Qt::PlainText);
    bounds.Width = QFontMetrics(owner->font()).horizontalAdvance(text());
    Place(this, bounds);
}

std::string TLabel::Caption() const
{
    return ToSystem(text());
}

TEdit* TLabel::FocusControl() const
{
    return dynamic_cast<TEdit*>(buddy());
}

// The buddy is what Qt's accessibility reports as the label-for and
// labelled-by relations; a "&" in the caption would also make the letter
// after it an Alt shortcut to the field.
void TLabel::SetFocusControl(TEdit* control)
{
    setBuddy(control);
    if (control) control->setAccessibleName(FromSystem(AccessibleNameOfCaption(Caption())));
}

std::string AccessibleNameOfCaption(const std::string& caption)
{
    std::string name;
    for (std::size_t i = 0; i < caption.size(); ++i) {
        if (caption[i] == '&' && i + 1 < caption.size()) ++i;  // "&x" reads "x", "&&" reads "&"
        name += caption[i];
    }
    DropTrailingBlanks(name);
    if (!name.empty() && name.back() == ':') name.pop_back();
    DropTrailingBlanks(name);
    return name;
}

TEdit::TEdit(TForm* owner, TBounds bounds, int tabOrder) : QLineEdit(owner)
{
    Place(this, bounds);
    owner->AddTabStop(this, tabOrder);
}

std::string TEdit::Text() const
{
    return ToSystem(Content());
}

void TEdit::SetText(const std::string& text)
{
    set_ = FromSystem(text);
    shown_ = ShownText(set_);
    setText(shown_);
    // QLineEdit leaves the cursor at the end, which scrolls a long text to
    // its tail.
    setCursorPosition(0);
}

bool TEdit::ShowsSetText() const
{
    return text() == shown_;
}

QString TEdit::Content() const
{
    return ShowsSetText() ? set_ : text();
}

QString TEdit::SelectedContent() const
{
    if (!hasSelectedText()) return {};
    if (!ShowsSetText()) return selectedText();
    return set_.mid(selectionStart(), selectionLength());
}

void TEdit::OfferSelection()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard->supportsSelection() && hasSelectedText() && echoMode() == Normal)
        clipboard->setText(SelectedContent(), QClipboard::Selection);
}

void TEdit::keyPressEvent(QKeyEvent* event)
{
    bool copies = (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::Cut)) && echoMode() == Normal;
    QString selected = SelectedContent();  // before a cut takes it away
    QLineEdit::keyPressEvent(event);
    if (copies && !selected.isEmpty()) QGuiApplication::clipboard()->setText(selected);
    OfferSelection();
}

void TEdit::mouseReleaseEvent(QMouseEvent* event)
{
    QLineEdit::mouseReleaseEvent(event);
    OfferSelection();
}

void TEdit::mouseDoubleClickEvent(QMouseEvent* event)
{
    QLineEdit::mouseDoubleClickEvent(event);
    OfferSelection();
}

void TEdit::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createStandardContextMenu();
    if (menu == nullptr) return;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The menu's own Copy and Cut put the shown selection on the clipboard
    // (its actions carry no names to find them by); whichever action did,
    // the content follows. The selection cannot change while the menu is open.
    QString selected = SelectedContent();
    QString shownSelected = selectedText();
    for (QAction* action : menu->actions()) {
        connect(action, &QAction::triggered, this, [selected, shownSelected] {
            QClipboard* clipboard = QGuiApplication::clipboard();
            if (!selected.isEmpty() && clipboard->text() == shownSelected) clipboard->setText(selected);
        });
    }
    menu->popup(event->globalPos());
}

QString ShownText(const QString& text)
{
    QString shown = text;
    for (QChar& unit : shown) {
        char16_t code = unit.unicode();
        if (code < 0x20)
            unit = QChar(char16_t(0x2400 + code));
        else if (code == 0x7f)
            unit = QChar(char16_t(0x2421));
        else if (code == 0x2028 || code == 0x2029)
            unit = QChar(char16_t(0x2424));
        else if ((code >= 0x80 && code < 0xa0) || (code >= 0x202a && code <= 0x202e) ||
                 (code >= 0x2066 && code <= 0x2069))
            unit = QChar(QChar::ReplacementCharacter);
    }
    return shown;
}

TButton::TButton(TForm* owner, TBounds bounds, const std::string& caption, int tabOrder)
    : QPushButton(FromSystem(caption), owner)
{
    setAutoDefault(false);
    setDefault(false);
    Place(this, bounds);
    owner->AddTabStop(this, tabOrder);
    connect(this, &QPushButton::clicked, this, [this] {
        Application->Dispatch([this] {
            if (OnClick) OnClick(this);
        });
    });
}

TStatusBar::TStatusBar(TForm* owner, TBounds bounds) : QStatusBar(owner)
{
    setSizeGripEnabled(true);
    Place(this, bounds);
    owner->AlignToBottom(this);
    // The text is painted, not held by a child; as the accessible name it is
    // what a screen reader reads, and each change raises a name-changed event.
    connect(this, &QStatusBar::messageChanged, this, [this](const QString& text) { setAccessibleName(text); });
}

std::string TStatusBar::SimpleText() const
{
    return ToSystem(currentMessage());
}

void TStatusBar::SetSimpleText(const std::string& text)
{
    showMessage(FromSystem(text));
}
