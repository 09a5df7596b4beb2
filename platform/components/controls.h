#pragma once

#include "components/form.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QString>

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
//
// A text the program sets is shown from its first character, and shown as
// ShownText draws it, so no text can blank out part of itself or reorder
// itself on screen. What the field holds is still the text as set: Text()
// returns it, and a copy (the copy and cut keys, the context menu, the X
// selection) puts the selected part of it on the clipboard. The two are
// kept apart because QLineEdit holds one text only, the one it draws: the
// field keeps the text as set beside it, and since ShownText maps each
// UTF-16 unit to one, a selection in the shown text is the same stretch of
// the text as set. Once the field shows anything else (the user edited it),
// what it holds is what it shows. QLineEdit::copy() called directly copies
// the shown text.
class TEdit : public QLineEdit {
public:
    TEdit(TForm* owner, TBounds bounds, int tabOrder);
    std::string Text() const;
    void SetText(const std::string& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    bool ShowsSetText() const;
    QString Content() const;
    QString SelectedContent() const;
    // Puts the selected part of the content on the X selection where the
    // system has one, as QLineEdit does with the shown text.
    void OfferSelection();

    QString set_;    // the text last set
    QString shown_;  // and how it is shown
};

// How a field draws a text: each UTF-16 unit as itself, except control
// characters as visible symbols, one for one: C0 controls and DEL as their
// Unicode control pictures (U+2400..U+2421, "\n" as U+240A), line and
// paragraph separators as U+2424, and C1 controls and the explicit
// direction controls (embeddings, overrides, isolates and their ends,
// U+202A..U+202E, U+2066..U+2069) as U+FFFD. With no explicit direction
// control left, a text keeps the order the bidirectional algorithm gives its
// characters, within its own field (each field is a paragraph of its own).
QString ShownText(const QString& text);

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
