// One presence, as read from or written to a presence stanza.
#pragma once

#include <cstdint>
#include <string>

#include "jid.h"

namespace buzz {

// The capabilities node of this product; the devices send and match the same.
inline constexpr const char* CAPS_NODE = "http://www.zelkora.com/xmpp/client/caps";
inline constexpr const char* kNsCaps = "http://jabber.org/protocol/caps";
inline constexpr const char* kNsDelay = "jabber:x:delay";
inline constexpr const char* STR_UNAVAILABLE = "unavailable";

class Status {
public:
    enum Show { SHOW_NONE = 0, SHOW_OFFLINE = 1, SHOW_XA = 2, SHOW_AWAY = 3, SHOW_DND = 4, SHOW_ONLINE = 5, SHOW_CHAT = 6 };

    int32_t server_number = 0;
    int8_t server_bytes[6] = {0, 0, 0, 0, 0, 0};
    std::string name;
    Jid jid;
    int32_t priority = 0;
    int32_t show = SHOW_NONE;
    std::string status;
    bool available = false;
    bool know_capabilities = false;
    bool is_our_client = false;
    std::string version;
    std::string sent_time;
};

}  // namespace buzz
