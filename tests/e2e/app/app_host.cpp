// The desktop application as its program runs it, with the real engine,
// plus a line protocol for end-to-end tests: commands on standard input act as
// the user would (press a popup's button, choose a menu item, change an
// option as the options page does) and standard output reports what the user
// would see (popups shown and hidden, the status item) and every engine
// notification. Test tooling only: the shipped program has none of this.
//
// Output lines, first word fixed:
//   ready                                   the event loop runs
//   noti client=C type=T subtype=S size=N   an engine notification, as it reached the application
//   popup shown type=T message="..."        / popup hidden type=T
//   status connected=0|1 name="..." tooltip="..." image=NAME menu0="..."
//   window shown=0|1 platform=NAME          the main window, and Qt's platform
//   tray available=0|1 shown=0|1            the desktop's status area, and the status item in it
//   settings tilt= autorun= autoupdate= language= autoconnect= code=set|none hidpi= screen_mode=
//            sound_checked= sound_checked_mojave= google_autologin=
//   engine-settings result=R autoconnect= code_units= tilt= hidpi= screen_mode= bitrate=
//   displays [id=N size=WxH scale=S mirror=M name="..."]...   the simulated Mac's screens, in list order
//   airplay state=idle|connecting|streaming screen=N started=N streamed=N bytes=N failure="..."
//                                           the simulated Mac's AirPlay sender
//   home device="..." host="..." time="..." data="..." disconnect=0|1 icon=NAME
//                                           the home page as the user reads it
//   options auto-connect=0|1 code-units=N confirm=0|1 autorun=0|1 notice=ID
//                                           the options page's auto-connect row and start at log-in
//   update downloading=0|1 progress=N file="..."|none   the update window's download
//   opened ["..."]...                       what the simulated Mac's workspace opened, in order
//   google status=N desc=ID|none login=0|1  the sign-in page: the engine's last status, its line, its button
//   syslog LINE ... system-log lines=N      what the system log was given (the engine's console traces), newest last
//   ok COMMAND / error COMMAND: WHY         the answer to every other command
//
// "close-window" closes the main window as its close button does.
// Commands that act on the pages as the user would: "page N" shows page N,
// "click NAME" presses a page's control (home-disconnect, auto-connect,
// code-confirm, tilt, autoupdate, autorun, screen-mode-1 to 3, google-login), "type code TEXT"
// types into the auto-connect code field. "xmpp-server HOST CA_FILE" points the
// engine's Internet link at a test's XMPP server (HOST also its only ICE address).
//   exit status=N                           the application ended
#include <QApplication>
#include <QEvent>
#include <QSystemTrayIcon>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppDelegate.h"
#include "NPPContext.h"
#include "NPPGoogleView.h"
#include "NPPHomeView.h"
#include "NPPMainWindow.h"
#include "NPPPopup.h"
#include "NPPUpdateWindow.h"
#include "notification_names.h"
#include "nuvarilib_core/nuvarilib.h"
#include "os/machine.h"
#include "os/sim/sim_airplay_sender.h"
#include "os/sim/sim_display.h"
#include "os/sim/sim_machine.h"
#include "os/ui/application.h"
#include "os/ui/main_queue.h"
#include "os/ui/notification_center.h"
#include "os/ui/status_item.h"

namespace {

std::mutex g_outputMutex;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    std::lock_guard<std::mutex> g(g_outputMutex);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Texts on one line: quotes, backslashes and control characters escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

NPPPopup* popupOfType(AppDelegate& app, int64_t type) {
    switch (type) {
        case NPPPopupTypeConnect:
            return app.mPopupConnect();
        case NPPPopupTypeDisconnect:
            return app.mPopupDisconnect();
        case NPPPopupTypeTerminate:
            return app.mPopupTerminate();
        case NPPPopupTypeUpdateRetry:
            return app.mPopupUpdateRetry();
        case NPPPopupTypeUpdateError:
            return app.mPopupUpdateError();
        case NPPPopupTypeSoundError:
        case NPPPopupTypeSoundErrorMojave:
            return app.mPopupSoundError();
        default:
            return nullptr;
    }
}

// Reports popups as they appear and go.
class PopupWatcher : public QObject {
protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::Show && event->type() != QEvent::Hide) return false;
        if (auto* update = dynamic_cast<NPPUpdateWindow*>(object)) {
            if (event->type() == QEvent::Show && shown_.insert(update).second)
                say("popup shown type=%lld message=\"\"", static_cast<long long>(update->type()));
            if (event->type() == QEvent::Hide && shown_.erase(update))
                say("popup hidden type=%lld", static_cast<long long>(update->type()));
            return false;
        }
        auto* popup = dynamic_cast<NPPPopup*>(object);
        if (!popup) return false;
        if (event->type() == QEvent::Show && shown_.insert(popup).second)
            say("popup shown type=%lld message=%s", static_cast<long long>(popup->type()),
                quoted(popup->message()).c_str());
        if (event->type() == QEvent::Hide && shown_.erase(popup))
            say("popup hidden type=%lld", static_cast<long long>(popup->type()));
        return false;
    }

