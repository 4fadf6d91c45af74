/*
 * Turns the system's screens into display-list entries, describes the virtual display on request
 * and takes it out of mirroring. A screen is matched to a display service by vendor and model
 * numbers, and a display location containing kVirtualDisplayName marks the virtual display. Sizes
 * are scaled to pixels, while positions stay in points measured downwards from the top of the
 * first screen. Enumeration passes finished entries to a sink and holds a virtual display that is
 * not the first screen back until the loop has ended. Reconfiguration calls do no such work
 * themselves but hand the change to a separate thread.
 */
#include "mac_display_info.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "display_list.h"
#include "global.h"
#include "mac_system_info.h"
#include "os/machine.h"
#include "os/text_encoding.h"
#include "status.h"
#include "system_profiler_display.h"
#include "trace/trace.h"

namespace {

// Skip leaves out one screen and lets the caller's loop go on; Failed means a service was found
// but could not be read, and the callers end their loop on it.
enum class Location { Found, Skip, Failed };

// A substring match, because a service reports a longer location in which the name is just one
// part. It is case-sensitive, and an empty location never matches.
bool namesVirtualDisplay(const std::string& location) { return location.find(kVirtualDisplayName) != std::string::npos; }

// The display location of a screen: from its display service, or, for a screen
// without one from 10.13 on, "zkvdisp" when it is the application's AirPlay display.
Location locationOf(uint32_t displayId, std::string& location, std::string* productName) {
    // A null service covers both an unreadable service list and a list without a match, so both
    // cases take the fallback below.
    auto service = GetIOServicePortUsingCGDisplayID(displayId);
    if (!service) {
        // Before 10.13 there is no other source for the location, so a screen without a service
        // cannot be listed.
        if (!NuvariCore_isHighSierraOrGreater()) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "GetIOServicePortUsingCGDisplayID errror, ret: %x", 0u);
            return Location::Skip;
        }
        if (NuvariCore_Display_SP_IsVirtualDisplay(displayId)) {
            location = kVirtualDisplayName;
            // An empty product name keeps the enumeration from tracing a product for a display
            // that has no service to name it.
            if (productName) productName->clear();
            return Location::Found;
        }
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "ignore display, displayId: 0x%x", displayId);
        return Location::Skip;
    }
    const auto info = service->info();
    if (!info) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "IODisplayCreateInfoDictionary");
        return Location::Failed;
    }
    if (!info->location) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "IODisplayLocation key not found");
        return Location::Failed;
    }
    location = *info->location;
    // The first product name is taken, whatever its language. The placeholder is not empty, so the
    // location of a nameless display is still traced.
    if (productName) *productName = info->productNames.empty() ? "Unknwon" : info->productNames.front().second;
    return Location::Found;
}

// Drops the fraction and never returns less than 1: 2.0 gives 2, 1.5 gives 1 and 0.5 gives 1. A
// scale of 0 would turn each size into 0 and make entryFor refuse the screen.
int32_t wholeScale(double backingScale) {
    const auto scale = static_cast<int32_t>(backingScale);
    return scale > 0 ? scale : 1;
}

// The entry of a screen; nothing when its size does not fit the entry.
std::optional<MAC_SCREEN_ENTRY> entryFor(const os::ScreenDescription& screen, uint16_t monitorIndex,
                                         const std::u16string& name, double firstHeight, uint8_t isVirtual) {
    MAC_SCREEN_ENTRY e;
    e.BackingScale = wholeScale(screen.backingScale);
    // Frames are in points, so a frame of 1440 x 900 at scale 2 becomes 2880 x 1800 pixels.
    const double width = std::trunc(e.BackingScale * screen.frame.width);
    const double height = std::trunc(e.BackingScale * screen.frame.height);
    // Width and Height have 16 bits, so the range is tested while the values are still doubles; a
    // cast first would wrap or be undefined. The negated form also refuses a NaN, for which each
    // comparison is false.
    if (!(width >= 1 && width <= 65535 && height >= 1 && height <= 65535)) return std::nullopt;
    e.Width = static_cast<uint16_t>(width);
    e.Height = static_cast<uint16_t>(height);
    e.IsVirtual = isVirtual;
    e.DisplayID = screen.displayId;
    e.MonitorIndex = monitorIndex;
    // Locations of 64 units or more keep their end, where the display's own part is.
    const size_t keep = std::min<size_t>(name.size(), 63);
    // Keeping 63 units leaves the last element of the zeroed 64-unit array as terminator. A
    // location of 70 units starts at 7 and keeps units 7 to 69; a shorter one starts at 0 and is
    // kept whole.
    const size_t from = name.size() - keep;
    for (size_t i = 0; i < keep; ++i) e.MonitorName[i] = name[from + i];
    e.MonitorNameLength = static_cast<uint16_t>(keep);
    e.PositionX = static_cast<int32_t>(screen.frame.x);
    // The system's y grows upwards from the bottom of the first screen, so the screen's top edge
    // is subtracted from the first screen's height. With a first height of 900, a screen of height
    // 1080 placed on top of it at y 900 gets 900 - 1980 = -1080, and the first screen itself gets
    // 0. No backing scale is applied here.
    e.PositionY = static_cast<int32_t>(firstHeight - (screen.frame.y + screen.frame.height));
    return e;
}

