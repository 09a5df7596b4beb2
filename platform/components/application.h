#pragma once

#include "components/exceptions.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TForm;

// The error box text: the message, with "." appended when the last byte
// sorts after "." (an empty message stays empty).
std::string ErrorBoxText(const std::string& message);

// The title derived from the program file: folder dropped, everything from
// the first "." dropped, every character but the first in lower case.
std::string ApplicationTitle(const std::string& programPath);

// What the application object sets up for the windows built from designs,
// callable on their own for the start-up benchmarks:
// the fonts the designs name that the system may lack,
void RegisterDesignFonts();
// and the accessibility interface that presents such a window as a frame.
void InstallFormAccessibility();
void RemoveFormAccessibility();

// The application object: owns the windows, runs the event loop and shows
// exceptions that escape event handlers. Needs a QApplication to exist.
class TApplication : public TObject {
public:
    explicit TApplication(std::string title);
    ~TApplication() override;  // destroys the windows, newest first
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    void Initialize() {}

    // Builds a window of class T from its design, stores it in reference and
    // raises its OnCreate. The first window created is the main window.
    template <typename T>
    void CreateForm(T*& reference)
    {
        auto form = std::make_unique<T>();
        reference = form.get();
        Adopt(std::move(form));
    }

    // Shows the main window and runs the event loop until it is closed.
    void Run();

    // The modal error box: stop icon, one OK button, titled Title().
    void ShowException(const Exception& exception);

    // Runs an event handler. An Exception escaping it is shown in the error
    // box (EAbort never), anything else as an empty box; the program goes on.
    void Dispatch(const std::function<void()>& handler);

    const std::string& Title() const { return title_; }
    TForm* MainForm() const { return forms_.empty() ? nullptr : forms_.front().get(); }

private:
    void Adopt(std::unique_ptr<TForm> form);

    std::string title_;
    std::vector<std::unique_ptr<TForm>> forms_;
};

// The one application object of the program, while it exists.
extern TApplication* Application;
