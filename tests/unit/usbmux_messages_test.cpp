/*
 * Checks the usbmux message code from both ends: the bodies and headers it builds, and the plists
 * and byte streams it reads. Helpers wrap dict entries in a plist, let MuxdMessage put the header
 * in front, then patch header bytes to make odd or broken messages. Built bodies are also parsed
 * by libplist and xmllint, so a mistake shared by the builders and readers here would still show.
 * The framing tests push chunks through MuxdTakeMessages and shorten each body to a label such as
 * "A1"; the ring buffer is what carries state from one receive to the next.
 */
#include "nuvari_usb/usbmux_messages.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "status.h"
#include "os/process.h"

namespace {

// A message as the service writes it: XML plist body of the given dict entries.
std::string plistBody(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
           "</dict>\n</plist>\n";
}

// The header is 16 little-endian bytes: length at 0, version at 4, message at 8, tag at 12. Only
// the low byte of message and tag is patched, so both must stay below 256; the length MuxdMessage
// wrote is kept.
std::vector<uint8_t> serviceMessage(const std::string& entries, uint32_t message = MESSAGE_PLIST, uint32_t tag = 0) {
    auto bytes = MuxdMessage(plistBody(entries));
    bytes[8] = static_cast<uint8_t>(message);
    bytes[12] = static_cast<uint8_t>(tag);
    return bytes;
}

// The id appears at the top level, inside Properties and in the serial number, so "7" also gives
// "serial-7" and a test can tell which device a body came from.
std::string attached(const std::string& id) {
    return "<key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>" + id +
           "</integer><key>Properties</key><dict><key>ConnectionType</key><string>USB</string>"
           "<key>DeviceID</key><integer>" + id + "</integer><key>LocationID</key><integer>336592896</integer>"
           "<key>ProductID</key><integer>4776</integer><key>SerialNumber</key><string>serial-" + id +
           "</string></dict>";
}

// "A1" means device 1 attached and "D2" device 2 detached. A body the reader refuses becomes "?",
// so it shows up in the list instead of vanishing.
std::string typeOf(const std::vector<uint8_t>& body) {
    uint32_t status = 0;
    _USB_INFO info;
    if (!GetDeviceListFromxml(reinterpret_cast<const char*>(body.data()), static_cast<uint32_t>(body.size()), status,
                              info))
        return "?";
    return (status == MUXD_DEVICE_ATTACHED ? "A" : "D") + info.USBDeviceID;
}

// Feeds the chunks one receive at a time and lists the messages handed on.
std::vector<std::string> frame(const std::vector<std::vector<uint8_t>>& receives,
                               boost::circular_buffer<uint8_t>* keep = nullptr) {
    // Without a ring from the caller, each call starts empty. A test passes its own to look at
    // what stayed buffered or to go on with it in a second call.
    boost::circular_buffer<uint8_t> local(kMuxdReadBufferCapacity);
    auto& ring = keep ? *keep : local;
    std::vector<std::string> seen;
    for (const auto& chunk : receives)
        MuxdTakeMessages(ring, chunk.data(), chunk.size(),
                         [&](const _USBMUXD_HEADER&, std::vector<uint8_t>&& body) { seen.push_back(typeOf(body)); });
    return seen;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The root stays null when parsing fails, so callers assert on it first. They own the tree and
// release it with plist_free.
plist_t parsedByLibplist(const std::string& body) {
    plist_t root = nullptr;
    plist_from_xml(body.data(), static_cast<uint32_t>(body.size()), &root);
    return root;
}

// libplist hands out an allocated copy that must be freed here. If it sets no string, the result
// is empty.
std::string stringIn(plist_t dict, const char* key) {
    char* value = nullptr;
    plist_get_string_val(plist_dict_get_item(dict, key), &value);
    std::string text = value ? value : "";
    free(value);
    return text;
}

// 0 also stands for "nothing was read", so callers compare with non-zero values.
uint64_t integerIn(plist_t dict, const char* key) {
    uint64_t value = 0;
    plist_get_uint_val(plist_dict_get_item(dict, key), &value);
    return value;
}

bool xmllintAccepts(const std::string& body) {
    const auto file = std::filesystem::temp_directory_path() / ("usbmux-" + std::to_string(::getpid()) + ".xml");
    // The stream is a temporary that closes at the end of this statement, so the whole body is on
    // disk before xmllint opens it. The process id in the name keeps test processes running side
    // by side apart.
    std::ofstream(file) << body;
    os::ProcessRequest request;
    request.program = "/usr/bin/xmllint";
    // --nonet stops xmllint from fetching a DTD over the network, and --noout drops the reprinted
    // document, which leaves the exit status as the verdict.
    request.args = {"--nonet", "--noout", file.string()};
    const auto result = os::runRealProcess(request);
    std::filesystem::remove(file);
    return result.succeeded();
}

}  // namespace

TEST(UsbmuxMessagesTest, ListenIsTheFixedFourHundredTwoBytes) {
    const auto message = MuxdMessage(MuxdListenBody());
    ASSERT_EQ(message.size(), 402u);
    // 402 is 0x0192, stored low byte first as 0x92, 0x01. It counts the 16 header bytes too, so
    // the body is 386 bytes long.
    EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.begin() + 16),
              (std::vector<uint8_t>{0x92, 0x01, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}));
    const std::string body = MuxdListenBody();
    // These checks pin tabs and line ends that a plist parser would ignore, because they count
    // towards the fixed length.
    EXPECT_EQ(body.substr(0, 39), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    EXPECT_NE(body.find("\t\t<string>com.zelkora.deviceinfoTest</string>\n"), std::string::npos);
    EXPECT_EQ(body.substr(body.size() - 11), "\t\t</plist>\n");

    plist_t root = parsedByLibplist(body);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(stringIn(root, "MessageType"), "Listen");
    EXPECT_EQ(stringIn(root, "BundleID"), "com.zelkora.deviceinfoTest");
    EXPECT_EQ(stringIn(root, "ClientVersionString"), "test version 1.0");
    plist_free(root);
    EXPECT_TRUE(xmllintAccepts(body));
}