// displayIndex is the place in the system's screen order and MonitorIndex the place in the list;
// they differ once a screen was left out or moved to the end.
void traceEntry(int displayIndex, const MAC_SCREEN_ENTRY& e, const std::string& name) {
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1,
             "DisplayIndex: %d, MonitorIndex: %d, displayid: 0x%x, x: %d, y: %d, w: %d, h: %d, name: %s", displayIndex,
             e.MonitorIndex, e.DisplayID, e.PositionX, e.PositionY, e.Width, e.Height, name.c_str());
}

}  // namespace

// Walks the services in the system's order and returns the first whose vendor and model both equal
// the display's. The returned pointer shares ownership, so it stays valid after the local service
// list is gone.
std::shared_ptr<const os::DisplayService> GetIOServicePortUsingCGDisplayID(uint32_t displayId) {
    auto& displays = os::machine().displays();
    auto services = displays.displayServices();
    if (!services) return nullptr;
    // A display whose numbers cannot be read is looked up with default-constructed numbers instead
    // of ending the search early.
    const auto numbers = displays.numbers(displayId).value_or(os::DisplayNumbers{});
    for (const auto& service : *services) {
        const auto info = service->info();
        // One service that cannot describe itself does not hide the others.
        if (!info) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "IODisplayCreateInfoDictionary, ret: %x", 0u);
            continue;
        }
        // Both numbers are needed for a match, so a service lacking either is passed over; the
        // trace prints a null pointer for the one that is absent.
        if (!info->vendorId || !info->productId) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "vidref: %p, pidref: %p",
                     info->vendorId ? (const void*)&*info->vendorId : nullptr,
                     info->productId ? (const void*)&*info->productId : nullptr);
            continue;
        }
        if (*info->vendorId == numbers.vendor && *info->productId == numbers.model) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "displayid: 0x%x, vid: 0x%04x, pid: 0x%04x", displayId,
                     *info->vendorId, *info->productId);
            return service;
        }
    }
    return nullptr;
}

// Runs in two steps: the loop adds the ordinary screens at once and remembers the virtual display,
// which is added afterwards. With screens A, virtual, B the sink receives A as 0, B as 1 and the
// virtual display as 2.
long NuvariCore_Mac_EnumerateScreens(const MAC_SCREEN_SINK& add, std::atomic<uint32_t>& virtualDisplayId) {
    if (!add) return NUVARI_ERR_NULL_ARGUMENT;
    // Cleared first so that the identifier of a virtual display that has since gone does not
    // survive a new enumeration.
    virtualDisplayId = 0;
    long result = NUVARI_OK;
    uint16_t added = 0;
    const auto screens = os::machine().displays().screens();
    // The y flip measures from the first screen, whether or not it gets an entry.
    const double firstHeight = screens.empty() ? 0 : screens.front().frame.height;
    std::optional<std::pair<os::ScreenDescription, int>> remembered;

    for (size_t index = 0; index < screens.size(); ++index) {
        const auto& screen = screens[index];
        std::string location, product;
        const Location found = locationOf(screen.displayId, location, &product);
        if (found == Location::Failed) {
            result = NUVARI_ERR_GENERAL;
            break;
        }
        if (found == Location::Skip) continue;
        if (!product.empty())
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "IODisplayLocation: %s, kDisplayProductName: %s",
                     location.c_str(), product.c_str());
        if (namesVirtualDisplay(location)) {
            // As first screen the virtual display keeps its place and is added like an ordinary
            // one: IsVirtual stays 0 and virtualDisplayId stays 0. Further back it is put off to
            // the end, and its identifier is published right away.
            if (index != 0) {
                remembered = std::make_pair(screen, static_cast<int>(index));
                virtualDisplayId = screen.displayId;
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1,
                         "displayIndex: %d, displayid: 0x%x, save current one and add it to the last",
                         static_cast<int>(index), screen.displayId);
                continue;
            }
            // The full location is replaced by the bare name, so the list entry is called the same
            // whether the display comes first or last.
            location = kVirtualDisplayName;
        }
        // The number of entries added so far serves as MonitorIndex, which keeps the indexes free
        // of gaps when screens are skipped.
        auto entry = entryFor(screen, added, os::utf16FromUtf8(location), firstHeight, 0);
        if (!entry) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "displayid: 0x%x, size %.0f x %.0f at scale %.1f does not fit",
                     screen.displayId, screen.frame.width, screen.frame.height, screen.backingScale);
            // A screen of unusable size is left out without ending the enumeration or changing the
            // result.
            continue;
        }
        result = add(*entry);
        if (result < 0) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Display_New, error: %ld", result);
            break;
        }
        traceEntry(static_cast<int>(index), *entry, location);
        // Counted after the sink has accepted the entry, so a refused one uses up no index.
        ++added;
    }

    if (remembered) {
        // The flag 1 is passed here alone: IsVirtual marks a virtual display that was moved to the
        // end of the list.
        auto entry = entryFor(remembered->first, added, os::utf16FromUtf8(kVirtualDisplayName), firstHeight, 1);
        if (!entry) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "displayid: 0x%x, size does not fit",
                     remembered->first.displayId);
        } else {
            result = add(*entry);
            if (result < 0)
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Display_New, error: %ld", result);
            else
                traceEntry(remembered->second, *entry, kVirtualDisplayName);
        }
    }
    return result;
}

