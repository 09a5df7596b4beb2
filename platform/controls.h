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

class TEdit;

// A caption, as wide as its text in the window's font; takes no focus.
class TLabel : public QLabel {
public:
    TLabel(TForm* owner, TBounds bounds, const std::string& caption);
    std::string Caption() const;

    // The field this label names. Assistive technology reads the caption,
    // without its trailing colon and blanks, as the field's name, and
    // reports the two as labelling each other.
    TEdit* FocusControl() const;
    void SetFocusControl(TEdit* control);
};

// The accessible name a caption gives the field it labels: the caption
// without its mnemonic "&", trailing blanks and one trailing colon
// ("Port Number:" names "Port Number", "From: " names "From").
std::string AccessibleNameOfCaption(const std::string& caption);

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
// Its text is also its accessible name, so screen readers can read it and
// hear of each change.
class TStatusBar : public QStatusBar {
public:
    TStatusBar(TForm* owner, TBounds bounds);
    std::string SimpleText() const;
    void SetSimpleText(const std::string& text);
};