TEST(UsbmuxMessagesTest, ConnectCarriesTheDeviceAndTheSwappedPort) {
    const auto body = MuxdConnectBody("5", 5110);
    ASSERT_TRUE(body);
    // 441 bytes of fixed text, one digit for device 5 and five digits for port 62995. The port's
    // two bytes are swapped: 5110 is 0x13F6, and 0xF613 is 62995.
    EXPECT_EQ(body->size(), 441u + 1 + 5);
    EXPECT_NE(body->find(" \t<integer>5</integer>\n<key>PortNumber</key>\n<integer>62995</integer>\n"),
              std::string::npos);
    const auto message = MuxdMessage(*body);
    // 16 + 447 = 463 = 0x01CF, so the first two length bytes are 0xCF and 0x01.
    EXPECT_EQ(message[0] | (message[1] << 8), 16 + 447);

    plist_t root = parsedByLibplist(*body);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(stringIn(root, "MessageType"), "Connect");
    EXPECT_EQ(stringIn(root, "ProgName"), "nuvari_socket");
    EXPECT_EQ(integerIn(root, "DeviceID"), 5u);
    EXPECT_EQ(integerIn(root, "PortNumber"), 62995u);
    plist_free(root);
    EXPECT_TRUE(xmllintAccepts(*body));

    // The largest 32-bit id is still accepted; one more, 4294967296, is in the refused list below.
    EXPECT_NE(MuxdConnectBody("4294967295", 5113)->find("<integer>4294967295</integer>"), std::string::npos);
    // The id is placed in the XML as text, so only plain digits within 32 bits may pass: no sign,
    // space, hex prefix or markup.
    for (const char* bad : {"", "-1", "+5", "5 ", "0x5", "4294967296", "12345678901", "5</integer><key>x",
                            "1&amp;"})
        EXPECT_FALSE(MuxdConnectBody(bad, 5110)) << bad;
}

