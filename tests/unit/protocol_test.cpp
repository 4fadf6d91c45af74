// Golden bytes for every wire record, written out from the record layouts by
// hand (never from the codec's own offset tables), checked in both directions.
#include "protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/sim/sim_machine.h"
#include "trace/trace.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Characters that are not hex digits are skipped, so the spaces in the golden strings are free
// layout: "01 0A" and "010A" both give the two bytes 1 and 10.
Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    // The digits are read in pairs with base 16. The i + 1 bound means a lone digit left at the
    // end is dropped, not turned into a byte, so a golden string needs an even number of digits.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// A zeroed record image that tests fill at the documented offsets.
struct Image {
    Bytes b;
    // Starting from zero means that a byte the test does not set is still compared: padding,
    // unused text units and empty table slots must come out of the encoder as zero.
    explicit Image(size_t n) : b(n, 0) {}
    // The writers go through at(), which throws on an offset outside the image. A wrong offset
    // therefore fails the test instead of writing past the buffer.
    void u8(size_t at, uint8_t v) { b.at(at) = v; }
    // Low byte first: 1920 is 0x0780 and is stored as 80 07.
    void u16(size_t at, uint16_t v) {
        b.at(at) = v & 0xFF;
        b.at(at + 1) = v >> 8;
    }
    // Byte i takes bits 8 * i and up, so the lowest byte comes first. Signed fields are cast by
    // the caller: -30 becomes 0xFFFFFFE2 and is stored as E2 FF FF FF.
    void u32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    }
    // Each character becomes one 16-bit unit whose high byte is zero, so "1234" at 140 fills bytes
    // 140 to 147. No terminator is written; the length field in front of the text has to be set
    // separately.
    void text(size_t at, const std::string& s) {
        for (size_t i = 0; i < s.size(); ++i) u16(at + 2 * i, static_cast<uint8_t>(s[i]));
    }
};

// N is deduced from the array, so text longer than the field is cut at its end. Units past the
// text keep their old value and no terminator is added, which means the caller must start from a
// zeroed field if the rest is to be compared.
template <size_t N>
void setUnits(uint16_t (&units)[N], const std::string& s) {
    for (size_t i = 0; i < s.size() && i < N; ++i) units[i] = static_cast<uint8_t>(s[i]);
}

// The buffer is read through a bare pointer, so its length is computed from the packet's own
// header. A wrong PacketSize thus shows up as a vector of the wrong length. The packet must not be
// null.
Bytes packetBytes(const ByteBuffer& packet) {
    return Bytes(packet.get(), packet.get() + mirvelPacketLength(packet.get()));
}

// The ten header bytes are the signature 01 02, a 16-bit major type, a 16-bit minor type and a
// 32-bit payload size that does not count the header itself.
TEST(ProtocolHeaderTest, GoldenPackets) {
    EXPECT_EQ(packetBytes(NuvariCore_Socket_GetMirvelHeader(MIRVEL_MAJOR_REQUEST, MIRVEL_MINOR_CHKCONNECTION, 0)),
              hex("01 02 00 00 08 00 00 00 00 00"));
    EXPECT_EQ(packetBytes(NuvariCore_Socket_GetMirvelHeader(MIRVEL_MAJOR_RESPONSE, MIRVEL_MINOR_CHKCONNECTION, 0)),
              hex("01 02 01 00 08 00 00 00 00 00"));
    // The payload is five bytes long, one for the result and four for the error code, so the size
    // field reads 5 and the whole packet has 15 bytes.
    EXPECT_EQ(packetBytes(makeResponseResultPacket(MIRVEL_MINOR_START, 1, 0)),
              hex("01 02 01 00 05 00 05 00 00 00 01 00 00 00 00"));
    EXPECT_EQ(packetBytes(NuvariCore_Socket_GetMirvelHeader(MIRVEL_MAJOR_NOTIFICATION,
                                                            MIRVEL_NOTIFICATION_SRV_STATUS_CHANGED, 0)),
              hex("01 02 03 00 03 00 00 00 00 00"));

    // The payload of a fresh packet is zero, whatever the allocator left there.
    ByteBuffer big =
        NuvariCore_Socket_GetMirvelHeader(MIRVEL_MAJOR_RESPONSE, MIRVEL_MINOR_GET_SRV_INFO, __PC_SETINFO::kSize);
    // This has to be an ASSERT, because the lines below read through the pointer.
    ASSERT_NE(big, nullptr);
    // 3729 is the 10-byte header plus the 3719-byte record. In the header the payload size 3719 is
    // 0x0E87, stored as 87 0E 00 00.
    EXPECT_EQ(mirvelPacketLength(big.get()), 3729u);
    EXPECT_EQ(Bytes(big.get(), big.get() + 10), hex("01 02 01 00 04 00 87 0E 00 00"));
    // ASSERT stops at the first byte that is not zero and prints its index, where EXPECT could
    // report thousands of them.
    for (size_t i = 10; i < 3729; ++i) ASSERT_EQ(big[i], 0) << i;
}

