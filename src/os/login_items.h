// The programs started when the user logs in. On Linux desktops these are XDG
// autostart entries: one desktop entry per program in the user's autostart
// folder.
#pragma once

#include <filesystem>
#include <string>

namespace os {

class LoginItems {
public:
    virtual ~LoginItems() = default;
    // Whether the running application is one of the user's login items.
    virtual bool contains() = 0;
    // The application starts at log-in without showing its window ("-runwithoutui").
    virtual bool add() = 0;
    // True when the application is no login item afterwards.
    virtual bool remove() = 0;
};

class XdgLoginItems final : public LoginItems {
public:
    // folder: the autostart folder; program: the application's executable;
    // entryName: the desktop entry's file name without ".desktop"; name: what
    // the desktop shows.
    XdgLoginItems(std::filesystem::path folder, std::filesystem::path program, std::string entryName,
                  std::string name);

    bool contains() override;
    bool add() override;
    bool remove() override;

    std::filesystem::path entryFile() const;

private:
    std::filesystem::path folder_;
    std::filesystem::path program_;
    std::string entryName_;
    std::string name_;
};

// One argument of a desktop entry's Exec key, quoted and escaped as the
// freedesktop.org desktop-entry format asks (the result is already escaped as
// a string value).
std::string desktopExecArgument(const std::string& argument);

}  // namespace os