// info is checked for null but otherwise not used; the entries go to the global display list
// through the sink.
long NuvariCore_Get_MacosScreenInfo(_SYS_INFO* info) {
    if (!info) return NUVARI_ERR_NULL_ARGUMENT;
    return NuvariCore_Mac_EnumerateScreens(
        [](const MAC_SCREEN_ENTRY& screen) -> long {
            std::shared_ptr<_DISP_INFO> entry;
            // A failed creation is returned before entry is touched, and its negative value makes
            // the enumeration stop.
            if (const long r = NuvariCore_Display_New(entry); r < 0) return r;
            entry->IsVirtual = screen.IsVirtual;
            entry->DisplayID = screen.DisplayID;
            entry->BackingScale = screen.BackingScale;
            entry->MonitorIndex = screen.MonitorIndex;
            entry->MonitorNameLength = screen.MonitorNameLength;
            // The whole 64-unit array is copied, so the terminating zero comes along.
            std::copy(std::begin(screen.MonitorName), std::end(screen.MonitorName), entry->MonitorName);
            entry->PositionX = screen.PositionX;
            entry->PositionY = screen.PositionY;
            entry->Width = screen.Width;
            entry->Height = screen.Height;
            // Added last, once every field is set, because the entry's display thread is started
            // with it and must not see a half-filled entry.
            NuvariCore_Display_Add(entry, 1);
            return NUVARI_OK;
        },
        Global.Display.VirtualDisplayID);
}

void DisplayReconfigurationCallback(uint32_t, uint32_t flags, void*) {
    // The system calls once before a change and again after it. At the first call the screens
    // still have their old layout, so there is nothing to handle yet.
    if (flags & os::kDisplayBeginConfigurationFlag) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_VERB, 1, "flags: 0x%x, ignore it", flags);
        return;
    }
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "flags: 0x%x", flags);
    // Display changes that arrive while the AirPlay mode is being switched are dropped, not queued
    // for later.
    if (Global.Display.AirPlayModeSwitching) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "skip display changes");
        return;
    }
    if (!NuvariCore_Display_StartDispChangedThread())
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "NuvariCore_Display_DispChanged thread allocation failed");
}

long NuvariCore_Register_ReconfigurationCallback() {
    const os::DisplayError e =
        os::machine().displays().registerReconfigurationCallback(DisplayReconfigurationCallback, nullptr);
    if (e == os::kDisplaySuccess) return NUVARI_OK;
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "CGDisplayRegisterReconfigurationCallback, error: %d", e);
    return NUVARI_ERR_GENERAL;
}

long NuvariCore_Remove_ReconfigurationCallback() {
    // The system finds a registration by its function and user pointer together, so both must be
    // the same as in the registering call.
    const os::DisplayError e =
        os::machine().displays().removeReconfigurationCallback(DisplayReconfigurationCallback, nullptr);
    if (e == os::kDisplaySuccess) return NUVARI_OK;
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "CGDisplayRemoveReconfigurationCallback, error: %d", e);
    return NUVARI_ERR_GENERAL;
}