TEST(ProtocolHeaderTest, FieldsAreLittleEndianBothWays) {
    // The signature is not assigned here, so the leading 01 02 of the golden bytes also proves
    // that a fresh header already carries it.
    __MIRVEL_HEADER h;
    // The bytes within each value differ from one another, so a swapped byte order cannot pass
    // unnoticed.
    h.MajorType = 0x0302;
    h.MinorType = 0x0504;
    h.PacketSize = 0x12345678;
    const Bytes golden = hex("01 02 02 03 04 05 78 56 34 12");
    EXPECT_EQ(encodeRecord(h), golden);

    __MIRVEL_HEADER back;
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden), back));
    EXPECT_EQ(back.Signature0, 1);
    EXPECT_EQ(back.Signature1, 2);
    EXPECT_EQ(back.MajorType, 0x0302);
    EXPECT_EQ(back.MinorType, 0x0504);
    EXPECT_EQ(back.PacketSize, 0x12345678u);

    // Nine bytes are one short of a header, and decoding has to report that instead of filling in
    // the missing byte.
    const Bytes shortHeader(golden.begin(), golden.end() - 1);
    EXPECT_FALSE(decodeRecord(std::span<const uint8_t>(shortHeader), back));
}

TEST(ProtocolHeaderTest, PacketTooLargeForABufferIsRefused) {
    // 0x7FFFFFF6 plus the 10 header bytes is 0x80000000, one more than a signed 32-bit length can
    // hold, so this is the smallest payload that crosses that limit.
    EXPECT_EQ(NuvariCore_Socket_GetMirvelHeader(MIRVEL_MAJOR_DATA, MIRVEL_DATA_SCREEN, 0x7FFFFFF6ul), nullptr);
    // This size does not even fit the 32-bit size field. The check must see the full value, before
    // anything narrows it.
    EXPECT_EQ(NuvariCore_Socket_GetMirvelHeader(MIRVEL_MAJOR_DATA, MIRVEL_DATA_SCREEN, 0xFFFFFFFFFFul), nullptr);
}

// Small records: golden bytes, encode and decode.
TEST(ProtocolRecordTest, SmallRecordsGolden) {
    {
        ResponseResult r{0, 31};
        const Bytes golden = hex("00 1F 00 00 00");
        EXPECT_EQ(encodeRecord(r), golden);
        ResponseResult back;
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden), back));
        EXPECT_EQ(back.Result, 0);
        EXPECT_EQ(back.ErrorCode, 31);
        // The error code is signed: FE FF FF FF reads back as -2, not as a large positive number.
        const Bytes negative = hex("01 FE FF FF FF");
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(negative), back));
        EXPECT_EQ(back.Result, 1);
        EXPECT_EQ(back.ErrorCode, -2);
    }
    {
        CertificationReply r{1};
        EXPECT_EQ(encodeRecord(r), hex("01 00 00 00"));
        // The single set byte is the last of the four, so it must land in the top bits:
        // 0x01000000.
        const Bytes golden = hex("00 00 00 01");
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden), r));
        EXPECT_EQ(r.AutoConnect, 0x01000000u);
    }
    {
        // The record is packed: 1280 is 00 05, 800 is 20 03, the quality takes one byte and the
        // monitor index 100 follows at the odd offset 5 as 64 00. That makes seven bytes with no
        // padding.
        __RESOLUTION_INFO r{1280, 800, 3, 100};
        const Bytes golden = hex("00 05 20 03 03 64 00");
        EXPECT_EQ(encodeRecord(r), golden);
        __RESOLUTION_INFO back;
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden), back));
        EXPECT_EQ(back.width, 1280);
        EXPECT_EQ(back.height, 800);
        EXPECT_EQ(back.imgQuality, 3);
        EXPECT_EQ(back.monitorIndex, 100);
        const Bytes six(golden.begin(), golden.end() - 1);
        EXPECT_FALSE(decodeRecord(std::span<const uint8_t>(six), back));
    }
    {
        // 0x80 has its top bit set, so the check below also shows that the bitrate is unsigned and
        // does not come back as -128.
        SOUND r{1, 0x80};
        const Bytes golden = hex("01 80");
        EXPECT_EQ(encodeRecord(r), golden);
        SOUND back;
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden), back));
        EXPECT_EQ(back.OnOff, 1);
        EXPECT_EQ(back.bitrate, 0x80);
    }
    {
        // The width starts at offset 1, right behind the one-byte switch: 2048 is 0x0800, stored
        // as 00 08, and 1536 is 0x0600, stored as 00 06.
        DISP_EXTEND r{1, 2048, 1536};
        const Bytes golden = hex("01 00 08 00 06");
        EXPECT_EQ(encodeRecord(r), golden);
        DISP_EXTEND back;
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden), back));
        EXPECT_EQ(back.OnOff, 1);
        EXPECT_EQ(back.width, 2048);
        EXPECT_EQ(back.height, 1536);
    }
    {
        ViewChangedInfo v{MIRVEL_SCREEN_DISPLAY_PAGE};
        EXPECT_EQ(encodeRecord(v), hex("01 00 00 00"));
        // The count is signed and travels in two's complement, so -3 is FD FF FF FF.
        QueueCountInfo q{-3};
        EXPECT_EQ(encodeRecord(q), hex("FD FF FF FF"));
        const Bytes seven = hex("07 00 00 00");
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(seven), v));
        EXPECT_EQ(v.ScreenNumber, 7u);
    }
}

