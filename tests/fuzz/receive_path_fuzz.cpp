// Arbitrary bytes from a device through the receive path and the request
// processor of one session. The session's five connections are local stream
// pairs: the harness writes the bytes into the device's ends, runs the event
// loop, reads back whatever the Mac answers and finally closes the device's
// ends, so the session's teardown runs as well. Nothing reaches a network.
//
// The first byte chooses the session: bits 0-1 its link (Wi-Fi, Android,
// iOS, Internet), bit 2 whether it passed confirmation, bits 3-7 the size of
// the pieces the rest is written in (1 to 32 times 61 bytes, so packets
// straddle reads); each piece goes to the connection its first byte names.
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "client.h"
#include "connection.h"
#include "global.h"
#include "receive_path.h"
#include "support/private_network.h"
#include "trace/trace.h"
#include "user_setting.h"

namespace {

using LocalSocket = boost::asio::local::stream_protocol::socket;

void runLoop() {
    auto& loop = Global.Loops.IoService;
    loop.restart();
    for (int round = 0; round < 100000 && loop.poll() > 0; ++round) {
    }
}

// What the Mac wrote to the device: read and dropped, so its writes never stall.
void drain(std::vector<std::unique_ptr<LocalSocket>>& devices) {
    uint8_t sink[65536];
    for (auto& d : devices) {
        for (int round = 0; round < 1000; ++round) {
            boost::system::error_code ec;
            if (d->available(ec) == 0 || ec) break;
            d->read_some(boost::asio::buffer(sink), ec);
            if (ec) break;
        }
    }
}

struct Setup {
    Setup() {
        // The teardown may reopen the Wi-Fi ports; they open in a network of the harness's own.
        char why[256];
        nuvari_test_enter_private_network(why, sizeof why);
        DlSetDebugParameter2(nullptr, nullptr, nullptr, 0, 0, 0, 0);
        _NUVARI_UI_REQUEST_USER_SETTING setting{};
        setting.AutoConnect = 1;
        setting.AutoConnectCodeLength = 4;
        const char16_t code[] = u"1234";
        for (int i = 0; i < 4; ++i) setting.AutoConnectCode[i] = code[i];
        setting.ScreenMode = 2;
        bool changed = false;
        NuvariCore_SetUserSetting(&setting, &changed);
        Global.Clients.MaxClientNum = 1;
        Global.Clients.NextClientID = 1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    constexpr CLIENT_NETWORK_TYPE kLinks[] = {CLIENT_NETWORK_WIFI, CLIENT_NETWORK_ADB_USB, CLIENT_NETWORK_ITUNES_USB,
                                              CLIENT_NETWORK_GOOGLE};
    const size_t piece = 61u * ((flags >> 3) + 1u);

    std::shared_ptr<_CLIENT_CONTEXT> session;
    if (NuvariCore_Client_New(session) != 0) return 0;
    session->ClientNetworkType = kLinks[flags & 3];
    session->ClientConfirmed = (flags & 4) ? 1 : 0;
    session->ClientState = CLIENT_STATE_READY;
    NuvariCore_Client_Add(session);
    Global.NuvariCoreState = 1;

    std::vector<std::unique_ptr<LocalSocket>> devices;
    for (uint32_t role = CLIENT_SOCKET_CONTROL; role <= CLIENT_SOCKET_CURSOR; ++role) {
        std::shared_ptr<_CLIENT_TCP_CONNECTION> c;
        if (NuvariCore_Socket_ConnectionNew(c) != 0) break;
        c->ConnectionType = CONNECTION_TYPE_STREAM;
        c->ClientSocketType = role;
        c->ConnectionState = CONNECTION_STATE_CONNECTED;
        c->stream.pClientSocket =
            std::shared_ptr<StreamSocket>(new StreamSocket(Global.Loops.IoService), SPIP_STREAM_SOCKET_Deleter);
        auto device = std::make_unique<LocalSocket>(Global.Loops.IoService);
        boost::system::error_code ec;
        boost::asio::local::connect_pair(c->stream.pClientSocket->socket, *device, ec);
        if (ec || !c->ConnectionDataQueue.setCapacity(MirvelPacketReader::kConnectionCapacity)) break;
        c->stream.pClientSocket->open = true;
        NuvariCore_Socket_ConnectionAdd(c);
        session->ClientConnectionArray[role].store(c);
        ByteBuffer buffer = BufferPool::malloc(kReceiveBufferSize);
        if (!buffer) break;
        NuvariCore_Socket_StartRead(session, c, std::shared_ptr<uint8_t[]>(std::move(buffer)));
        devices.push_back(std::move(device));
    }

    for (size_t at = 1; at < size && !devices.empty(); at += piece) {
        const size_t n = std::min(piece, size - at);
        LocalSocket& to = *devices[data[at] % devices.size()];
        boost::system::error_code ec;
        boost::asio::write(to, boost::asio::buffer(data + at, n), ec);
        runLoop();
        drain(devices);
    }

    // The device goes away: its session comes down as after any lost connection.
    Global.NuvariCoreState = 0;
    devices.clear();
    runLoop();
    NuvariCore_Client_RemoveAll();
    NuvariCore_Socket_RemoveClientConnectionList();
    NuvariCore_Socket_RemoveAllClientConnectionList();
    runLoop();
    return 0;
}
