#pragma once

#include <string>

// Tells the desktop who the program's windows are: the name of its desktop
// entry (without ".desktop"), by which Wayland compositors, taskbars and
// notification servers find its name and icon, and the icon every window
// carries, from the PNG files (one per size) in a resource folder such as
// ":/icon". Call once the application exists, before the first window.
void SetDesktopIdentity(const std::string& desktopEntry, const std::string& iconFolder);