// The device's input reports and what comes back: golden bytes both ways.
TEST(ProtocolRecordTest, InputRecordsGolden) {
    {
        // Just the first and last modifier and the first and last key slot are set. A field that
        // is shifted or left out would move one of these four bytes; the fields left alone must be
        // zero.
        __KEYBOARD_INPUT k;
        k.ctrl = 1;
        k.command = 1;
        k.keys[0] = 0x04;
        k.keys[5] = 0x52;
        const Bytes golden = hex("01 00 00 01 04 00 00 00 00 52");
        EXPECT_EQ(encodeRecord(k), golden);
        __KEYBOARD_INPUT back;
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden), back));
        EXPECT_EQ(back.ctrl, 1);
        EXPECT_EQ(back.shift, 0);
        EXPECT_EQ(back.option, 0);
        EXPECT_EQ(back.command, 1);
        EXPECT_EQ(Bytes(back.keys, back.keys + 6), hex("04 00 00 00 00 52"));
        const Bytes nine(golden.begin(), golden.end() - 1);
        EXPECT_FALSE(decodeRecord(std::span<const uint8_t>(nine), back));
    }
    {
        // Two button bytes are followed by two 16-bit positions: 0x0500 is 1280 and 800 is 0x0320.
        __AP_MOUSE_INPUT a{1, 0, 0x0500, 800};
        const Bytes golden = hex("01 00 00 05 20 03");
        EXPECT_EQ(encodeRecord(a), golden);
        __AP_MOUSE_INPUT back;
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden), back));
        EXPECT_EQ(back.left, 1);
        EXPECT_EQ(back.right, 0);
        EXPECT_EQ(back.x_pos, 1280);
        EXPECT_EQ(back.y_pos, 800);
    }
    {
        // One point left, 150 down, three lines of scroll the negative way.
        __RP_MOUSE_INPUT r{0, 1, 255, 150, -3};
        // The three movement bytes do not share one type. FF and 96 come back as 255 and 150,
        // because dx and dy are unsigned in the record, while FD comes back as -3, because wheel
        // is signed. Code that uses dx as a direction has to interpret the 255 itself.
        const Bytes golden = hex("00 01 FF 96 FD");
        EXPECT_EQ(encodeRecord(r), golden);
        __RP_MOUSE_INPUT back;
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden), back));
        EXPECT_EQ(back.right, 1);
        EXPECT_EQ(back.dx, 255);
        EXPECT_EQ(back.dy, 150);
        EXPECT_EQ(back.wheel, -3);
    }
    {
        KeyStateNoticeInfo k{{1, 0, 1}, 0};
        EXPECT_EQ(encodeRecord(k), hex("01 00 01 00"));
        // A notice built from a default record has four zero payload bytes, and the size field in
        // its header comes from the record, here 4.
        ByteBuffer notice =
            makeRecordPacket(MIRVEL_MAJOR_NOTIFICATION, MIRVEL_NOTIFICATION_SRV_KEY_CHANGED, KeyStateNoticeInfo{});
        ASSERT_NE(notice, nullptr);
        EXPECT_EQ(packetBytes(notice), hex("01 02 03 00 04 00 04 00 00 00 00 00 00 00"));
        // The reserved byte is decoded like any other field: 7 is kept, neither cleared nor
        // refused.
        const Bytes odd = hex("00 01 00 07");
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(odd), k));
        EXPECT_EQ(k.flags[1], 1);
        EXPECT_EQ(k.reserved, 7);
    }
}

