// DNS service discovery through the system layer, and the random source.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "os/dnssd_avahi.h"
#include "os/random_source.h"
#include "os/sim/sim_machine.h"
#include "support/temp_dir.h"

namespace {

// Checks DNS service announcements from building and validating them to registering and
// withdrawing them, then how a random source fills or zeroes a buffer. display() builds a valid
// announcement, which the cases alter or pass straight to the validator or a registrar. A
// registrar hands back an owning handle and writes an error code through a reference; browse and
// resolve see the service only while that handle lives. The simulated machine is shared by the
// whole process, so the cases that switch its dns_sd setting set it to memory again afterwards.
os::DnsServiceAnnouncement display(uint16_t port = 7000) {
    os::DnsServiceAnnouncement a;
    a.name = "NuvariDisplay";
    a.type = "_airplay._tcp";
    a.interfaceIndex = os::kDnsServiceInterfaceIndexLocalOnly;
    a.port = port;
    a.txt.add("deviceid", "00:85:90:1a:2b:3c");
    a.txt.add("vv", "2");
    return a;
}

TEST(DnsTxtRecordTest, EntriesKeepTheirOrderOnTheWire) {
    os::DnsTxtRecord txt;
    ASSERT_TRUE(txt.add("zeta", "1"));
    ASSERT_TRUE(txt.add("alpha", std::string()));
    ASSERT_TRUE(txt.add("bare", std::nullopt));
    const auto bytes = txt.bytes();
    // A length byte precedes each entry: 6 for zeta=1, 6 for alpha= and 4 for bare. The literal is
    // split because a hex escape swallows every hex digit after it, so the a of alpha and the b of
    // bare would join the number.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("\x06zeta=1\x06"
                                                                   "alpha=\x04"
                                                                   "bare"));
    const auto parsed = os::DnsTxtRecord::parse(bytes.data(), bytes.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->entries(), txt.entries());
    EXPECT_TRUE(os::DnsTxtRecord().bytes().empty());
}

TEST(DnsTxtRecordTest, RefusesWhatDnsSdCannotCarry) {
    os::DnsTxtRecord txt;
    // Key, equals sign and value make 1 + 1 + 253 = 255 bytes, the most that one length byte can
    // state.
    ASSERT_TRUE(txt.add("k", std::string(253, 'v'))) << "255 bytes in all";
    EXPECT_FALSE(txt.add("l", std::string(254, 'v'))) << "256 bytes";
    EXPECT_FALSE(txt.add(std::string(256, 'k'), std::nullopt));
    // The last key, k, is valid in itself but already present: a duplicate is refused, not
    // replaced.
    for (const char* key : {"", "a=b", "tab\there", "\x7f", "k"}) EXPECT_FALSE(txt.add(key, "x")) << key;
    EXPECT_EQ(txt.entries().size(), 1u) << "refused entries leave the record as it was";

    // The length byte promises five bytes and only three follow, so the whole record is refused.
    const uint8_t runsPast[] = {5, 'a', '=', 'b'};
    EXPECT_FALSE(os::DnsTxtRecord::parse(runsPast, sizeof runsPast));
}

TEST(DnsAnnouncementTest, ShapeOfNameTypeAndPort) {
    struct Case {
        const char* name;
        const char* type;
        uint16_t port;
        bool valid;
    } cases[] = {
        {"NuvariDisplay", "_airplay._tcp", 7000, true}, {"NuvariDisplay", "_airplay._udp", 7000, true},
        {"NuvariDisplay", "_airplay._tcp", 0, false},   {"", "_airplay._tcp", 7000, false},
        {"NuvariDisplay", "airplay._tcp", 7000, false}, {"NuvariDisplay", "_airplay._sctp", 7000, false},
        {"NuvariDisplay", "_a_b._tcp", 7000, false},    {"NuvariDisplay", "_abcdefghijklmnop._tcp", 7000, false},
    };
    // Each invalid row breaks one rule. The last type has sixteen letters after its underscore,
    // one more than DNS-SD allows.
    for (const auto& c : cases) {
        auto a = display(c.port);
        a.name = c.name;
        a.type = c.type;
        EXPECT_EQ(os::isValidAnnouncement(a), c.valid) << c.name << " " << c.type << " " << c.port;
    }
    auto a = display();
    // A service name is a single DNS label, which holds at most 63 bytes.
    a.name = std::string(64, 'n');
    EXPECT_FALSE(os::isValidAnnouncement(a));
}

