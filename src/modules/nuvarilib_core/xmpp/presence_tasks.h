// The presence tasks: the incoming one reads every available or unavailable
// presence into a status record; the outgoing one sends the Mac's own
// presence once, with its capabilities element and delay stamp.
#pragma once

#include <chrono>
#include <deque>
#include <functional>

#include "presence_status.h"
#include "xml_element.h"

namespace xmpp {
class XmppClient;
}

namespace buzz {

class PresencePushTask {
public:
    explicit PresencePushTask(xmpp::XmppClient& client) : client_(client) {}

    // Called for each status read, on the signalling thread.
    std::function<void(const Status&)> SignalStatusUpdate;

    // Registers the task as the client's stanza handler at this level.
    void Start(int level);
    // true when the stanza is a presence this task takes (queued and handled).
    bool HandleStanza(const xmpp::XmlElement& stanza);

    // The record a presence stanza gives.
    static Status ReadStatus(const xmpp::XmlElement& presence);
    // Fills the server fields and the name from a capabilities extension.
    static void ParseServerInfo(Status& status, const std::string& ext);

private:
    void processQueued();

    xmpp::XmppClient& client_;
    std::deque<xmpp::XmlElement> queue_;
};

class PresenceOutTask {
public:
    enum XmppReturnStatus { XMPP_RETURN_OK = 0, XMPP_RETURN_BADSTATE = 2 };

    explicit PresenceOutTask(xmpp::XmppClient& client) : client_(client) {}

    // Builds and keeps the stanza; 2 once the task has started.
    XmppReturnStatus Send(const Status& status);
    // Sends the kept stanza, once.
    void Start();

    // The presence stanza for a status; the stamp is the given UTC time.
    static xmpp::XmlElement TranslateStatus(const Status& status, std::chrono::system_clock::time_point now);

private:
    xmpp::XmppClient& client_;
    xmpp::XmlElement stanza_;
    bool haveStanza_ = false;
    bool started_ = false;
};

// The capabilities extension text of a status: the product word, the seven
// numbers and the name, from which any "," is left out so that the name
// cannot split into further pieces.
std::string capabilityExtension(const Status& status);

}  // namespace buzz