TEST(ProtocolRecordTest, CursorAndScreenExRecordsGolden) {
    {
        // The one-byte flag is followed directly by four 32-bit fields, 17 bytes in total. The
        // negative y checks the sign, and the length 0x0102 checks the byte order.
        __CURSOR_INPUT_EX c;
        c.bCursorFound = 1;
        c.x = 192;
        c.y = -2;
        c.cursorType = 1;
        c.imageLength = 0x0102;
        const Bytes golden = hex("01 C0 00 00 00 FE FF FF FF 01 00 00 00 02 01 00 00");
        EXPECT_EQ(encodeRecord(c), golden);
        __CURSOR_INPUT_EX back;
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden), back));
        EXPECT_EQ(back.bCursorFound, 1);
        EXPECT_EQ(back.x, 192);
        EXPECT_EQ(back.y, -2);
        EXPECT_EQ(back.cursorType, 1);
        EXPECT_EQ(back.imageLength, 0x0102u);
        const Bytes sixteen(golden.begin(), golden.end() - 1);
        EXPECT_FALSE(decodeRecord(std::span<const uint8_t>(sixteen), back));
    }
    {
        // A 4-byte frame of a 1280 x 800 display: payload length 32, bytes 18 to 33 of the packet zero.
        ScreenExInfo x;
        x.width = 1280;
        x.height = 800;
        x.frameLength = 4;
        __MIRVEL_HEADER h;
        h.MajorType = MIRVEL_MAJOR_DATA;
        h.MinorType = MIRVEL_DATA_SCREEN_EX;
        // PacketSize covers the record and the frame behind it: 28 + 4 = 32, which is the 20 00 00
        // 00 in the golden header.
        h.PacketSize = 4 + ScreenExInfo::kSize;
        Bytes packet = encodeRecord(h);
        // The order on the wire is header, then record, then the raw frame bytes, giving 10 + 28 +
        // 4 = 42 bytes.
        for (uint8_t b : encodeRecord(x)) packet.push_back(b);
        for (uint8_t b : {0xDE, 0xAD, 0xBE, 0xEF}) packet.push_back(b);
        EXPECT_EQ(packet, hex("01 02 02 00 08 00 20 00 00 00 00 05 00 00 20 03 00 00"
                              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00 DE AD BE EF"));
        Bytes golden = hex("00 05 00 00 20 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 00 00 00");
        EXPECT_EQ(encodeRecord(x), golden);
        golden[8] = 0xAA;  // a reserved byte that is not zero reads back as it came
        ScreenExInfo back;
        ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden), back));
        EXPECT_EQ(back.width, 1280u);
        EXPECT_EQ(back.height, 800u);
        EXPECT_EQ(back.reserved[0], 0xAA);
        EXPECT_EQ(back.frameLength, 4u);
    }
}

TEST(ProtocolRecordTest, ConfirmationInfoGolden) {
    // The offsets add up as 4 for the type, 132 reserved, 4 for the code length and 15 units of 2
    // bytes for the code: 170.
    Image golden(170);
    golden.u32(0, 1);
    // The values run from 1 to 132, so a reserved block that is shifted, shortened or zeroed
    // differs from the image.
    for (size_t i = 0; i < 132; ++i) golden.u8(4 + i, static_cast<uint8_t>(i + 1));
    golden.u32(136, 4);
    golden.text(140, "1234");

    CONFIRMATION_INFO info;
    info.Type = CONFIRMATION_TYPE_AUTO_CONNECT_CODE;
    for (size_t i = 0; i < 132; ++i) info.Reserved[i] = static_cast<uint8_t>(i + 1);
    info.CodeLength = 4;
    setUnits(info.Code, "1234");
    EXPECT_EQ(encodeRecord(info), golden.b);

    // Unit 14 sits at bytes 168 and 169, the very end of the record. Its value has a high byte
    // that is not zero, so a decoder that kept just the low byte would fail. The change comes
    // after the encode check above, which expects this unit to be zero.
    golden.u16(140 + 2 * 14, 0xAC00);  // the last code unit, to see it is read
    CONFIRMATION_INFO back;
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden.b), back));
    EXPECT_EQ(back.Type, 1);
    EXPECT_EQ(back.CodeLength, 4);
    EXPECT_EQ(back.Code[0], '1');
    EXPECT_EQ(back.Code[3], '4');
    EXPECT_EQ(back.Code[14], 0xAC00);
    EXPECT_EQ(back.Reserved[131], 132);
    // Encoding the decoded record again compares the fields that have no check of their own,
    // including the rest of the reserved block.
    EXPECT_EQ(encodeRecord(back), golden.b);

    const Bytes short169(golden.b.begin(), golden.b.end() - 1);
    EXPECT_FALSE(decodeRecord(std::span<const uint8_t>(short169), back));
}

// The full and the shortened decode tests share this image. Each of the three texts is a 32-bit
// length followed by 64 units, 132 bytes together, so the lengths sit at 1, 133 and 265. The three
// nested records follow at 397, 404 and 406 without padding and end at 411.
Image setDeviceGolden() {
    Image g(411);
    g.u8(0, 0x04);
    g.u32(1, 10);
    g.text(5, "Sim Tablet");
    g.u32(133, 6);
    g.text(137, "tablet");
    g.u32(265, 10);
    g.text(269, "Android 13");
    g.u16(397, 1920);  // resolution
    g.u16(399, 1200);
    g.u8(401, 2);
    g.u16(402, 100);
    g.u8(404, 1);  // sound
    g.u8(405, 3);
    g.u8(406, 1);  // dispExtend
    g.u16(407, 2560);
    g.u16(409, 1600);
    return g;
}

