#pragma once

#include "form.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>

#include <functional>
#include <string>

// The controls a design places on a TForm. Each is owned by its window.
// Texts are 8-bit strings in the system's encoding, as the programs see them.

// A caption, as wide as its text in the window's font; takes no focus.
class TLabel : public QLabel {
public:
    TLabel(TForm* owner, TBounds bounds, const std::string& caption);
    std::string Caption() const;
};

// A single-line editable field.
class TEdit : public QLineEdit {
public:
    TEdit(TForm* owner, TBounds bounds, int tabOrder);
    std::string Text() const;
    void SetText(const std::string& text);
};

// A push button; never the window's default button.
class TButton : public QPushButton, public TObject {
public:
    TButton(TForm* owner, TBounds bounds, const std::string& caption, int tabOrder);
    std::function<void(TObject* Sender)> OnClick;
};

// The status line along the bottom edge: one text, no panels, a size grip.
class TStatusBar : public QStatusBar {
public:
    TStatusBar(TForm* owner, TBounds bounds);
    std::string SimpleText() const;
    void SetSimpleText(const std::string& text);
};