private:
    std::set<QObject*> shown_;
};

bool parseOnOff(const std::string& word, bool* value) {
    if (word == "on")
        *value = true;
    else if (word == "off")
        *value = false;
    else
        return false;
    return true;
}

void printSettings(NPPContext& c) {
    say("settings tilt=%d autorun=%d autoupdate=%d language=%d autoconnect=%d code=%s hidpi=%d screen_mode=%lld "
        "sound_checked=%d sound_checked_mojave=%d google_autologin=%d",
        c.useTilt(), c.useAutoRun(), c.useAutoUpdate(), static_cast<int>(c.currentLanguageNum()), c.useAutoConnect(),
        c.autoConnectCode().empty() ? "none" : "set", c.useHidpi(), static_cast<long long>(c.ScreenMode()),
        c.soundErrorChecked(), c.soundErrorCheckedMojave(), c.useGoogleAutoLogin());
}

void printEngineSettings() {
    _NUVARI_UI_REQUEST_USER_SETTING s;
    std::memset(&s, 0, sizeof s);
    const long result = NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE_GET_USER_SETTING, &s);
    say("engine-settings result=%ld autoconnect=%d code_units=%u tilt=%d hidpi=%d screen_mode=%d bitrate=%d", result,
        s.AutoConnect, s.AutoConnectCodeLength, s.AutoTilt, s.Hidpi, s.ScreenMode, s.ScreenBitrate);
}

void printDisplays() {
    auto& displays = os::sim::simMachine().displays();
    std::string text = "displays";
    for (const os::DisplayId id : displays.screenIds()) {
        const auto screen = displays.screen(id);
        if (!screen) continue;
        text += " [id=" + std::to_string(id) + " size=" + std::to_string(screen->pixelWidth) + "x" +
                std::to_string(screen->pixelHeight) + " scale=" + std::to_string(screen->scale) +
                " mirror=" + std::to_string(screen->mirrorOf) + " name=" + quoted(screen->name) + "]";
    }
    say("%s", text.c_str());
}

void printAirPlay() {
    using State = os::sim::SimAirPlaySender::State;
    const auto status = os::sim::simMachine().airPlaySender().status();
    const char* state = status.state == State::Streaming    ? "streaming"
                        : status.state == State::Connecting ? "connecting"
                                                            : "idle";
    say("airplay state=%s screen=%u started=%d streamed=%d bytes=%llu failure=%s", state, status.screen,
        status.sessionsStarted, status.sessionsStreamed, static_cast<unsigned long long>(status.bytesStreamed),
        quoted(status.lastFailure).c_str());
}

void printStatus(AppDelegate& app) {
    os::ui::StatusItem* item = app.statusItem();
    const auto menu = item ? item->menu() : std::vector<os::ui::StatusItem::MenuItem>{};
    say("status connected=%d name=%s tooltip=%s image=%s menu0=%s", app.mIsConnected() ? 1 : 0,
        quoted(app.mConnectedDeviceName().value_or("")).c_str(), quoted(app.mTooltipMsg()).c_str(),
        item ? item->imageName().c_str() : "-", quoted(menu.empty() ? "" : menu[0].title).c_str());
}

// An option changed as the options page changes it: stored, saved, and the
// engine's record replaced.
std::string setOption(NPPContext& c, NPPMainWindow* window, const std::vector<std::string>& words) {
    if (words.size() < 3) return "needs a name and a value";
    const std::string& name = words[1];
    const std::string& value = words[2];
    bool on = false;
    if (name == "auto-connect") {
        if (value == "off") {
            c.setUseAutoConnect(false);
        } else {
            c.setAutoConnectCode(value);
            c.setUseAutoConnect(true);
        }
    } else if (name == "language") {
        if (!window) return "no main window";
        window->languageChanged(c.getLanguageNameWithNumber(std::atoi(value.c_str())));
    } else if (name == "screen_mode") {
        c.setScreenMode(std::atoi(value.c_str()));
        c.saveDefaultSetting();
    } else if (!parseOnOff(value, &on)) {
        return "value must be on or off";
    } else if (name == "tilt") {
        c.setUseTilt(on);
    } else if (name == "autorun") {
        auto& items = os::machine().loginItems();
        if (!(on ? items.add() : items.remove())) return "login item not changed";
        c.setUseAutoRun(on);
    } else if (name == "autoupdate") {
        c.setUseAutoUpdate(on);
    } else if (name == "hidpi") {
        c.setUseHidpi(on);
        c.saveDefaultSetting();
    } else if (name == "google_autologin") {
        c.setUseGoogleAutoLogin(on);
    } else {
        return "unknown option " + name;
    }
    c.saveUserSettingToCore();
    return {};
}