TEST(ProtocolRecordTest, SetDeviceInfoGolden) {
    SET_DEVICE_INFO info;
    info.client_extra = kClientExtraScreenEx;
    info.nameLength = 10;
    setUnits(info.deviceName, "Sim Tablet");
    info.typeLength = 6;
    setUnits(info.deviceType, "tablet");
    info.infoLength = 10;
    setUnits(info.deviceOSInfo, "Android 13");
    // The nested records are encoded in place, in the order resolution, sound, dispExtend, with
    // the same layouts that they have when sent alone.
    info.resolution = {1920, 1200, 2, 100};
    info.sound = {1, 3};
    info.dispExtend = {1, 2560, 1600};

    const Image golden = setDeviceGolden();
    EXPECT_EQ(encodeRecord(info), golden.b);

    SET_DEVICE_INFO back;
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden.b), back));
    EXPECT_EQ(back.client_extra, 4);
    EXPECT_EQ(deviceText(back.nameLength, back.deviceName), "Sim Tablet");
    EXPECT_EQ(deviceText(back.typeLength, back.deviceType), "tablet");
    EXPECT_EQ(deviceText(back.infoLength, back.deviceOSInfo), "Android 13");
    EXPECT_EQ(back.resolution.width, 1920);
    EXPECT_EQ(back.resolution.monitorIndex, 100);
    EXPECT_EQ(back.sound.bitrate, 3);
    EXPECT_EQ(back.dispExtend.height, 1600);
    EXPECT_EQ(encodeRecord(back), golden.b);
}

TEST(ProtocolRecordTest, ShortSetDeviceInfoReadsMissingBytesAsZero) {
    const Image golden = setDeviceGolden();
    // The cut at 200 falls inside the 64 units of the device type, which start at 137. "tablet"
    // ends at 148 and survives, while the OS text length at 265 and everything behind it is gone
    // and must read as zero.
    const SET_DEVICE_INFO cut = decodeSetDeviceInfoPrefix(std::span<const uint8_t>(golden.b.data(), 200));
    EXPECT_EQ(deviceText(cut.nameLength, cut.deviceName), "Sim Tablet");
    EXPECT_EQ(deviceText(cut.typeLength, cut.deviceType), "tablet");
    EXPECT_EQ(cut.infoLength, 0);
    EXPECT_EQ(cut.dispExtend.width, 0);
    EXPECT_EQ(cut.dispExtend.height, 0);
    EXPECT_EQ(cut.resolution.width, 0);

    Bytes longer = golden.b;
    // Bytes past the 411 of the record are ignored. The filler is not zero, so if any of it were
    // read the encoded result would differ.
    longer.resize(500, 0xEE);
    const SET_DEVICE_INFO whole = decodeSetDeviceInfoPrefix(longer);
    EXPECT_EQ(encodeRecord(whole), golden.b);
    // Empty input is the extreme case of a short record. It yields zero in each field, so no
    // default value may remain in the result.
    EXPECT_EQ(encodeRecord(decodeSetDeviceInfoPrefix({})), Bytes(411, 0));
}

TEST(ProtocolRecordTest, DeviceTextClampsItsLength) {
    uint16_t units[64];
    // The array is filled to its last unit and has no terminator, so nothing but the clamp to 64
    // units can stop a length of 1000. A negative length gives an empty text.
    for (auto& u : units) u = 'a';
    EXPECT_EQ(deviceText(1000, units), std::string(64, 'a'));
    EXPECT_EQ(deviceText(-5, units), "");
    EXPECT_EQ(deviceText(3, units), "aaa");
}

