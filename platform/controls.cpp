#include "controls.h"

#include "application.h"

#include <QFontMetrics>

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
    return ToSystem(text());
}

void TEdit::SetText(const std::string& text)
{
    setText(FromSystem(text));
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
