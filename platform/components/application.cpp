#include "components/application.h"

#include "components/form.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QMessageBox>

TApplication* Application = nullptr;

namespace {

// Debian's fonts-wine ships a free font with Tahoma's metrics in a folder
// fontconfig does not search; the windows' captions are sized for it.
constexpr const char* TahomaCompatibleFont = "/usr/share/wine/fonts/tahoma.ttf";

// A window built from a design is what screen readers know as a frame
// (AT-SPI role "frame"); as a plain widget it would be a "filler".
QAccessibleInterface* FormAccessible(const QString&, QObject* object)
{
    auto* form = dynamic_cast<TForm*>(object);
    if (!form || !form->isWindow()) return nullptr;
    return new QAccessibleWidget(form, QAccessible::Window);
}

}  // namespace

void RegisterDesignFonts()
{
    if (QFile::exists(TahomaCompatibleFont)) QFontDatabase::addApplicationFont(TahomaCompatibleFont);
}

void InstallFormAccessibility()
{
    QAccessible::installFactory(FormAccessible);
}

void RemoveFormAccessibility()
{
    QAccessible::removeFactory(FormAccessible);
}

std::string ErrorBoxText(const std::string& message)
{
    if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
        return message + ".";
    return message;
}

std::string ApplicationTitle(const std::string& programPath)
{
    std::string name = programPath.substr(programPath.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    for (std::size_t i = 1; i < name.size(); ++i)
        name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    return name;
}

TApplication::TApplication(std::string title) : title_(std::move(title))
{
    Application = this;
    RegisterDesignFonts();
    InstallFormAccessibility();
    // Closing the main window ends the program; an error box closing does not.
    QApplication::setQuitOnLastWindowClosed(false);
}

TApplication::~TApplication()
{
    while (!forms_.empty()) forms_.pop_back();
    RemoveFormAccessibility();
    if (Application == this) Application = nullptr;
}

void TApplication::Adopt(std::unique_ptr<TForm> form)
{
    TForm& created = *form;
    forms_.push_back(std::move(form));
    created.Loaded();
    Dispatch([&created] {
        if (created.OnCreate) created.OnCreate(&created);
    });
}

void TApplication::Run()
{
    if (TForm* main = MainForm()) {
        main->show();
        QApplication::exec();
    }
}

void TApplication::ShowException(const Exception& exception)
{
    QMessageBox box(QMessageBox::Critical, QString::fromLocal8Bit(title_),
                    QString::fromLocal8Bit(ErrorBoxText(exception.Message)), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);  // the message may hold text a user typed
    box.exec();
}

void TApplication::Dispatch(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const EAbort&) {
    } catch (const Exception& exception) {
        ShowException(exception);
    } catch (...) {
        ShowException(Exception(""));
    }
}