TEST(UsbmuxMessagesTest, ReadersTakeTheServiceMessages) {
    uint32_t status = 9;
    _USB_INFO info;
    const std::string body = plistBody(attached("7"));
    ASSERT_TRUE(GetDeviceListFromxml(body.data(), static_cast<uint32_t>(body.size()), status, info));
    EXPECT_EQ(status, MUXD_DEVICE_ATTACHED);
    EXPECT_EQ(info.USBDeviceID, "7");
    EXPECT_EQ(info.LocationID, "336592896");
    EXPECT_EQ(info.ProductID, "4776");
    EXPECT_EQ(info.SerialNumber, "serial-7");

    const std::string detached = plistBody("<key>MessageType</key><string>Detached</string><key>DeviceID</key><integer>7</integer>");
    // A fresh struct, so that the "7" below can't be left over from the attached message.
    _USB_INFO gone;
    ASSERT_TRUE(GetDeviceListFromxml(detached.data(), static_cast<uint32_t>(detached.size()), status, gone));
    EXPECT_EQ(status, MUXD_DEVICE_DETACHED);
    EXPECT_EQ(gone.USBDeviceID, "7");

    // The answer to Listen is a Result: not a device event.
    const std::string result = plistBody("<key>MessageType</key><string>Result</string><key>Number</key><integer>0</integer>");
    EXPECT_FALSE(GetDeviceListFromxml(result.data(), static_cast<uint32_t>(result.size()), status, gone));
    // Starts at 77 so that the 0 below proves the reader wrote it.
    uint32_t number = 77;
    EXPECT_TRUE(GetResultFromxml(result.data(), static_cast<uint32_t>(result.size()), number));
    EXPECT_EQ(number, 0u);
    // The prefix picks the base: 0x10 is hex, 020 is octal (2 * 8) and 16 is decimal, so all three
    // must give 16.
    for (const char* notation : {"0x10", "020", "16"}) {
        const std::string text = plistBody(std::string("<key>MessageType</key><string>Result</string><key>Number</key><integer>") +
                                           notation + "</integer>");
        ASSERT_TRUE(GetResultFromxml(text.data(), static_cast<uint32_t>(text.size()), number));
        EXPECT_EQ(number, 16u) << notation;
    }

    // Broken, truncated and entity-declaring documents read as nothing.
    const std::string entities =
        "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
        "<plist><dict><key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>&b;</integer></dict></plist>";
    for (const std::string& bad : {std::string("<plist><dict><key>MessageType"), body.substr(0, body.size() / 2),
                                   std::string("not xml at all"), entities}) {
        _USB_INFO none;
        EXPECT_FALSE(GetDeviceListFromxml(bad.data(), static_cast<uint32_t>(bad.size()), status, none)) << bad;
        EXPECT_FALSE(GetResultFromxml(bad.data(), static_cast<uint32_t>(bad.size()), number)) << bad;
    }
}

TEST(UsbmuxMessagesTest, FramingHandsOnWholeMessagesAndSkipsGarbage) {
    const auto a1 = serviceMessage(attached("1"));
    const auto d2 = serviceMessage("<key>MessageType</key><string>Detached</string><key>DeviceID</key><integer>2</integer>");
    // 20 bytes are the header and the first four bytes of the body: the length is known, but the
    // message has to wait for the second chunk.
    const std::vector<uint8_t> split1(a1.begin(), a1.begin() + 20), split2(a1.begin() + 20, a1.end());
    const std::vector<uint8_t> stray{0x41, 0x42, 0x43};
    auto tagOne = serviceMessage(attached("3"), MESSAGE_PLIST, 1);
    auto lengthEight = a1;
    // A length of 8 is less than the 16-byte header it has to include.
    lengthEight[0] = 8;
    lengthEight[1] = 0;
    auto twoMiB = a1;
    // 0x20 in the third byte makes the length 0x200000, which is 2 MiB. The bytes really present
    // are far fewer, so waiting for them would hold back the message that follows.
    twoMiB[0] = 0, twoMiB[1] = 0, twoMiB[2] = 0x20;

    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> receives;
        std::vector<std::string> seen;
    } cases[] = {
        {"whole", {a1}, {"A1"}},
        {"split after the header", {split1, split2}, {"A1"}},
        {"two in one receive", {concat({a1, d2})}, {"A1", "D2"}},
        {"one byte a receive", {}, {"A1"}},
        {"stray bytes first", {concat({stray, a1})}, {"A1"}},
        {"tag 1 is garbage", {concat({tagOne, d2})}, {"D2"}},
        {"length 8 is garbage", {concat({lengthEight, d2})}, {"D2"}},
        {"length 2 MiB is garbage", {concat({twoMiB, d2})}, {"D2"}},
        {"stray bytes, then a header split after it", {concat({stray, split1}), split2}, {"A1"}},
    };
    // Index 3 is the "one byte a receive" row, filled here from a1. A row inserted above it would
    // shift the index.
    for (uint8_t byte : a1) cases[3].receives.push_back({byte});
    for (const auto& c : cases) EXPECT_EQ(frame(c.receives), c.seen) << c.name;
}

TEST(UsbmuxMessagesTest, AShortRestThatBeginsAHeaderIsKeptAfterGarbage) {
    // Garbage, then 23 bytes of a header and its body's start: kept, and the
    // message completes with the next receive.
    const auto a1 = serviceMessage(attached("1"));
    boost::circular_buffer<uint8_t> ring(kMuxdReadBufferCapacity);
    // Five stray bytes, then the 16-byte header and seven body bytes. Of these 28 bytes only the
    // 23 from the header on may stay in the ring.
    const std::vector<uint8_t> first = concat({{1, 2, 3, 4, 5}, std::vector<uint8_t>(a1.begin(), a1.begin() + 23)});
    EXPECT_TRUE(frame({first}, &ring).empty());
    EXPECT_EQ(ring.size(), 23u);
    EXPECT_EQ(frame({std::vector<uint8_t>(a1.begin() + 23, a1.end())}, &ring), std::vector<std::string>{"A1"});
    EXPECT_TRUE(ring.empty());
}

