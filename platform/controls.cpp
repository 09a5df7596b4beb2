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
}

std::string TStatusBar::SimpleText() const
{
    return ToSystem(currentMessage());
}

void TStatusBar::SetSimpleText(const std::string& text)
{
    showMessage(FromSystem(text));
}
