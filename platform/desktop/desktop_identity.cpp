/*
 * Hands Qt the desktop entry's name and one icon gathered from the folder's PNG files.
 */
#include "desktop/desktop_identity.h"

#include <QApplication>
#include <QDir>
#include <QIcon>

void SetDesktopIdentity(const std::string& desktopEntry, const std::string& iconFolder)
{
    QGuiApplication::setDesktopFileName(QString::fromStdString(desktopEntry));
    QDir folder(QString::fromStdString(iconFolder));
    // Stays null if the folder has no PNG; the current icon is then kept.
    QIcon icon;
    for (const QString& file : folder.entryList({"*.png"}, QDir::Files)) icon.addFile(folder.filePath(file));
    // The application's icon is every window's, the error box's included.
    if (!icon.isNull()) QApplication::setWindowIcon(icon);
}