TEST(UsbmuxMessagesTest, AFullRingDropsWhatItHeldAndGoesOn) {
    // Just large enough for one 64-byte message, so two 40-byte chunks can't both fit.
    boost::circular_buffer<uint8_t> ring(64);
    int handled = 0;
    const auto count = [&](const _USBMUXD_HEADER&, std::vector<uint8_t>&&) { ++handled; };
    // The start of a 64-byte message: buffered, waiting for the rest.
    std::vector<uint8_t> part(40, 'x');
    const uint8_t header[16] = {64, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), part.begin());
    EXPECT_TRUE(MuxdTakeMessages(ring, part.data(), part.size(), count));
    EXPECT_EQ(ring.size(), 40u);
    // 40 held and 40 new bytes exceed 64. The call reports this with false and keeps neither
    // chunk.
    EXPECT_FALSE(MuxdTakeMessages(ring, part.data(), part.size(), count));
    EXPECT_TRUE(ring.empty());
    // Receiving goes on: a message that fits is framed again.
    const auto whole = MuxdMessage(std::string(48, ' '));
    EXPECT_TRUE(MuxdTakeMessages(ring, whole.data(), whole.size(), count));
    EXPECT_EQ(handled, 1);
}

TEST(UsbmuxMessagesTest, ConnectAnswers) {
    const auto answer = [](const std::string& entries, uint32_t message = MESSAGE_PLIST) {
        return serviceMessage(entries, message);
    };
    const std::string result = "<key>MessageType</key><string>Result</string>";
    auto tooLong = answer(result);
    tooLong[0] = 0x01, tooLong[1] = 0x10;  // 4097
    auto tooShort = answer(result);
    tooShort[0] = 8, tooShort[1] = 0;
    // chunk caps what a single read returns, so a value of 1 forces the answer to be put together
    // byte by byte.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t chunk;
        long expected;
    } cases[] = {
        {"number 0", answer(result + "<key>Number</key><integer>0</integer>"), 2048, NUVARI_OK},
        {"number 0, a byte a read", answer(result + "<key>Number</key><integer>0</integer>"), 1, NUVARI_OK},
        {"number 3", answer(result + "<key>Number</key><integer>3</integer>"), 2048, NUVARI_ERR_USBMUX_REFUSED},
        {"no number", answer(result), 2048, NUVARI_ERR_USBMUX_REFUSED},
        {"number not a number", answer(result + "<key>Number</key><integer>zero</integer>"), 2048,
         NUVARI_ERR_USBMUX_REFUSED},
        {"not a result", answer(attached("1")), 2048, NUVARI_ERR_GENERAL},
        {"result message", answer(result, MESSAGE_RESULT), 2048, NUVARI_ERR_GENERAL},
        {"unknown message 5", answer(result, 5), 2048, NUVARI_ERR_GENERAL},
        {"length above 2048", tooLong, 2048, NUVARI_ERR_GENERAL},
        {"length below 16", tooShort, 2048, NUVARI_ERR_GENERAL},
        {"closed before the end", std::vector<uint8_t>(tooLong.begin(), tooLong.begin() + 30), 2048, NUVARI_ERR_GENERAL},
    };
    for (const auto& c : cases) {
        // The device's own bytes follow the answer: none of them may be read.
        auto stream = c.bytes;
        if (c.expected == NUVARI_OK) stream.insert(stream.end(), {'d', 'e', 'v'});
        size_t offset = 0;
        // Stands in for a socket read: it gives at most what was asked for, what the chunk allows
        // and what is left, and -1 once the stream is used up.
        const long got = MuxdReadConnectAnswer([&](uint8_t* into, size_t most) -> long {
            const size_t n = std::min({most, c.chunk, stream.size() - offset});
            if (n == 0) return -1;
            std::copy_n(stream.begin() + offset, n, into);
            offset += n;
            return static_cast<long>(n);
        });
        EXPECT_EQ(got, c.expected) << c.name;
        // The offset must stop right at the end of the answer. A reader that asked for more would
        // swallow the "dev" bytes, which belong to the connection that has just been opened.
        if (c.expected == NUVARI_OK) {
            EXPECT_EQ(offset, c.bytes.size()) << c.name;
        }
    }
}

