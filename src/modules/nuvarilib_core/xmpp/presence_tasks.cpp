/*
 * Converts presence stanzas to Status values and back. Incoming stanzas are queued by the handler
 * and read in posted work, which hands the Status to SignalStatusUpdate. For outgoing ones Send
 * builds the stanza and Start then sends it, once. capabilityExtension writes the comma-separated
 * list that ParseServerInfo takes apart, so a change to one needs the same change in the other.
 */
#include "presence_tasks.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "xmpp_client.h"

namespace buzz {

namespace {
constexpr size_t kMaxStatusBytes = 300;

// The first bytes of text, at most max of them, never ending inside a
// multi-byte UTF-8 character.
std::string cutAtCharacter(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    // text[cut] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
    // would split a character, so it moves back: with max 300 and a two-byte character at 299 and
    // 300, the result has 299 bytes.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// A missing, empty or unknown show counts as online, so the caller must rule out unavailable
// presences first.
int showCode(const xmpp::XmlElement* show) {
    if (!show || show->text.empty()) return Status::SHOW_ONLINE;
    if (show->text == "away") return Status::SHOW_AWAY;
    if (show->text == "xa") return Status::SHOW_XA;
    if (show->text == "dnd") return Status::SHOW_DND;
    if (show->text == "chat") return Status::SHOW_CHAT;
    return Status::SHOW_ONLINE;
}

// The name is the list's last piece: a "," in it would split it, so it is
// left out, and nothing else is changed.
std::string namePiece(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ',') out += c;
    return out;
}
}  // namespace

void PresencePushTask::Start(int level) {
    // The handler captures this, so the task has to exist for as long as the client may call it.
    client_.AddStanzaHandler(level, [this](const xmpp::XmlElement& stanza) { return HandleStanza(stanza); });
}

bool PresencePushTask::HandleStanza(const xmpp::XmlElement& stanza) {
    if (stanza.name != "presence") return false;
    if (stanza.hasAttr("type") && stanza.attr("type") != STR_UNAVAILABLE) return false;
    queue_.push_back(stanza);
    // Handled after the dispatch that queued it, one stanza per turn.
    client_.Post([this] { processQueued(); });
    return true;
}

void PresencePushTask::processQueued() {
    if (queue_.empty()) return;
    const xmpp::XmlElement stanza = std::move(queue_.front());
    queue_.pop_front();
    const Status status = ReadStatus(stanza);
    if (SignalStatusUpdate) SignalStatusUpdate(status);
}

Status PresencePushTask::ReadStatus(const xmpp::XmlElement& presence) {
    Status s;
    s.jid = Jid(presence.attr("from"));
    // An unavailable presence gives just the sender; the other fields keep their defaults, with
    // available false.
    if (presence.attr("type") == STR_UNAVAILABLE) return s;
    s.available = true;
    if (const auto* text = presence.child("status")) s.status = cutAtCharacter(text->text, kMaxStatusBytes);
    if (const auto* priority = presence.child("priority")) {
        std::istringstream in(priority->text);
        int value = 0;
        if (in >> value) s.priority = value;
    }
    s.show = showCode(presence.child("show"));
    if (const auto* caps = presence.child("c", kNsCaps)) {
        s.know_capabilities = true;
        // The layout of ext is known only under this node; with another node just
        // know_capabilities is set.
        if (caps->attr("node") == CAPS_NODE) {
            s.is_our_client = true;
            s.version = caps->attr("ver");
            ParseServerInfo(s, caps->attr("ext"));
        }
    }
    if (const auto* delay = presence.child("x", kNsDelay)) s.sent_time = delay->attr("stamp");
    return s;
}

// Position decides the field: 0 is skipped, 1 is the number, 2 to 7 are the bytes, 8 is the name.
// "nuvari,7,10,0,0,0,0,1,Office" gives server_number 7, bytes 10, 0, 0, 0, 0, 1 and name Office.
// Missing pieces leave their fields unchanged.
void PresencePushTask::ParseServerInfo(Status& status, const std::string& ext) {
    int piece = 0;
    size_t start = 0;
    while (start <= ext.size() && piece <= 8) {
        size_t end = ext.find(',', start);
        if (end == std::string::npos) end = ext.size();
        const std::string text = ext.substr(start, end - start);
        start = end + 1;
        if (text.empty()) continue;
        if (piece == 1) status.server_number = std::atoi(text.c_str());
        else if (piece >= 2 && piece <= 7) status.server_bytes[piece - 2] = static_cast<int8_t>(std::atoi(text.c_str()) & 0xFF);
        else if (piece == 8) status.name = text;
        ++piece;
    }
}

std::string capabilityExtension(const Status& status) {
    // At most 49 characters go in here; the name, whose length has no limit, is appended as a
    // string instead.
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "nuvari,%d,%d,%d,%d,%d,%d,%d,", status.server_number, status.server_bytes[0],
                  status.server_bytes[1], status.server_bytes[2], status.server_bytes[3], status.server_bytes[4],
                  status.server_bytes[5]);
    return numbers + namePiece(status.name);
}

PresenceOutTask::XmppReturnStatus PresenceOutTask::Send(const Status& status) {
    if (started_) return XMPP_RETURN_BADSTATE;
    // The stanza is built now, so its stamp is the time of this call, not of Start. Another Send
    // before Start replaces it.
    stanza_ = TranslateStatus(status, std::chrono::system_clock::now());
    haveStanza_ = true;
    return XMPP_RETURN_OK;
}

void PresenceOutTask::Start() {
    if (started_ || !haveStanza_) return;
    started_ = true;
    client_.SendStanza(std::move(stanza_));
}

xmpp::XmlElement PresenceOutTask::TranslateStatus(const Status& status, std::chrono::system_clock::time_point now) {
    xmpp::XmlElement presence("presence");
    if (!status.available) {
        presence.setAttr("type", STR_UNAVAILABLE);
        return presence;
    }
    // Online is expressed by leaving show out, which showCode reads back as SHOW_ONLINE.
    if (status.show != Status::SHOW_OFFLINE && status.show != Status::SHOW_ONLINE) {
        const char* text = status.show == Status::SHOW_XA    ? "xa"
                           : status.show == Status::SHOW_DND  ? "dnd"
                           : status.show == Status::SHOW_CHAT ? "chat"
                                                              : "away";
        presence.addChild(xmpp::XmlElement("show")).text = text;
    }
    presence.addChild(xmpp::XmlElement("status")).text = status.status;
    presence.addChild(xmpp::XmlElement("priority")).text = std::to_string(status.priority);
    if (status.know_capabilities && status.is_our_client) {
        xmpp::XmlElement& caps = presence.addChild(xmpp::XmlElement("c", kNsCaps));
        caps.setAttr("node", CAPS_NODE);
        caps.setAttr("ver", status.version);
        caps.setAttr("ext", capabilityExtension(status));
    }
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H:%M:%S", &utc);
    presence.addChild(xmpp::XmlElement("x", kNsDelay)).setAttr("stamp", stamp);
    return presence;
}

}  // namespace buzz
