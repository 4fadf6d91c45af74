/*
 * Reads presence stanzas into a Status and writes a Status back as XML, checking both directions
 * against fixed text. The capabilities element packs a server number, six bytes and a name into
 * one comma-separated attribute, and the writing test feeds its output back to the reader to show
 * that the two agree. The time is passed to the writer, so the expected stamps do not depend on
 * the clock. Address parsing and the push task's choice of stanzas are covered as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "xmpp/jid.h"
#include "xmpp/presence_tasks.h"
#include "support/stanza_parse.h"
#include "xmpp/xmpp_client.h"

namespace {

using buzz::PresenceOutTask;
using buzz::PresencePushTask;
using buzz::Status;


TEST(PresenceRead, ShowPriorityAndUnavailable) {
    // A missing, empty or unknown show counts as online. The priority is the number at the start
    // of its text: \"7 extra\" gives 7, and \"high\" gives 0.
    struct Case {
        const char* stanza;
        bool available;
        int show;
        int priority;
    } cases[] = {
        {"<presence from='a@b/c'/>", true, Status::SHOW_ONLINE, 0},
        {"<presence from='a@b/c'><show/></presence>", true, Status::SHOW_ONLINE, 0},
        {"<presence from='a@b/c'><show>chat</show><priority>7 extra</priority></presence>", true, Status::SHOW_CHAT, 7},
        {"<presence from='a@b/c'><show>away</show><priority>high</priority></presence>", true, Status::SHOW_AWAY, 0},
        {"<presence from='a@b/c'><show>xa</show></presence>", true, Status::SHOW_XA, 0},
        {"<presence from='a@b/c'><show>dnd</show><priority>-3</priority></presence>", true, Status::SHOW_DND, -3},
        {"<presence from='a@b/c'><show>sleeping</show></presence>", true, Status::SHOW_ONLINE, 0},
        // Nothing of an unavailable presence is read beyond its sender.
        {"<presence from='a@b/c' type='unavailable'><show>chat</show><priority>5</priority></presence>", false,
         Status::SHOW_NONE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stanza);
        const Status s = PresencePushTask::ReadStatus(parseStanza(c.stanza));
        EXPECT_EQ(s.jid.Str(), "a@b/c");
        EXPECT_EQ(s.available, c.available);
        EXPECT_EQ(s.show, c.show);
        EXPECT_EQ(s.priority, c.priority);
    }
}

TEST(PresenceRead, StatusTextIsCutBeforeASplitCharacter) {
    // 299 bytes, then a three-byte character at 299..301: byte 300 continues it.
    const std::string text = std::string(299, 'a') + "\xE2\x82\xAC" + "tail";
    const Status s = PresencePushTask::ReadStatus(parseStanza("<presence><status>" + text + "</status></presence>"));
    // The limit is 300 bytes. Cutting exactly there would keep the first byte of the three-byte
    // character, so the text ends one byte earlier, at 299.
    EXPECT_EQ(s.status, std::string(299, 'a'));
    EXPECT_TRUE(s.jid.Str().empty());
    // Text of exactly the limit is not shortened.
    const std::string exact(300, 'b');
    EXPECT_EQ(PresencePushTask::ReadStatus(parseStanza("<presence><status>" + exact + "</status></presence>")).status, exact);
}

TEST(PresenceRead, CapabilitiesOfOurClientFillTheServerFields) {
    // The empty field after nuvari is skipped, so 1 is the server number, the next six values are
    // the bytes, and the field after them is the name. The trailing \"more\" is not part of it.
    const Status ours = PresencePushTask::ReadStatus(
        parseStanza(std::string("<presence from='a@b/d'><c xmlns='http://jabber.org/protocol/caps' node='") +
              buzz::CAPS_NODE +
              "' ver='3' ext='nuvari,,1,2,1,1,10,200,0,Tab one%2C 100%,more'/>"
              "<x xmlns='jabber:x:delay' stamp='20200131T08:05:09'/></presence>"));
    EXPECT_TRUE(ours.know_capabilities);
    EXPECT_TRUE(ours.is_our_client);
    EXPECT_EQ(ours.version, "3");
    EXPECT_EQ(ours.server_number, 1);
    // The bytes are signed, so the 200 in the attribute is held as 200 - 256 = -56.
    const int8_t bytes[6] = {2, 1, 1, 10, -56, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ours.server_bytes[i], bytes[i]) << i;
    // The name as it stands: nothing in it is an escape.
    EXPECT_EQ(ours.name, "Tab one%2C 100%");
    EXPECT_EQ(ours.sent_time, "20200131T08:05:09");

    // Another client's node still counts as known capabilities, but its ext is not read: the
    // server number stays 0 although the text holds 1.
    const Status other = PresencePushTask::ReadStatus(
        parseStanza("<presence><c xmlns='http://jabber.org/protocol/caps' node='http://other/caps' ext='nuvari,1,2'/></presence>"));
    EXPECT_TRUE(other.know_capabilities);
    EXPECT_FALSE(other.is_our_client);
    EXPECT_EQ(other.server_number, 0);

    Status few;
    // With a short list, 4 is the server number and 9 the first byte; the remaining bytes stay 0
    // and the name stays empty.
    PresencePushTask::ParseServerInfo(few, "nuvari,4,9");
    EXPECT_EQ(few.server_number, 4);
    EXPECT_EQ(few.server_bytes[0], 9);
    EXPECT_EQ(few.server_bytes[1], 0);
    EXPECT_TRUE(few.name.empty());
}

TEST(PresenceWrite, TheMacsPresenceAndItsVariants) {
    Status s;
    s.available = true;
    s.show = Status::SHOW_ONLINE;
    s.know_capabilities = s.is_our_client = true;
    s.server_number = 1;
    // The writer prints this byte as -56, not 200. The reader accepts either form and ends up with
    // the same byte.
    const int8_t bytes[6] = {2, 1, 1, 10, static_cast<int8_t>(200), 0};
    std::copy(bytes, bytes + 6, s.server_bytes);
    // The comma would split the ext list, so it is left out on writing. The ampersand stays and is
    // escaped as XML.
    s.name = "Mac, 100% & more";
    // 31 January 2020, 08:05:09 UTC.
    const auto when = std::chrono::system_clock::from_time_t(1580457909);
    // Unset text is still written out: an empty status element and an empty ver attribute.
    EXPECT_EQ(PresenceOutTask::TranslateStatus(s, when).str(),
              std::string("<presence><status/><priority>0</priority><c xmlns=\"http://jabber.org/protocol/caps\" node=\"") +
                  buzz::CAPS_NODE +
                  "\" ver=\"\" ext=\"nuvari,1,2,1,1,10,-56,0,Mac 100% &amp; more\"/>"
                  "<x xmlns=\"jabber:x:delay\" stamp=\"20200131T08:05:09\"/></presence>");
    // What the Mac writes, a device reads back: the name without what would
    // have split it.
    const Status back = PresencePushTask::ReadStatus(parseStanza(PresenceOutTask::TranslateStatus(s, when).str()));
    EXPECT_EQ(back.name, "Mac 100% & more");
    EXPECT_EQ(back.server_bytes[4], -56);

    // Writing is not the mirror of reading. SHOW_OFFLINE on an available status writes no show
    // element, which the reader takes as online, and SHOW_NONE is written as away.
    struct Case {
        int show;
        const char* element;
    } shows[] = {{Status::SHOW_OFFLINE, ""}, {Status::SHOW_NONE, "<show>away</show>"}, {Status::SHOW_XA, "<show>xa</show>"},
                 {Status::SHOW_DND, "<show>dnd</show>"}, {Status::SHOW_CHAT, "<show>chat</show>"}};
    for (const auto& c : shows) {
        Status t;
        t.available = true;
        t.show = c.show;
        t.know_capabilities = true;  // not our client: no capabilities element
        const std::string out = PresenceOutTask::TranslateStatus(t, when).str();
        EXPECT_EQ(out, std::string("<presence>") + c.element +
                           "<status/><priority>0</priority><x xmlns=\"jabber:x:delay\" stamp=\"20200131T08:05:09\"/></presence>");
    }
    // A default Status is not available, so nothing but the type is written: no priority,
    // capabilities or stamp.
    EXPECT_EQ(PresenceOutTask::TranslateStatus(Status{}, when).str(), "<presence type=\"unavailable\"/>");
}

TEST(Jid, PartsAndValidity) {
    const buzz::Jid full("me@example.com/nuvari");
    EXPECT_TRUE(full.IsValid());
    EXPECT_EQ(full.node(), "me");
    EXPECT_EQ(full.BareStr(), "me@example.com");
    EXPECT_EQ(full.Str(), "me@example.com/nuvari");
    // In order: nothing at all, no node, no domain, a slash without a resource, and a second at
    // sign.
    for (const char* bad : {"", "@example.com", "me@", "me@example.com/", "a@b@c"}) EXPECT_FALSE(buzz::Jid(bad).IsValid()) << bad;
}

}  // namespace

namespace {

TEST(PresencePush, TakesOnlyAvailableAndUnavailablePresence) {
    xmpp::XmppClient client;  // not started: nothing is sent or run
    PresencePushTask task(client);
    EXPECT_TRUE(task.HandleStanza(parseStanza("<presence/>")));
    EXPECT_TRUE(task.HandleStanza(parseStanza("<presence type='unavailable'/>")));
    // A false result means the task leaves the stanza alone. Presence of other types is refused
    // just as a message is.
    for (const char* other : {"<presence type='subscribe'/>", "<presence type='probe'/>", "<presence type='error'/>",
                              "<message><body>hi</body></message>"})
        EXPECT_FALSE(task.HandleStanza(parseStanza(other))) << other;
}

}  // namespace