void printHome(NPPMainWindow& window) {
    NPPHomeView& home = *window.homeView();
    say("home device=%s host=%s time=%s data=%s disconnect=%d icon=%s",
        quoted(home.connectedDeviceName()->stringValue()).c_str(), quoted(home.hostName()->stringValue()).c_str(),
        quoted(home.connectedTime()->stringValue()).c_str(), quoted(home.usedData()->stringValue()).c_str(),
        home.disconnectBtn()->isEnabled() ? 1 : 0, home.connTypeImageName().c_str());
}

void printOptions(NPPMainWindow& window) {
    NPPOptionContentsView& options = *window.optionView()->contents();
    say("options auto-connect=%d code-units=%lld confirm=%d autorun=%d notice=%s",
        options.autoConnBtn()->isSelected() ? 1 : 0, static_cast<long long>(options.autoConnCodeInput()->text().size()),
        options.autoConnCodeBtn()->isEnabled() ? 1 : 0, options.autoRunBtn()->isSelected() ? 1 : 0,
        options.autoConnNotice()->textID().value_or("none").c_str());
}

// A control of a page, by the name the tests use for it; none for another name.
QAbstractButton* pageControl(NPPMainWindow& window, const std::string& name) {
    NPPOptionContentsView& options = *window.optionView()->contents();
    if (name == "home-disconnect") return window.homeView()->disconnectBtn();
    if (name == "auto-connect") return options.autoConnBtn();
    if (name == "code-confirm") return options.autoConnCodeBtn();
    if (name == "tilt") return options.tiltBtn();
    if (name == "autoupdate") return options.autoUpdateBtn();
    if (name == "autorun") return options.autoRunBtn();
    if (name == "google-login") return window.googleView()->loginBtn();
    for (int mode = 1; mode <= 3; ++mode)
        if (name == "screen-mode-" + std::to_string(mode)) return options.screenModeButton(mode);
    return nullptr;
}