TEST(ProtocolRecordTest, ServerInfoWithOneDisplayGolden) {
    uint16_t name[64] = {};
    setUnits(name, "Color LCD");
    __PC_SETINFO info;
    info.AutoTilt = 1;
    info.ScreenMode = 2;
    info.DisplayCount = 1;
    info.TotalWidth = 1440;
    info.TotalHeight = 900;
    info.Platform = 1;
    info.OSMajor = 10;
    info.OSMinor = 12;
    info.OSExtra = 0x1C;
    // One call fills the same slot of both tables, DisplayTable and the wider DisplayTableEx. The
    // position is negative, as for a display placed left of and above the origin, to check the
    // sign in both.
    ASSERT_TRUE(setPcSetInfoDisplay(info, 0, {0, 9, name, -1440, -30, 2880, 1800, 2}));

    // The first table starts at 11 and holds nine entries of 144 bytes, ending at 1307. The second
    // starts at 1415 and holds nine entries of 256 bytes: 1415 + 9 * 256 = 3719.
    Image g(3719);
    // The test never assigns Marker, yet the encoded record must begin with 1.
    g.u8(0, 1);
    g.u8(3, 1);
    g.u8(4, 2);
    g.u16(5, 1);
    g.u16(7, 1440);
    g.u16(9, 900);
    g.u16(11 + 0, 0);  // DisplayTable[0]
    g.u16(11 + 2, 9);
    g.text(11 + 4, "Color LCD");
    g.u32(11 + 132, static_cast<uint32_t>(-1440));
    g.u32(11 + 136, static_cast<uint32_t>(-30));
    g.u16(11 + 140, 2880);
    g.u16(11 + 142, 1800);
    g.u8(1307, 1);
    g.u8(1308, 10);
    g.u8(1309, 12);
    g.u8(1310, 0x1C);
    // Index, length, width and height are 32 bits wide in this table, so the name starts 8 bytes
    // into the entry instead of 4, and bsf follows at 152. The entry ends at 156 in use; the bytes
    // up to 256 stay zero.
    g.u32(1415 + 0, 0);  // DisplayTableEx[0]
    g.u32(1415 + 4, 9);
    g.text(1415 + 8, "Color LCD");
    g.u32(1415 + 136, static_cast<uint32_t>(-1440));
    g.u32(1415 + 140, static_cast<uint32_t>(-30));
    g.u32(1415 + 144, 2880);
    g.u32(1415 + 148, 1800);
    g.u32(1415 + 152, 2);
    EXPECT_EQ(encodeRecord(info), g.b);

    // The second display in slot 1: only its own bytes change.
    g.u16(11 + 144 + 0, 1);
    // Entries of the second table are 256 bytes apart, so slot 1 begins at 1671.
    g.u32(1415 + 256 + 0, 1);
    __PC_SETINFO back;
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(g.b), back));
    EXPECT_EQ(back.Marker, 1);
    EXPECT_EQ(back.AutoTilt, 1);
    // DisplayCount is still 1 although slot 1 now holds data. Decoding reads the tables in full
    // and does not stop at the count, as the checks on slot 1 below show.
    EXPECT_EQ(back.DisplayCount, 1);
    EXPECT_EQ(back.TotalHeight, 900);
    EXPECT_EQ(back.DisplayTable[0].x, -1440);
    EXPECT_EQ(back.DisplayTable[0].width, 2880);
    EXPECT_EQ(back.DisplayTable[1].monitorIndex, 1);
    EXPECT_EQ(back.DisplayTableEx[0].bsf, 2);
    EXPECT_EQ(back.DisplayTableEx[0].y, -30);
    EXPECT_EQ(back.DisplayTableEx[1].monitorIndex, 1u);
    EXPECT_EQ(back.OSExtra, 0x1C);
    EXPECT_EQ(encodeRecord(back), g.b);

    const Bytes shortInfo(g.b.begin(), g.b.end() - 1);
    EXPECT_FALSE(decodeRecord(std::span<const uint8_t>(shortInfo), back));
}