long NuvariCore_Display_GetExtendDisplayInfo(_NUVARI_UI_REQUEST_EXTEND_DISPLAY_INFO* info) {
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_VERB, 1,
             "NuvariCore_Display_GetExtendDisplayInfo =====================================>>>");
    // Starts as a failure and turns into success after all fields are written; on each other path
    // info is left untouched.
    long result = NUVARI_ERR_GENERAL;
    if (!info) {
        result = NUVARI_ERR_NULL_ARGUMENT;
    } else {
        auto& displays = os::machine().displays();
        const auto screens = displays.screens();
        const double firstHeight = screens.empty() ? 0 : screens.front().frame.height;
        for (const auto& screen : screens) {
            std::string location;
            const Location found = locationOf(screen.displayId, location, nullptr);
            if (found == Location::Failed) break;
            if (found == Location::Skip || !namesVirtualDisplay(location)) continue;
            // Index, name and virtual flag are dummies, since just the position, size, scale and
            // identifier are copied out. Unlike the enumeration's identifier, this search also
            // accepts the virtual display when it is the first screen.
            auto entry = entryFor(screen, 0, u"", firstHeight, 0);
            if (!entry) break;
            info->PositionX = entry->PositionX;
            info->PositionY = entry->PositionY;
            info->Width = entry->Width;
            info->Height = entry->Height;
            info->DisplayID = entry->DisplayID;
            info->BackingScale = entry->BackingScale;
            const auto n = displays.numbers(screen.displayId).value_or(os::DisplayNumbers{});
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1,
                     "px: %d, py: %d, width: %d, height : %d, bsf: %d, displayid: 0x%x, vid: 0x%08x, pid: 0x%08x, "
                     "serial: 0x%08x, unit: 0x%08x",
                     info->PositionX, info->PositionY, info->Width, info->Height, info->BackingScale, info->DisplayID,
                     n.vendor, n.model, n.serial, n.unit);
            result = NUVARI_OK;
            break;
        }
    }
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_VERB, 1,
             "NuvariCore_Display_GetExtendDisplayInfo =====================================<<<");
    return result;
}

// Each round searches the online displays for the driver's display and, once found, runs the
// begin, configure and complete steps on it. A round that did not complete them is followed by
// another with a fresh list, as the display may turn up late.
long NuvariCore_Display_ClearMirrorSetting() {
    auto& displays = os::machine().displays();
    auto online = displays.onlineDisplays(10);
    if (!online) return NUVARI_ERR_GENERAL;
    long result = NUVARI_OK;
    // Counting from 5 down to 0 gives six rounds with five pauses of a second between them.
    for (int roundsLeft = 5;; --roundsLeft) {
        bool done = false;
        for (uint32_t display : *online) {
            auto service = GetIOServicePortUsingCGDisplayID(display);
            if (!service) {
                // A display without a service (another screen) does not hide the driver's display behind it.
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "GetIOServicePortUsingCGDisplayID, ret: %x", 0u);
                continue;
            }
            const auto info = service->info();
            if (!info) {
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "IODisplayCreateInfoDictionary");
                result = NUVARI_ERR_GENERAL;
                break;
            }
            if (!info->location) {
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "cannot find IODisplayLocation key");
                result = NUVARI_ERR_GENERAL;
                break;
            }
            if (!namesVirtualDisplay(*info->location)) continue;
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "found: %s", info->location->c_str());
            os::DisplayConfiguration config;
            os::DisplayError e = displays.beginConfiguration(config);
            if (e != os::kDisplaySuccess) {
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "CGBeginDisplayConfiguration, error: %x", e);
            } else if ((e = displays.configureMirrorOfDisplay(config, display, 0)) != os::kDisplaySuccess) {
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "CGConfigureDisplayMirrorOfDisplay, error: %x", e);
            } else if ((e = displays.completeConfiguration(config, os::ConfigureOption::Permanently)) !=
                       os::kDisplaySuccess) {
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "CGCompleteDisplayConfiguration, error: %x", e);
            } else {
                done = true;
            }
            if (!done) result = NUVARI_ERR_GENERAL;
            // The driver's display has been handled in this round, successfully or not, so the
            // displays after it are not looked at.
            break;
        }
        if (done || roundsLeft == 0) return result;
        os::machine().clock().sleepFor(std::chrono::seconds(1));
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "retrycnt: %d", roundsLeft);
        online = displays.onlineDisplays(10);
        if (!online) return NUVARI_ERR_GENERAL;
    }
}