TEST(InMemoryRegistrarTest, RegisterBrowseResolveWithdraw) {
    os::sim::InMemoryDnsRegistrar registrar;
    // Starts as a failure value, so the check below proves that success is written too.
    int32_t error = 1;
    auto registration = registrar.registerService(display(), error);
    ASSERT_TRUE(registration);
    EXPECT_EQ(error, os::kDnsServiceErrNone);

    const auto found = registrar.browse("_airplay._tcp");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "NuvariDisplay");
    EXPECT_EQ(found[0].domain, "local.");
    EXPECT_EQ(found[0].interfaceIndex, os::kDnsServiceInterfaceIndexLocalOnly);
    EXPECT_TRUE(registrar.browse("_raop._tcp").empty());
    const auto resolved = registrar.resolve("NuvariDisplay", "_airplay._tcp");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->port, 7000);
    EXPECT_EQ(resolved->txt.entries(), display().txt.entries());

    // The port differs, but the same name and type are still held by the first registration.
    EXPECT_FALSE(registrar.registerService(display(7001), error));
    EXPECT_EQ(error, os::kDnsServiceErrNameConflict);

    registration.reset();
    EXPECT_TRUE(registrar.browse("_airplay._tcp").empty()) << "withdrawn with its registration";
    EXPECT_TRUE(registrar.registerService(display(7001), error)) << "the name is free again";
}

TEST(InMemoryRegistrarTest, RefusesWhileTheDaemonIsDown) {
    auto& sim = os::sim::simMachine();
    ASSERT_TRUE(sim.configure("dns_sd", "refuse"));
    int32_t error = 0;
    EXPECT_FALSE(sim.dnsServiceDiscovery().registerService(display(), error));
    EXPECT_EQ(error, os::kDnsServiceErrServiceNotRunning);
    EXPECT_TRUE(sim.dnsRegistrar().browse("_airplay._tcp").empty());
    ASSERT_TRUE(sim.configure("dns_sd", "memory"));
    // The handle must be kept in a variable: a temporary would withdraw the service before the
    // browse below.
    auto registration = sim.dnsServiceDiscovery().registerService(display(), error);
    EXPECT_TRUE(registration);
    EXPECT_EQ(sim.dnsRegistrar().browse("_airplay._tcp").size(), 1u);
    EXPECT_FALSE(sim.configure("dns_sd", "bonjour"));

    // A registration may outlive its registrar without harm.
    auto registrar = std::make_unique<os::sim::InMemoryDnsRegistrar>();
    auto orphan = registrar->registerService(display(), error);
    registrar.reset();
    orphan.reset();
}

TEST(AvahiDnsServiceDiscoveryTest, RefusedWhenNoDaemonAnswers) {
    TempDir dir;
    const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied before setenv, which may invalidate the text that getenv pointed to.
    const std::string saved = old ? old : "";
    // A socket path inside a fresh folder leads nowhere, so the outcome does not depend on a
    // daemon of the host.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    setenv("AVAHI_COMPAT_NOWARN", "1", 1);
    os::AvahiDnsServiceDiscovery avahi;
    int32_t error = 0;
    EXPECT_FALSE(avahi.registerService(display(), error));
    EXPECT_NE(error, os::kDnsServiceErrNone);
    EXPECT_FALSE(avahi.registerService(display(0), error)) << "checked before the daemon is asked";
    EXPECT_EQ(error, os::kDnsServiceErrBadParam);

    // In the simulated Mac the host daemon's refusal withdraws the in-memory announcement too.
    auto& sim = os::sim::simMachine();
    ASSERT_TRUE(sim.configure("dns_sd", "avahi"));
    EXPECT_FALSE(sim.dnsServiceDiscovery().registerService(display(), error));
    EXPECT_TRUE(sim.dnsRegistrar().browse("_airplay._tcp").empty());
    sim.configure("dns_sd", "memory");
    if (old)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(RandomSourceTest, DeviceFillsOrZeroes) {
    os::DeviceRandomSource device;
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_TRUE(device.fill(a, sizeof a));
    ASSERT_TRUE(device.fill(b, sizeof b));
    EXPECT_NE(std::string(a, a + 64), std::string(b, b + 64));

    os::DeviceRandomSource missing("/nonexistent/urandom");
    // Non-zero bytes beforehand prove that the failing fill itself clears the buffer.
    std::fill(a, a + 64, 0xAB);
    EXPECT_FALSE(missing.fill(a, sizeof a));
    EXPECT_EQ(std::string(a, a + 64), std::string(64, '\0'));
    os::DeviceRandomSource empty("/dev/null");  // opens, but yields nothing
    EXPECT_FALSE(empty.fill(a, sizeof a));

    EXPECT_FALSE(os::sim::simMachine().configure("random_source", "sometimes"));
}

}  // namespace
