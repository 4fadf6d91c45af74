// What the receiver announces: the TXT record and the MAC address it carries.
#include "airplay_announcement.h"

#include <gtest/gtest.h>

#include "mac_address.h"
#include "os/sim/sim_machine.h"

namespace {

// The keys are collected in entry order and compared as one list, so a missing, extra or moved key
// fails, not just a wrong value.
TEST(AirPlayAnnouncementTest, TxtRecordInItsFixedOrder) {
    const auto txt = airplay_txt_record("8c:85:90:1a:2b:3c");
    std::vector<std::string> keys;
    for (const auto& e : txt.entries()) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"deviceid", "features", "model", "vv", "flags", "srcvers", "pk", "pi"}));
    // The first octet is announced as 00 in place of 8c; the other five pass through unchanged.
    EXPECT_EQ(txt.value("deviceid"), "00:85:90:1a:2b:3c");
    EXPECT_EQ(txt.value("features"), "0x4A7FFFF0");
    EXPECT_EQ(txt.value("model"), "AppleTV3,1");
    EXPECT_EQ(txt.value("vv"), "2");
    EXPECT_EQ(txt.value("flags"), "0x4");
    EXPECT_EQ(txt.value("srcvers"), "220.68");
    // 64 hex digits, which is a 32-byte key.
    EXPECT_EQ(txt.value("pk")->size(), 64u);
    EXPECT_EQ(txt.value("pk"), kAirPlayAnnouncedPublicKey);
    EXPECT_EQ(txt.value("pi"), "2e388006-13ba-4041-9a67-25dd4a43d536");
}

TEST(AirPlayAnnouncementTest, DeviceIdIsABareKeyWithoutAValidMacAddress) {
    // In turn: empty, one group, five groups, seven groups, a non-hex digit, and dashes for
    // colons.
    for (const char* mac :
         {"", "8c", "8c:85:90:1a:2b", "8c:85:90:1a:2b:3c:4d", "zz:85:90:1a:2b:3c", "8c-85-90-1a-2b-3c"}) {
        const auto txt = airplay_txt_record(std::string(mac));
        ASSERT_EQ(txt.entries().size(), 8u) << mac << ": the announcement still goes ahead";
        // nullopt stands for a key with no value at all, which is not the same as an empty value.
        // The entry keeps its first place.
        EXPECT_EQ(txt.entries()[0], (os::DnsTxtRecord::Entry{"deviceid", std::nullopt})) << mac;
    }
    EXPECT_EQ(airplay_txt_record(std::nullopt).entries()[0].value, std::nullopt);
}

TEST(AirPlayMacAddressTest, ReadFromTheEn0Block) {
    // The address must come from the ether line inside the en0 block: with bridge0 listed first,
    // 22:22:22:22:22:22 is expected, not 11:11:11:11:11:11. A blank, a line end or the end of the
    // text may follow it, and capitals are kept. Eight groups are refused, not cut down to six.
    struct Case {
        const char* name;
        std::string output;
        std::optional<std::string> mac;
    } cases[] = {
        {"as the Mac prints it",
         "lo0: flags=8049\n\tinet 127.0.0.1\nen0: flags=8863\n\tether 8c:85:90:1a:2b:3c \n\tinet 1.2.3.4\n",
         "8c:85:90:1a:2b:3c"},
        {"no blank before the line end", "en0: flags=8863\n\tether 8c:85:90:1a:2b:3c\n\tinet 1.2.3.4\n",
         "8c:85:90:1a:2b:3c"},
        {"at the very end", "en0: flags=8863\n\tether AA:BB:CC:DD:EE:FF", "AA:BB:CC:DD:EE:FF"},
        {"another interface's address comes first",
         "bridge0: \n\tether 11:11:11:11:11:11 \nen0: \n\tether 22:22:22:22:22:22 \n", "22:22:22:22:22:22"},
        {"no en0", "lo0: flags=8049\n\tether 11:11:11:11:11:11 \n", std::nullopt},
        {"en0 without ether", "en0: flags=8863\n\tinet 1.2.3.4\n", std::nullopt},
        {"not an address", "en0: \n\tether 8c:85:90:1a:2b:3c:4d:5e \n", std::nullopt},
        {"an endless word", "en0: \n\tether " + std::string(100000, 'a'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ifconfig_mac_address(c.output), c.mac) << c.name;
}

TEST(AirPlayMacAddressTest, TheSimulatedMacsIfconfig) {
    // The simulated machine is shared by the tests of this process, so the address is put back at
    // the end.
    auto& sim = os::sim::simMachine();
    EXPECT_EQ(getMacAddress(), "8c:85:90:1a:2b:3c");
    ASSERT_TRUE(sim.configure("mac_address", "02:00:00:00:00:01"));
    EXPECT_EQ(getMacAddress(), "02:00:00:00:00:01");
    // With "none" configured no address is found, and the result is nullopt rather than an empty
    // string.
    ASSERT_TRUE(sim.configure("mac_address", "none"));
    EXPECT_EQ(getMacAddress(), std::nullopt);
    sim.configure("mac_address", "8c:85:90:1a:2b:3c");
}

}  // namespace