TEST(ProtocolRecordTest, ServerInfoDisplayNames) {
    struct Case {
        const char* label;
        std::string name;
        // The length is passed apart from the text and may disagree with it: 70 for a 64-unit name
        // must be listed as 64, and -1 as an empty name.
        int32_t length;
        // The name that both tables must show. It differs from the input just for the exact name
        // "zkvdisp", whose replacement has 12 characters, so the listed length changes from 7 to
        // 12 as well.
        std::string listed;
        uint16_t listedLength;
    };
    const Case cases[] = {
        {"virtual display is renamed", "zkvdisp", 7, "ACPI\\ZKVKDOD", 12},
        {"whole name is compared", "zkvdisp2", 8, "zkvdisp2", 8},
        {"a prefix is not the virtual display", "zkvdis", 6, "zkvdis", 6},
        {"length past the 64 units is clamped", std::string(64, 'n'), 70, std::string(64, 'n'), 64},
        {"negative length lists no name", "abc", -1, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        uint16_t name[64];
        for (auto& u : name) u = 0x7777;  // what lies past the length must not reach the tables
        for (size_t i = 0; i < c.name.size(); ++i) name[i] = static_cast<uint8_t>(c.name[i]);
        // A 64-character name fills the array and leaves no room for a terminator, hence the test
        // on the size.
        if (c.name.size() < 64) name[c.name.size()] = 0;
        __PC_SETINFO info;
        // Slot 3 gets monitor index 4. The two differ on purpose of the checks below: the slot
        // comes from the argument, the index from the display's own data.
        ASSERT_TRUE(setPcSetInfoDisplay(info, 3, {4, c.length, name, 0, 0, 1024, 768, 1}));
        const auto& t = info.DisplayTable[3];
        const auto& x = info.DisplayTableEx[3];
        EXPECT_EQ(t.nameLength, c.listedLength);
        EXPECT_EQ(x.nameLength, c.listedLength);
        EXPECT_EQ(deviceText(t.nameLength, t.displayName), c.listed);
        EXPECT_EQ(deviceText(static_cast<int32_t>(x.nameLength), x.displayName), c.listed);
        // Units past the listed length must be zero in both tables, so nothing of the caller's
        // array goes out with the record. For the negative length this covers the whole field.
        for (size_t i = c.listedLength; i < 64; ++i) {
            ASSERT_EQ(t.displayName[i], 0) << i;
            ASSERT_EQ(x.displayName[i], 0) << i;
        }
        EXPECT_EQ(t.monitorIndex, 4);
        EXPECT_EQ(x.monitorIndex, 4u);
    }
    __PC_SETINFO info;
    // The tables have slots 0 to 8, so 9 is the first one to be refused.
    EXPECT_FALSE(setPcSetInfoDisplay(info, 9, {}));
}

TEST(ProtocolDiscoveryTest, ReplyGolden) {
    __PC_DISCOVERY_INFO info;
    // The array has no terminator; the length 3 alone says where the name ends.
    const uint16_t mac[] = {'M', 'a', 'c'};
    setDiscoveryPcName(info, mac, 3);
    info.Platform = 1;
    info.OSMajor = 10;
    info.OSMinor = 14;
    info.OSExtra = 0x3C;
    Bytes golden = hex("02 01 4D 00 61 00 63 00");
    // The name field has 16 units at bytes 2 to 33, so the image is padded to 34 before the
    // platform and the three OS bytes are added. The leading 02 01 is the marker 258, which the
    // test does not set itself.
    golden.resize(34, 0);
    golden.insert(golden.end(), {0x01, 0x0A, 0x0E, 0x3C});
    ASSERT_EQ(golden.size(), 38u);
    EXPECT_EQ(encodeRecord(info), golden);

    __PC_DISCOVERY_INFO back;
    ASSERT_TRUE(decodeRecord(std::span<const uint8_t>(golden), back));
    EXPECT_EQ(back.Marker, 258);
    EXPECT_EQ(back.PcName[0], 'M');
    EXPECT_EQ(back.OSMinor, 14);
    EXPECT_EQ(back.OSExtra, 0x3C);
}

TEST(ProtocolDiscoveryTest, LongNameKeepsSixteenUnitsAndClearsByte33) {
    uint16_t name[20];
    // The units run from 0x4141 to 0x4154. The low bytes count up and the high byte stays 0x41, so
    // position and both halves of a unit can be checked separately.
    for (int i = 0; i < 20; ++i) name[i] = static_cast<uint16_t>(0x4100 + 'A' + i);  // high bytes set on purpose
    __PC_DISCOVERY_INFO info;
    setDiscoveryPcName(info, name, 20);
    const Bytes bytes = encodeRecord(info);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(bytes[2 + 2 * i], 'A' + i);
        EXPECT_EQ(bytes[3 + 2 * i], 0x41);
    }
    // The sixteenth unit is 0x4150 and keeps its low byte, 0x50, while its high byte at 33 is
    // cleared.
    EXPECT_EQ(bytes[32], 'A' + 15);
    EXPECT_EQ(bytes[33], 0);
    // Byte 34 is already the platform. It must stay zero, which shows that the seventeenth unit
    // did not run over the end of the name.
    EXPECT_EQ(bytes[34], 0);
}