void runCommand(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return;
    AppDelegate* app = AppDelegate::shared();
    if (!app || !app->nppContext()) {
        say("error %s: the application is not running", line.c_str());
        return;
    }
    const std::string& command = words[0];
    std::string why;
    if (command == "status") {
        printStatus(*app);
        return;
    }
    if (command == "window") {
        NPPMainWindow* window = app->windowController() ? app->windowController()->window() : nullptr;
        say("window shown=%d platform=%s", window && window->isVisible() ? 1 : 0,
            QGuiApplication::platformName().toStdString().c_str());
        return;
    }
    if (command == "tray") {
        os::ui::StatusItem* item = app->statusItem();
        say("tray available=%d shown=%d", QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0,
            item && item->shownInTray() ? 1 : 0);
        return;
    }
    if (command == "settings") {
        printSettings(*app->nppContext());
        return;
    }
    if (command == "engine-settings") {
        printEngineSettings();
        return;
    }
    if (command == "displays") {
        printDisplays();
        return;
    }
    if (command == "airplay") {
        printAirPlay();
        return;
    }
    NPPMainWindow* window = app->windowController() ? app->windowController()->window() : nullptr;
    if ((command == "home" || command == "options") && window) {
        command == "home" ? printHome(*window) : printOptions(*window);
        return;
    }
    if (command == "google" && window) {
        NPPGoogleView& google = *window->googleView();
        say("google status=%lld desc=%s login=%d", static_cast<long long>(app->nppContext()->google_login_status()),
            google.descLabel()->textID().value_or("none").c_str(), google.loginBtn()->isEnabled() ? 1 : 0);
        return;
    }
    if (command == "update") {
        NPPUpdateWindow* update = app->mPopupUpdate();
        const auto file = update ? update->downloadedFile() : std::nullopt;
        say("update downloading=%d progress=%d file=%s", update && update->downloading() ? 1 : 0,
            update ? update->progressBar()->value() : 0, file ? quoted(file->string()).c_str() : "none");
        return;
    }
    if (command == "system-log") {
        const auto lines = os::machine().systemLog().recent();
        for (const auto& l : lines) say("syslog %s", l.c_str());
        say("system-log lines=%zu", lines.size());
        return;
    }
    if (command == "opened") {
        std::string all;
        for (const auto& item : os::sim::simMachine().simWorkspace().opened()) all += " " + quoted(item);
        say("opened%s", all.c_str());
        return;
    }
    if (command == "press" && words.size() == 3 && words[1] == "4") {
        // The update window, as the user answers it.
        NPPUpdateWindow* update = app->mPopupUpdate();
        if (!update || !update->isVisible())
            why = "no such popup showing";
        else if (words[2] == "left")
            update->leftBtn()->click();
        else if (words[2] == "right")
            update->rightBtn()->click();
        else
            why = "button must be left or right";
    } else if (command == "press") {
        // press TYPE left|right: the popup must be showing, as for a user.
        NPPPopup* popup = words.size() == 3 ? popupOfType(*app, std::atoll(words[1].c_str())) : nullptr;
        if (!popup || !popup->isVisible()) {
            why = "no such popup showing";
        } else if (words[2] == "left") {
            popup->leftBtn()->click();
        } else if (words[2] == "right") {
            popup->rightBtn()->click();
        } else {
            why = "button must be left or right";
        }
    } else if (command == "menu") {
        // menu N: the status item's menu item N, as if chosen.
        os::ui::StatusItem* item = app->statusItem();
        const size_t index = words.size() == 2 ? std::strtoul(words[1].c_str(), nullptr, 10) : 99;
        if (!item || index >= item->menu().size() || !item->menu()[index].action)
            why = "no such menu item";
        else
            item->chooseItem(index);
    } else if (command == "close-window") {
        if (!window)
            why = "no main window";
        else
            window->CloseBtnTapped();
    } else if (command == "option") {
        why =
            setOption(*app->nppContext(), app->windowController() ? app->windowController()->window() : nullptr, words);
    } else if (command == "xmpp-server") {
        if (words.size() != 3 || NuvariLibGoogleSetServer(words[1].c_str(), words[2].c_str()) < 0 ||
            NuvariLibGoogleSetIceAddresses(words[1].c_str()) < 0)
            why = "xmpp-server HOST CA_FILE";
    } else if (command == "sim") {
        // sim KEY VALUE: the simulated Mac changes, as its user or its network would change it.
        std::string value;
        for (size_t i = 2; i < words.size(); ++i) value += (i > 2 ? " " : "") + words[i];
        if (words.size() < 3 || !os::sim::simMachine().configure(words[1], value)) why = "not a setting";
    } else if (command == "page" || command == "click" || command == "type") {
        if (!window) {
            why = "no main window";
        } else if (command == "page") {
            const long page = words.size() == 2 ? std::strtol(words[1].c_str(), nullptr, 10) : -1;
            if (!window->page(page))
                why = "no such page";
            else
                window->selectPageWithPageNum(page);
        } else if (command == "click") {
            QAbstractButton* control = words.size() == 2 ? pageControl(*window, words[1]) : nullptr;
            if (!control || !control->isEnabled())
                why = "no such control enabled";
            else
                control->click();
        } else if (words.size() == 3 && words[1] == "code") {
            // As typed: the field sees every edit and keeps what fits.
            window->optionView()->contents()->autoConnCodeInput()->setText(QString::fromStdString(words[2]));
        } else {
            why = "type code TEXT";
        }
    } else {
        why = "unknown command";
    }
    if (why.empty())
        say("ok %s", line.c_str());
    else
        say("error %s: %s", line.c_str(), why.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    os::ui::initialize(argc, argv);
    os::ui::quitOnSessionSignals();
    PopupWatcher watcher;
    qApp->installEventFilter(&watcher);
    // Commands wait for the main thread; the reader may still be blocked on
    // its input when the application ends, so it is let go.
    // The end of the input means the test has gone: the application quits
    // without asking, so no copy outlives its test.
    std::thread([] {
        for (std::string line; std::getline(std::cin, line);) os::ui::postToMain([line] { runCommand(line); });
        os::ui::postToMain([] {
            if (AppDelegate* app = AppDelegate::shared()) app->quit();
        });
    }).detach();
    int status = 0;
    std::optional<os::ui::NotificationCenter::Token> token;
    {
        AppDelegate delegate;
        // Once launched, so the main window observes the engine's
        // notifications first: by the time a notification is reported here,
        // the window has handed its work to the main thread, and the answer
        // to a command sent afterwards shows the outcome.
        os::ui::postToMain([&token] {
            token = os::ui::NotificationCenter::defaultCenter().addObserver(
                kFennimarNotificationCallbackFromCore, [](const os::ui::Notification& n) {
                    const auto* data = arrayData(n.object, 3);
                    say("noti client=%d type=%d subtype=%d size=%zu", arrayNumber(n.object, 0).value_or(-1),
                        arrayNumber(n.object, 1).value_or(-1), arrayNumber(n.object, 2).value_or(-1),
                        data ? data->size() : 0);
                });
            say("ready");
        });
        status = os::ui::run(delegate);
    }
    if (token) os::ui::NotificationCenter::defaultCenter().removeObserver(*token);
    say("exit status=%d", status);
    os::ui::finish();
    return status;
}
