#pragma once

#include "components/exceptions.h"

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

enum TCloseAction { caNone, caHide, caFree, caMinimize };

// A control's place and size in client pixels.
struct TBounds {
    int Left;
    int Top;
    int Width;
    int Height;
};

// A top-level window built from a design: caption, client size, place on
// the screen, font, and controls that register themselves with it.
class TForm : public QWidget, public TObject {
public:
    TForm();

    std::string Caption() const;
    void SetCaption(const std::string& caption);
    void SetClientSize(int width, int height);
    void SetPlace(int left, int top);
    // The font by its height in pixels (8 points at 96 pixels per inch is 11).
    void SetDesignFont(const std::string& family, int pixelHeight);

    // Raised once the window and its controls exist, before it is first shown.
    std::function<void(TObject* Sender)> OnCreate;
    // Raised when the user closes the window; caNone keeps it open.
    std::function<void(TObject* Sender, TCloseAction& Action)> OnClose;

    // Safe from any thread: runs call on the UI thread, through the
    // application's handler guard, unless the window is gone by then.
    void QueueOnUiThread(std::function<void()> call);

    // Called by controls as they are created.
    void AddTabStop(QWidget* control, int tabOrder);
    void AlignToBottom(QWidget* control);

    // Applies what needs every control in place (tab order); the application
    // object calls it after construction, before OnCreate.
    void Loaded();

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct TabStop {
        int order;
        QWidget* control;
    };
    std::vector<TabStop> tabStops_;
    QWidget* bottomAligned_ = nullptr;
};
