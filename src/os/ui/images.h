// Images of the application's resources, by file name ("name.png"), from the
// machine's application resource folder.
#pragma once

#include <QPixmap>
#include <string>

namespace os::ui {

// A null pixmap when the resources hold no such image.
QPixmap imageNamed(const std::string& name);
bool hasImage(const std::string& name);

}  // namespace os::ui