TEST(ProtocolDiscoveryTest, ProbeIsTheSixLettersAtTheStart) {
    struct Case {
        // A std::string with an explicit size can hold the datagram with a zero byte inside; a
        // plain character pointer would end there.
        std::string datagram;
        bool probe;
    };
    const Case cases[] = {
        {"MIRVEL", true},   {"MIRVEL and more", true}, {std::string("MIRVEL\0\x01", 8), true},
        {"mirvel", false},  {"MIRVE", false},          {"", false},
        {"XMIRVEL", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        const auto* p = reinterpret_cast<const uint8_t*>(c.datagram.data());
        // Pointer and size are passed together, so "MIRVE" and the empty datagram must be turned
        // down by their length. The comparison respects case and looks at the start alone, but
        // accepts whatever follows the six letters.
        EXPECT_EQ(isDiscoveryProbe({p, c.datagram.size()}), c.probe);
    }
}

TEST(ProtocolErrorTest, EngineCodesToWireCodes) {
    // The wire codes are not one formula. Codes from -120 down follow 12 + (-73 - ... ) style
    // gaps: -120 gives 35, -121 gives 36 and -124 gives 39, so numbers are skipped where codes are
    // missing. Code 12 is ambiguous, since -1 and unknown codes share it.
    const std::pair<long, int> cases[] = {
        {-1, 12},
        {-2, 13},
        {-3, 14},
        {-4, 15},
        {-5, 16},
        {-6, 17},
        {-7, 18},
        {-10, 19},
        {-20, 20},
        {-21, 21},
        {-22, 22},
        {-23, 23},
        {-24, 24},
        {-30, 25},
        {-31, 26},
        {-32, 27},
        {-40, 28},
        {-50, 29},
        {-60, 30},
        {-70, 31},
        {-80, 32},
        {-90, 33},
        {-100, 34},
        {-120, 35},
        {-121, 36},
        {-124, 39},
        {-125, 40},
        {-126, 41},
        {-131, 46},
        {-133, 48},
        // Everything else travels as 12.
        {0, 12},
        {5, 12},
        {-8, 12},
        {-11, 12},
        {-25, 12},
        {-45, 12},
        {-110, 12},
        {-119, 12},
        {-134, 12},
        {-1000, 12},
    };
    for (const auto& [engine, wire] : cases)
        EXPECT_EQ(NuvariCore_Convert_NUVARI_ERROR_to_MIRVEL_ERROR(engine), wire) << engine;
}

TEST(ProtocolErrorTest, UnknownCodeIsTraced) {
    // The log belongs to the shared simulated machine, so older lines are cleared first; otherwise
    // the count of one below could include them.
    os::sim::simMachine().systemLog().clearRecent();
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 2, 0, 0);
    EXPECT_EQ(NuvariCore_Convert_NUVARI_ERROR_to_MIRVEL_ERROR(-8), 12);
    // A known code must add no line, so this call checks that the single line comes from -8.
    EXPECT_EQ(NuvariCore_Convert_NUVARI_ERROR_to_MIRVEL_ERROR(-70), 31);
    // Tracing is switched off before the checks, because a failing ASSERT leaves the test at once
    // and would keep it on for the tests that follow.
    DlSetDebugParameter2(nullptr, nullptr, nullptr, 0, 0, 0, 0);
    const auto lines = os::sim::simMachine().systemLog().recent();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match at the very start alone, so this is a test for the prefix.
    EXPECT_EQ(lines[0].rfind("[DISP:WARN]", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("-8"), std::string::npos) << lines[0];
}

TEST(ProtocolNamesTest, MajorMinorAndNetworkNames) {
    EXPECT_EQ(NuvariCore_Convert_MIRVEL_MAJOR_TYPE_to_STRING(0), "MIRVEL_MAJOR_REQUEST");
    EXPECT_EQ(NuvariCore_Convert_MIRVEL_MAJOR_TYPE_to_STRING(3), "MIRVEL_MAJOR_NOTIFICATION");
    // 4 still has a name of its own, so the first invalid value above is 5; negative values are
    // invalid too.
    EXPECT_EQ(NuvariCore_Convert_MIRVEL_MAJOR_TYPE_to_STRING(4), "MIRVEL_MAJOR_MAX");
    EXPECT_EQ(NuvariCore_Convert_MIRVEL_MAJOR_TYPE_to_STRING(5), "INVALID_MAJOR_TYPE");
    EXPECT_EQ(NuvariCore_Convert_MIRVEL_MAJOR_TYPE_to_STRING(-1), "INVALID_MAJOR_TYPE");

    // Two different fallbacks are expected. A known major type with an unlisted minor gives "NO
    // MINOR TYPE", while an unknown major such as 5 gives "INVALID_MINOR_TYPE". The rows 12 and
    // 13, 8 and 9, and 7 and 8 sit on either side of the end of each list.
    const struct {
        int major, minor;
        const char* name;
    } minors[] = {
        {0, 0, "MIRVEL_MINOR_CERTIFICATION"},
        {0, 8, "MIRVEL_MINOR_CHKCONNECTION"},
        {0, 12, "MIRVEL_MINOR_CONNECT_SETTINGS"},
        {0, 13, "NO MINOR TYPE"},
        {1, 5, "NO MINOR TYPE"},
        {2, 0, "MIRVEL_DATA_SCREEN"},
        {2, 8, "MIRVEL_DATA_SCREEN_EX"},
        {2, 9, "NO MINOR TYPE"},
        {3, 2, "MIRVEL_NOTIFICATION_VIEW_CHANGED"},
        {3, 7, "MIRVEL_NOTIFICATION_USBC_STATUS"},
        {3, 8, "NO MINOR TYPE"},
        {3, -1, "NO MINOR TYPE"},
        {4, 0, "NO MINOR TYPE"},
        {5, 0, "INVALID_MINOR_TYPE"},
    };
    for (const auto& m : minors)
        EXPECT_EQ(NuvariCore_Convert_MIRVEL_MINOR_TYPE_to_STRING(m.major, m.minor), m.name)
            << m.major << "/" << m.minor;

    // The names are padded with blanks to 25 characters, the length of the longest one, and the
    // blanks are part of the value. The name for an invalid type is not padded to that width.
    const char* const networks[] = {"CLIENT_NETWORK_WIFI      ", "CLIENT_NETWORK_ITUNES_USB",
                                    "CLIENT_NETWORK_ADB_USB   ", "CLIENT_NETWORK_ZKNUSDK   ",
                                    "CLIENT_NETWORK_GOOGLE    ", "CLIENT_NETWORK_MAX       "};
    for (int i = 0; i <= 5; ++i) {
        const std::string name = NuvariCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(i);
        EXPECT_EQ(name, networks[i]);
        EXPECT_EQ(name.size(), 25u);
    }
    EXPECT_EQ(NuvariCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(6), "INVALID_CLIENT_NETWORK_TYPE");
}

}  // namespace
