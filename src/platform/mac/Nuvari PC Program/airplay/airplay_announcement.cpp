#include "airplay_announcement.h"

#include "mac_address.h"

os::DnsTxtRecord airplay_txt_record(const std::optional<std::string>& mac_address) {
    os::DnsTxtRecord txt;
    std::optional<std::string> deviceid;
    if (mac_address && is_mac_address_text(*mac_address)) deviceid = "00" + mac_address->substr(2);
    // Every value is short and fixed or checked above: none can be refused.
    txt.add("deviceid", deviceid);
    txt.add("features", "0x4A7FFFF0");
    txt.add("model", "AppleTV3,1");
    txt.add("vv", "2");
    txt.add("flags", "0x4");
    txt.add("srcvers", "220.68");
    txt.add("pk", kAirPlayAnnouncedPublicKey);
    txt.add("pi", kAirPlayPairingIdentifier);
    return txt;
}
