// The status item's texts, image and tool tip, kept in step with the
// connection, the language and the appearance.
#include "AppDelegate.h"
#include "NPPContext.h"
#include "NPPMainWindow.h"
#include "client_info.h"
#include "os/machine.h"
#include "os/ui/status_item.h"

namespace {

// Asked of the system on each call, not cached, so every title and image follows the appearance at
// the moment it is set.
bool darkAppearance() { return os::machine().systemEvents().interfaceStyle() == "Dark"; }

}  // namespace

// The colour becomes part of a title when that title is set, so a change of appearance shows only
// after the titles are set again, as darkModeChanged() does.
os::ui::TextStyle AppDelegate::getMenuAttributedStringWithString() const {
    os::ui::TextStyle style;
    style.family = "HelveticaNeue-Light";
    style.pointSize = 14;
    style.color = darkAppearance() ? os::ui::Color{1, 1, 1, 1} : os::ui::Color{0, 0, 0, 1};
    return style;
}

void AppDelegate::setConnectedDeviceName(const std::optional<std::string>& name) {
    if (!statusItem_ || !nppContext_) return;
    std::string line;
    // A name alone is not enough: without device info in the context, the line shows the T00008
    // text.
    if (name && nppContext_->connectedDeviceInfo())
        line = nppContext_->tableText("T00047").value_or("") + " : " + *name;
    else
        line = nppContext_->tableText("T00008").value_or("");
    statusItem_->setItemTitle(0, line, getMenuAttributedStringWithString());
}

// Types 1 and 2 give the USB image, 0 and 4 the Wi-Fi image, and any other value the disabled one;
// darkModeChanged() passes 5 for that when nothing is connected.
void AppDelegate::setTrayConnectionType(int64_t networkType) {
    if (!statusItem_) return;
    const bool dark = darkAppearance();
    std::string image;
    if (networkType == 1 || networkType == 2)
        image = dark ? "nuvari_pc_program_mac_trayicon_usb_dark.png" : "nuvari_pc_program_mac_trayicon_usb.png";
    else if (networkType == 0 || networkType == 4)
        image = dark ? "nuvari_pc_program_mac_trayicon_wifi_dark.png" : "nuvari_pc_program_mac_trayicon_wifi.png";
    else
        image = dark ? "nuvari_pc_program_mac_trayicon_disable_dark.png" : "nuvari_pc_program_mac_trayicon_disable.png";
    statusItem_->setImage(image, 25, 15);
}

void AppDelegate::setTrayTooltipWithDeviceName(const std::optional<std::string>& name) {
    if (!nppContext_) return;
    std::string text = nppContext_->GetStrings("T00051B").value_or("");
    const auto at = text.find("[CLIENT_NAME]");
    std::optional<std::string> deviceName;
    bool connected = false;
    if (name && nppContext_->connectedDeviceInfo()) {
        // 13 is the length of "[CLIENT_NAME]". The check matters because a translation may lack
        // the placeholder, and replace() throws when given npos.
        if (at != std::string::npos) text.replace(at, 13, *name);
        deviceName = name;
        connected = true;
    } else {
        auto none = nppContext_->GetStrings("T00008");
        if (at != std::string::npos) text.replace(at, 13, none.value_or(""));
        deviceName = none;
    }
    {
        // Both strings change under one lock, so a reader holding it gets a name and a message
        // that belong together.
        std::lock_guard<std::mutex> g(membersMutex_);
        mConnectedDeviceName_ = deviceName;
        mTooltipMsg_ = text;
    }
    mIsConnected_ = connected;
    if (statusItem_) statusItem_->setToolTip(text);
}

void AppDelegate::setTrayLanguageWithLanguageName(const std::string& language) {
    if (!statusItem_ || !nppContext_) return;
    setConnectedDeviceName(std::nullopt);
    // Item 0 is absent because it holds the device line, which setConnectedDeviceName() writes.
    const std::pair<size_t, const char*> items[] = {{2, "T00015"}, {3, "T00016"}, {4, "T00017"}, {6, "T00048"}};
    for (const auto& [index, id] : items)
        statusItem_->setItemTitle(index, nppContext_->tableText(language, id).value_or(""),
                                  getMenuAttributedStringWithString());
    std::optional<std::string> name;
    if (const auto* info = nppContext_->connectedDeviceInfo()) name = deviceNameOf(*info);
    setConnectedDeviceName(name);
    setTrayTooltipWithDeviceName(name);
}

// Setting the language again, though unchanged, rebuilds the titles in the new colour. It also
// refreshes mIsConnected_ through the tool tip, before that flag is read below.
void AppDelegate::darkModeChanged() {
    if (!nppContext_) return;
    setTrayLanguageWithLanguageName(nppContext_->currentLanguage());
    std::optional<std::string> name;
    int64_t networkType = 5;
    const auto* info = nppContext_->connectedDeviceInfo();
    if (mIsConnected_ && info) {
        name = deviceNameOf(*info);
        networkType = info->DeviceInfo.NetworkType;
    }
    setConnectedDeviceName(name);
    setTrayConnectionType(networkType);
}

void AppDelegate::changePageWithPageNumber(int64_t page) {
    if (!windowController_ || !windowController_->window()) return;
    NPPMainWindow* window = windowController_->window();
    // The page is chosen before a hidden window is shown, so it opens on the requested page.
    window->selectPageWithPageNum(page);
    if (!window->isVisible()) windowController_->showWindow();
    window->makeKeyAndOrderFront();
    os::ui::activateIgnoringOtherApps();
}
