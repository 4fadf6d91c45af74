/*
 * Turns the protocol's structs into bytes and back, builds and measures packets, and maps error
 * codes and type numbers to their peer codes and names. Every record has a writeRecord and
 * readRecord pair sharing one layout, so a change to one needs the same change in the other.
 * Fields go to offsets counted from at, which keeps compiler padding off the wire and lets one
 * record nest inside another. A packet is a header and then its payload:
 * NuvariCore_Socket_GetMirvelHeader allocates both and fills in the header, and mirvelPacketLength
 * works the total out again from it. Nothing here keeps mutable state of its own.
 */
#include "protocol.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "trace/trace.h"

namespace {

// Field offsets of each record on the wire. Every table is checked at compile
// time: each field starts where the one before it ends, and the last ends at
// the record's size, so a typo in an offset cannot slip through.

namespace header {
// PacketSize takes the four bytes from 6 on, so the header is 10 bytes long and a payload starts
// at offset 10 of its packet.
constexpr size_t Signature0 = 0, Signature1 = 1, MajorType = 2, MinorType = 4, PacketSize = 6;
static_assert(Signature1 == Signature0 + 1 && MajorType == Signature1 + 1 && MinorType == MajorType + 2 &&
              PacketSize == MinorType + 2 && PacketSize + 4 == __MIRVEL_HEADER::kSize);
}  // namespace header

namespace response {
// ErrorCode is a 32-bit field at offset 1, a place ordinary struct alignment would not give it, so
// the struct cannot simply be copied to the wire.
constexpr size_t Result = 0, ErrorCode = 1;
static_assert(ErrorCode == Result + 1 && ErrorCode + 4 == ResponseResult::kSize);
}  // namespace response

// These three records are a single 32-bit value at offset 0 and have no offset table; the
// assertion is what notices one that grows.
static_assert(CertificationReply::kSize == 4 && ViewChangedInfo::kSize == 4 && QueueCountInfo::kSize == 4);

// Three flag bytes and one reserved byte. The functions below place the reserved byte by sizeof
// r.flags, so flags has to stay three bytes long.
static_assert(KeyStateNoticeInfo::kSize == 3 + 1);

namespace keyboard {
// The four modifier bytes come first and the key array takes the rest, so kKeyboardInputKeys and
// the record's kSize can only change together.
constexpr size_t ctrl = 0, shift = 1, option = 2, command = 3, keys = 4;
static_assert(shift == ctrl + 1 && option == shift + 1 && command == option + 1 && keys == command + 1 &&
              keys + kKeyboardInputKeys == __KEYBOARD_INPUT::kSize);
}  // namespace keyboard

namespace ap_mouse {
constexpr size_t left = 0, right = 1, x_pos = 2, y_pos = 4;
static_assert(right == left + 1 && x_pos == right + 1 && y_pos == x_pos + 2 && y_pos + 2 == __AP_MOUSE_INPUT::kSize);
}  // namespace ap_mouse

namespace rp_mouse {
constexpr size_t left = 0, right = 1, dx = 2, dy = 3, wheel = 4;
static_assert(right == left + 1 && dx == right + 1 && dy == dx + 1 && wheel == dy + 1 &&
              wheel + 1 == __RP_MOUSE_INPUT::kSize);
}  // namespace rp_mouse

namespace cursor {
// The single byte in front puts the four 32-bit fields at odd offsets, 1, 5, 9 and 13, and the
// record ends at 17.
constexpr size_t bCursorFound = 0, x = 1, y = 5, cursorType = 9, imageLength = 13;
static_assert(x == bCursorFound + 1 && y == x + 4 && cursorType == y + 4 && imageLength == cursorType + 4 &&
              imageLength + 4 == __CURSOR_INPUT_EX::kSize);
}  // namespace cursor

namespace screen_ex {
constexpr size_t width = 0, height = 4, reserved = 8, frameLength = 24;
static_assert(height == width + 4 && reserved == height + 4 && frameLength == reserved + ScreenExInfo::kReservedSize &&
              frameLength + 4 == ScreenExInfo::kSize);
}  // namespace screen_ex

namespace confirmation {
// Reserved fills bytes 4 to 135, 132 in all. Code is counted in 16-bit units, hence the factor 2
// in the size check.
constexpr size_t Type = 0, Reserved = 4, CodeLength = 136, Code = 140;
static_assert(Reserved == Type + 4 && CodeLength == Reserved + CONFIRMATION_INFO::kReservedSize &&
              Code == CodeLength + 4 && Code + 2 * kConfirmationCodeUnits == CONFIRMATION_INFO::kSize);
}  // namespace confirmation

namespace resolution {
constexpr size_t width = 0, height = 2, imgQuality = 4, monitorIndex = 5;
static_assert(height == width + 2 && imgQuality == height + 2 && monitorIndex == imgQuality + 1 &&
              monitorIndex + 2 == __RESOLUTION_INFO::kSize);
}  // namespace resolution

namespace sound {
constexpr size_t OnOff = 0, bitrate = 1;
static_assert(bitrate == OnOff + 1 && bitrate + 1 == SOUND::kSize);
}  // namespace sound

namespace extend {
constexpr size_t OnOff = 0, width = 1, height = 3;
static_assert(width == OnOff + 1 && height == width + 2 && height + 2 == DISP_EXTEND::kSize);
}  // namespace extend

namespace device {
// The three texts share one shape, a 32-bit length and a fixed block of 128 bytes: deviceName
// starts at 1 + 4 = 5 and the next length at 5 + 128 = 133. Three nested records close the layout
// at 397, 404 and 406, and 406 + 5 makes 411 bytes.
constexpr size_t client_extra = 0, nameLength = 1, deviceName = 5, typeLength = 133, deviceType = 137, infoLength = 265,
                 deviceOSInfo = 269, resolution = 397, sound = 404, dispExtend = 406;
// A text takes all its 64 units of two bytes on the wire, however short it is; that keeps the
// offsets behind it constant.
constexpr size_t text = 2 * kDeviceTextUnits;
static_assert(nameLength == client_extra + 1 && deviceName == nameLength + 4 && typeLength == deviceName + text &&
              deviceType == typeLength + 4 && infoLength == deviceType + text && deviceOSInfo == infoLength + 4 &&
              resolution == deviceOSInfo + text && sound == resolution + __RESOLUTION_INFO::kSize &&
              dispExtend == sound + SOUND::kSize && dispExtend + DISP_EXTEND::kSize == SET_DEVICE_INFO::kSize);
}  // namespace device

namespace table {
// Index, name length, width and height are 16 bits wide here and 32 bits in table_ex below, so
// only the first field has the same offset in both: x is at 132 here and at 136 there. One entry
// is 144 bytes.
constexpr size_t monitorIndex = 0, nameLength = 2, displayName = 4, x = 132, y = 136, width = 140, height = 142;
static_assert(nameLength == monitorIndex + 2 && displayName == nameLength + 2 &&
              x == displayName + 2 * kDeviceTextUnits && y == x + 4 && width == y + 4 && height == width + 2 &&
              height + 2 == PcDisplayTableEntry::kSize);
}  // namespace table

namespace table_ex {
// The last field ends at 156, and 100 reserved bytes fill the entry up to 256.
constexpr size_t monitorIndex = 0, nameLength = 4, displayName = 8, x = 136, y = 140, width = 144, height = 148,
                 bsf = 152, reserved = 156;
static_assert(nameLength == monitorIndex + 4 && displayName == nameLength + 4 &&
              x == displayName + 2 * kDeviceTextUnits && y == x + 4 && width == y + 4 && height == width + 4 &&
              bsf == height + 4 && reserved == bsf + 4 && reserved + 100 == PcDisplayTableExEntry::kSize);
}  // namespace table_ex

namespace setinfo {
// Nine entries of 144 bytes follow offset 11, and 11 + 9 * 144 = 1307 is Platform. Two ranges
// carry no field, bytes 1 to 2 and the 104 bytes from 1311 to 1414; the writer zeroes them and the
// reader passes over them. Nine entries of 256 bytes then end the record at 3719.
constexpr size_t AutoTilt = 0, Marker = 3, ScreenMode = 4, DisplayCount = 5, TotalWidth = 7, TotalHeight = 9,
                 DisplayTable = 11, Platform = 1307, OSMajor = 1308, OSMinor = 1309, OSExtra = 1310,
                 DisplayTableEx = 1415;
static_assert(Marker == AutoTilt + 3 && ScreenMode == Marker + 1 && DisplayCount == ScreenMode + 1 &&
              TotalWidth == DisplayCount + 2 && TotalHeight == TotalWidth + 2 && DisplayTable == TotalHeight + 2 &&
              Platform == DisplayTable + kPcSetInfoDisplays * PcDisplayTableEntry::kSize && OSMajor == Platform + 1 &&
              OSMinor == OSMajor + 1 && OSExtra == OSMinor + 1 && DisplayTableEx == OSExtra + 1 + 104 &&
              DisplayTableEx + kPcSetInfoDisplays * PcDisplayTableExEntry::kSize == __PC_SETINFO::kSize);
}  // namespace setinfo

namespace discovery {
// PcName is 32 bytes, room for 16 two-byte units, and the whole record is 38 bytes.
constexpr size_t Marker = 0, PcName = 2, Platform = 34, OSMajor = 35, OSMinor = 36, OSExtra = 37;
static_assert(PcName == Marker + 2 && Platform == PcName + __PC_DISCOVERY_INFO::kNameBytes && OSMajor == Platform + 1 &&
              OSMinor == OSMajor + 1 && OSExtra == OSMinor + 1 && OSExtra + 1 == __PC_DISCOVERY_INFO::kSize);
}  // namespace discovery

// Zero bytes of a record that carry no field, so a record always writes all of its bytes.
void writeGap(le::ByteWriter& out, size_t at, size_t length) {
    // In a buffer that was not cleared first, skipped bytes would go out with whatever the memory
    // held before.
    out.zero(at, length);
}

}  // namespace

// --- header and small records -----------------------------------------------

void writeRecord(le::ByteWriter& out, size_t at, const __MIRVEL_HEADER& r) {
    out.u8(at + header::Signature0, r.Signature0);
    out.u8(at + header::Signature1, r.Signature1);
    out.u16(at + header::MajorType, r.MajorType);
    out.u16(at + header::MinorType, r.MinorType);
    out.u32(at + header::PacketSize, r.PacketSize);
}

// Only decodes: the signature bytes are stored as found and compared with nothing, so a caller
// that depends on them has to check them itself.
void readRecord(le::ByteReader& in, size_t at, __MIRVEL_HEADER& r) {
    r.Signature0 = in.u8(at + header::Signature0);
    r.Signature1 = in.u8(at + header::Signature1);
    r.MajorType = in.u16(at + header::MajorType);
    r.MinorType = in.u16(at + header::MinorType);
    r.PacketSize = in.u32(at + header::PacketSize);
}

void writeRecord(le::ByteWriter& out, size_t at, const ResponseResult& r) {
    out.u8(at + response::Result, r.Result);
    out.i32(at + response::ErrorCode, r.ErrorCode);
}

void readRecord(le::ByteReader& in, size_t at, ResponseResult& r) {
    r.Result = in.u8(at + response::Result);
    r.ErrorCode = in.i32(at + response::ErrorCode);
}

void writeRecord(le::ByteWriter& out, size_t at, const CertificationReply& r) {
    out.u32(at, r.AutoConnect);
}
void readRecord(le::ByteReader& in, size_t at, CertificationReply& r) {
    r.AutoConnect = in.u32(at);
}

void writeRecord(le::ByteWriter& out, size_t at, const ViewChangedInfo& r) {
    out.u32(at, r.ScreenNumber);
}
void readRecord(le::ByteReader& in, size_t at, ViewChangedInfo& r) {
    r.ScreenNumber = in.u32(at);
}

void writeRecord(le::ByteWriter& out, size_t at, const QueueCountInfo& r) {
    out.i32(at, r.QCount);
}
void readRecord(le::ByteReader& in, size_t at, QueueCountInfo& r) {
    r.QCount = in.i32(at);
}

void writeRecord(le::ByteWriter& out, size_t at, const KeyStateNoticeInfo& r) {
    out.bytes(at, r.flags, sizeof r.flags);
    out.u8(at + sizeof r.flags, r.reserved);
}
void readRecord(le::ByteReader& in, size_t at, KeyStateNoticeInfo& r) {
    in.bytes(at, r.flags, sizeof r.flags);
    r.reserved = in.u8(at + sizeof r.flags);
}

// --- input reports ------------------------------------------------------------

void writeRecord(le::ByteWriter& out, size_t at, const __KEYBOARD_INPUT& r) {
    out.u8(at + keyboard::ctrl, r.ctrl);
    out.u8(at + keyboard::shift, r.shift);
    out.u8(at + keyboard::option, r.option);
    out.u8(at + keyboard::command, r.command);
    out.bytes(at + keyboard::keys, r.keys, kKeyboardInputKeys);
}

void readRecord(le::ByteReader& in, size_t at, __KEYBOARD_INPUT& r) {
    r.ctrl = in.u8(at + keyboard::ctrl);
    r.shift = in.u8(at + keyboard::shift);
    r.option = in.u8(at + keyboard::option);
    r.command = in.u8(at + keyboard::command);
    in.bytes(at + keyboard::keys, r.keys, kKeyboardInputKeys);
}

void writeRecord(le::ByteWriter& out, size_t at, const __AP_MOUSE_INPUT& r) {
    out.u8(at + ap_mouse::left, r.left);
    out.u8(at + ap_mouse::right, r.right);
    out.u16(at + ap_mouse::x_pos, r.x_pos);
    out.u16(at + ap_mouse::y_pos, r.y_pos);
}

void readRecord(le::ByteReader& in, size_t at, __AP_MOUSE_INPUT& r) {
    r.left = in.u8(at + ap_mouse::left);
    r.right = in.u8(at + ap_mouse::right);
    r.x_pos = in.u16(at + ap_mouse::x_pos);
    r.y_pos = in.u16(at + ap_mouse::y_pos);
}

void writeRecord(le::ByteWriter& out, size_t at, const __RP_MOUSE_INPUT& r) {
    out.u8(at + rp_mouse::left, r.left);
    out.u8(at + rp_mouse::right, r.right);
    out.u8(at + rp_mouse::dx, r.dx);
    out.u8(at + rp_mouse::dy, r.dy);
    // wheel is signed in the record but travels as a plain byte: -1 goes out as 255, and the
    // reader's cast to int8_t makes it -1 again.
    out.u8(at + rp_mouse::wheel, static_cast<uint8_t>(r.wheel));
}

void readRecord(le::ByteReader& in, size_t at, __RP_MOUSE_INPUT& r) {
    r.left = in.u8(at + rp_mouse::left);
    r.right = in.u8(at + rp_mouse::right);
    r.dx = in.u8(at + rp_mouse::dx);
    r.dy = in.u8(at + rp_mouse::dy);
    r.wheel = static_cast<int8_t>(in.u8(at + rp_mouse::wheel));
}

// --- cursor and screen data -------------------------------------------------------

void writeRecord(le::ByteWriter& out, size_t at, const __CURSOR_INPUT_EX& r) {
    out.u8(at + cursor::bCursorFound, r.bCursorFound);
    out.i32(at + cursor::x, r.x);
    out.i32(at + cursor::y, r.y);
    out.i32(at + cursor::cursorType, r.cursorType);
    out.u32(at + cursor::imageLength, r.imageLength);
}

// Reads the fixed 17 bytes and no image data. imageLength is stored as received, so it has to be
// held against the bytes at hand before it serves as a size.
void readRecord(le::ByteReader& in, size_t at, __CURSOR_INPUT_EX& r) {
    r.bCursorFound = in.u8(at + cursor::bCursorFound);
    r.x = in.i32(at + cursor::x);
    r.y = in.i32(at + cursor::y);
    r.cursorType = in.i32(at + cursor::cursorType);
    r.imageLength = in.u32(at + cursor::imageLength);
}

void writeRecord(le::ByteWriter& out, size_t at, const ScreenExInfo& r) {
    out.u32(at + screen_ex::width, r.width);
    out.u32(at + screen_ex::height, r.height);
    // These 16 reserved bytes are kept in the struct both ways, so they survive a read followed by
    // a write, unlike the reserved tail of PcDisplayTableExEntry, which is written as zeros.
    out.bytes(at + screen_ex::reserved, r.reserved, ScreenExInfo::kReservedSize);
    out.u32(at + screen_ex::frameLength, r.frameLength);
}

void readRecord(le::ByteReader& in, size_t at, ScreenExInfo& r) {
    r.width = in.u32(at + screen_ex::width);
    r.height = in.u32(at + screen_ex::height);
    in.bytes(at + screen_ex::reserved, r.reserved, ScreenExInfo::kReservedSize);
    r.frameLength = in.u32(at + screen_ex::frameLength);
}

void writeRecord(le::ByteWriter& out, size_t at, const CONFIRMATION_INFO& r) {
    out.i32(at + confirmation::Type, r.Type);
    out.bytes(at + confirmation::Reserved, r.Reserved, sizeof r.Reserved);
    out.i32(at + confirmation::CodeLength, r.CodeLength);
    out.units(at + confirmation::Code, r.Code, kConfirmationCodeUnits);
}

void readRecord(le::ByteReader& in, size_t at, CONFIRMATION_INFO& r) {
    r.Type = in.i32(at + confirmation::Type);
    in.bytes(at + confirmation::Reserved, r.Reserved, sizeof r.Reserved);
    // Stored as received, even if negative or above kConfirmationCodeUnits; the Code array is read
    // at its full size whatever this says.
    r.CodeLength = in.i32(at + confirmation::CodeLength);
    in.units(at + confirmation::Code, r.Code, kConfirmationCodeUnits);
}

void writeRecord(le::ByteWriter& out, size_t at, const __RESOLUTION_INFO& r) {
    out.u16(at + resolution::width, r.width);
    out.u16(at + resolution::height, r.height);
    out.u8(at + resolution::imgQuality, r.imgQuality);
    out.u16(at + resolution::monitorIndex, r.monitorIndex);
}

void readRecord(le::ByteReader& in, size_t at, __RESOLUTION_INFO& r) {
    r.width = in.u16(at + resolution::width);
    r.height = in.u16(at + resolution::height);
    r.imgQuality = in.u8(at + resolution::imgQuality);
    r.monitorIndex = in.u16(at + resolution::monitorIndex);
}

void writeRecord(le::ByteWriter& out, size_t at, const SOUND& r) {
    out.u8(at + sound::OnOff, r.OnOff);
    out.u8(at + sound::bitrate, r.bitrate);
}

void readRecord(le::ByteReader& in, size_t at, SOUND& r) {
    r.OnOff = in.u8(at + sound::OnOff);
    r.bitrate = in.u8(at + sound::bitrate);
}

void writeRecord(le::ByteWriter& out, size_t at, const DISP_EXTEND& r) {
    out.u8(at + extend::OnOff, r.OnOff);
    out.u16(at + extend::width, r.width);
    out.u16(at + extend::height, r.height);
}

void readRecord(le::ByteReader& in, size_t at, DISP_EXTEND& r) {
    r.OnOff = in.u8(at + extend::OnOff);
    r.width = in.u16(at + extend::width);
    r.height = in.u16(at + extend::height);
}

// --- device description ------------------------------------------------------

void writeRecord(le::ByteWriter& out, size_t at, const SET_DEVICE_INFO& r) {
    out.u8(at + device::client_extra, r.client_extra);
    out.i32(at + device::nameLength, r.nameLength);
    out.units(at + device::deviceName, r.deviceName, kDeviceTextUnits);
    out.i32(at + device::typeLength, r.typeLength);
    out.units(at + device::deviceType, r.deviceType, kDeviceTextUnits);
    out.i32(at + device::infoLength, r.infoLength);
    out.units(at + device::deviceOSInfo, r.deviceOSInfo, kDeviceTextUnits);
    // Nested records get their own base inside this one: with at = 10, just behind a packet
    // header, resolution starts at 10 + 397 = 407.
    writeRecord(out, at + device::resolution, r.resolution);
    writeRecord(out, at + device::sound, r.sound);
    writeRecord(out, at + device::dispExtend, r.dispExtend);
}

// The three lengths are stored as received, while each text array is read at its full 64 units.
// The limit is applied later, when deviceText turns a text into a string.
void readRecord(le::ByteReader& in, size_t at, SET_DEVICE_INFO& r) {
    r.client_extra = in.u8(at + device::client_extra);
    r.nameLength = in.i32(at + device::nameLength);
    in.units(at + device::deviceName, r.deviceName, kDeviceTextUnits);
    r.typeLength = in.i32(at + device::typeLength);
    in.units(at + device::deviceType, r.deviceType, kDeviceTextUnits);
    r.infoLength = in.i32(at + device::infoLength);
    in.units(at + device::deviceOSInfo, r.deviceOSInfo, kDeviceTextUnits);
    readRecord(in, at + device::resolution, r.resolution);
    readRecord(in, at + device::sound, r.sound);
    readRecord(in, at + device::dispExtend, r.dispExtend);
}

// Accepts a payload shorter or longer than the record. The bytes are laid over a zeroed block of
// 411 and decoded from there, so fields that did not arrive read as 0: a payload of 397 bytes
// yields the three texts and a resolution, sound and dispExtend of zeros. The caller cannot tell a
// missing field from one sent as 0.
SET_DEVICE_INFO decodeSetDeviceInfoPrefix(std::span<const uint8_t> payload) {
    uint8_t whole[SET_DEVICE_INFO::kSize] = {};
    // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes. The
    // minimum drops what lies past the record, so a payload of 500 bytes copies 411.
    if (!payload.empty()) std::memcpy(whole, payload.data(), std::min(payload.size(), sizeof whole));
    le::ByteReader in(whole, sizeof whole);
    SET_DEVICE_INFO info;
    readRecord(in, 0, info);
    return info;
}

// The length is a number from the wire, so it is brought into 0 to 64 before it is used on the
// array: -5 gives 0 and 200 gives 64.
std::string deviceText(int32_t length, const uint16_t (&units)[kDeviceTextUnits]) {
    return WideCharToUString(std::clamp<int32_t>(length, 0, static_cast<int32_t>(kDeviceTextUnits)), units);
}

// --- server information --------------------------------------------------------

void writeRecord(le::ByteWriter& out, size_t at, const PcDisplayTableEntry& r) {
    out.u16(at + table::monitorIndex, r.monitorIndex);
    out.u16(at + table::nameLength, r.nameLength);
    out.units(at + table::displayName, r.displayName, kDeviceTextUnits);
    out.i32(at + table::x, r.x);
    out.i32(at + table::y, r.y);
    out.u16(at + table::width, r.width);
    out.u16(at + table::height, r.height);
}

void readRecord(le::ByteReader& in, size_t at, PcDisplayTableEntry& r) {
    r.monitorIndex = in.u16(at + table::monitorIndex);
    r.nameLength = in.u16(at + table::nameLength);
    in.units(at + table::displayName, r.displayName, kDeviceTextUnits);
    r.x = in.i32(at + table::x);
    r.y = in.i32(at + table::y);
    r.width = in.u16(at + table::width);
    r.height = in.u16(at + table::height);
}

void writeRecord(le::ByteWriter& out, size_t at, const PcDisplayTableExEntry& r) {
    out.u32(at + table_ex::monitorIndex, r.monitorIndex);
    out.u32(at + table_ex::nameLength, r.nameLength);
    out.units(at + table_ex::displayName, r.displayName, kDeviceTextUnits);
    out.i32(at + table_ex::x, r.x);
    out.i32(at + table_ex::y, r.y);
    out.u32(at + table_ex::width, r.width);
    out.u32(at + table_ex::height, r.height);
    out.i32(at + table_ex::bsf, r.bsf);
    // Zeroes the 256 - 156 = 100 bytes at the end of the entry.
    writeGap(out, at + table_ex::reserved, PcDisplayTableExEntry::kSize - table_ex::reserved);
}

void readRecord(le::ByteReader& in, size_t at, PcDisplayTableExEntry& r) {
    r.monitorIndex = in.u32(at + table_ex::monitorIndex);
    r.nameLength = in.u32(at + table_ex::nameLength);
    in.units(at + table_ex::displayName, r.displayName, kDeviceTextUnits);
    r.x = in.i32(at + table_ex::x);
    r.y = in.i32(at + table_ex::y);
    r.width = in.u32(at + table_ex::width);
    r.height = in.u32(at + table_ex::height);
    r.bsf = in.i32(at + table_ex::bsf);
    // The field reads above end at byte 156; this asks the reader about all 256, the reserved tail
    // included. The answer is not used here, so any effect it has is on the reader itself.
    in.has(at, PcDisplayTableExEntry::kSize);
}

void writeRecord(le::ByteWriter& out, size_t at, const __PC_SETINFO& r) {
    out.u8(at + setinfo::AutoTilt, r.AutoTilt);
    // The two bytes between AutoTilt and Marker: 3 - 0 - 1 = 2.
    writeGap(out, at + setinfo::AutoTilt + 1, setinfo::Marker - setinfo::AutoTilt - 1);
    out.u8(at + setinfo::Marker, r.Marker);
    out.u8(at + setinfo::ScreenMode, r.ScreenMode);
    out.u16(at + setinfo::DisplayCount, r.DisplayCount);
    out.u16(at + setinfo::TotalWidth, r.TotalWidth);
    out.u16(at + setinfo::TotalHeight, r.TotalHeight);
    // All nine slots are written whatever DisplayCount says, because the fields behind the table
    // have fixed places. Slot 2 starts at 11 + 2 * 144 = 299.
    for (size_t i = 0; i < kPcSetInfoDisplays; ++i)
        writeRecord(out, at + setinfo::DisplayTable + i * PcDisplayTableEntry::kSize, r.DisplayTable[i]);
    out.u8(at + setinfo::Platform, r.Platform);
    out.u8(at + setinfo::OSMajor, r.OSMajor);
    out.u8(at + setinfo::OSMinor, r.OSMinor);
    out.u8(at + setinfo::OSExtra, r.OSExtra);
    // From 1311 up to the second table: 1415 - 1310 - 1 = 104 bytes.
    writeGap(out, at + setinfo::OSExtra + 1, setinfo::DisplayTableEx - setinfo::OSExtra - 1);
    // The wide table has the same number of slots, each 256 bytes: slot 2 starts at 1415 + 2 * 256
    // = 1927.
    for (size_t i = 0; i < kPcSetInfoDisplays; ++i)
        writeRecord(out, at + setinfo::DisplayTableEx + i * PcDisplayTableExEntry::kSize, r.DisplayTableEx[i]);
}

// DisplayCount is stored as received and does not steer the loops, which read all nine slots of
// both tables. Code that walks the tables by DisplayCount has to stop at kPcSetInfoDisplays as
// well.
void readRecord(le::ByteReader& in, size_t at, __PC_SETINFO& r) {
    r.AutoTilt = in.u8(at + setinfo::AutoTilt);
    r.Marker = in.u8(at + setinfo::Marker);
    r.ScreenMode = in.u8(at + setinfo::ScreenMode);
    r.DisplayCount = in.u16(at + setinfo::DisplayCount);
    r.TotalWidth = in.u16(at + setinfo::TotalWidth);
    r.TotalHeight = in.u16(at + setinfo::TotalHeight);
    for (size_t i = 0; i < kPcSetInfoDisplays; ++i)
        readRecord(in, at + setinfo::DisplayTable + i * PcDisplayTableEntry::kSize, r.DisplayTable[i]);
    r.Platform = in.u8(at + setinfo::Platform);
    r.OSMajor = in.u8(at + setinfo::OSMajor);
    r.OSMinor = in.u8(at + setinfo::OSMinor);
    r.OSExtra = in.u8(at + setinfo::OSExtra);
    for (size_t i = 0; i < kPcSetInfoDisplays; ++i)
        readRecord(in, at + setinfo::DisplayTableEx + i * PcDisplayTableExEntry::kSize, r.DisplayTableEx[i]);
}

namespace {

// setPcSetInfoDisplay puts the second name in place of this one. The first is seven characters
// long and the second twelve, its escaped backslash being one character.
constexpr char kVirtualDisplayName[] = "zkvdisp";
constexpr char kVirtualDisplayListedName[] = "ACPI\\ZKVKDOD";

// The units in use: up to the given length, and never past a 0 unit.
size_t usedUnits(const uint16_t* name, int32_t length) {
    if (name == nullptr) return 0;
    // A negative length counts as 0 and one above 64 as 64, so the scan below stays within 64
    // units. A length of 10 over a seven-letter name followed by a 0 unit gives 7.
    const size_t limit = static_cast<size_t>(std::clamp<int32_t>(length, 0, static_cast<int32_t>(kDeviceTextUnits)));
    size_t n = 0;
    while (n < limit && name[n] != 0) ++n;
    return n;
}

// Matches the whole name, case included. The length test comes first, so a null name, for which
// usedUnits gives 0, is turned away before it is read.
bool isVirtualDisplayName(const uint16_t* name, size_t units) {
    // sizeof counts the closing 0 of the literal, which is not part of the name.
    const size_t want = sizeof kVirtualDisplayName - 1;
    if (units != want) return false;
    for (size_t i = 0; i < want; ++i)
        if (name[i] != static_cast<uint8_t>(kVirtualDisplayName[i])) return false;
    return true;
}

}  // namespace

// Describes one display in the same slot of both tables, so a reader of either finds the same
// monitor at the same position. A position past the last slot returns false and leaves info as it
// was. DisplayCount and the total size are not touched here; they remain the caller's to set.
bool setPcSetInfoDisplay(__PC_SETINFO& info, size_t position, const PcDisplayDescription& display) {
    if (position >= kPcSetInfoDisplays) return false;
    // Starts as zeros so that the units behind a short name go out as 0 in both entries.
    uint16_t name[kDeviceTextUnits] = {};
    size_t length = 0;
    // Serves the comparison only: a name whose given length also counts its zero padding is still
    // recognised.
    const size_t used = usedUnits(display.name, display.nameLength);
    if (isVirtualDisplayName(display.name, used)) {
        // The reported length belongs to the replacement name, 12, and not to the name that came
        // in.
        length = sizeof kVirtualDisplayListedName - 1;
        for (size_t i = 0; i < length; ++i) name[i] = static_cast<uint8_t>(kVirtualDisplayListedName[i]);
    } else {
        // The list's own length is what the device is told, within the 64 units there are.
        length = static_cast<size_t>(std::clamp<int32_t>(display.nameLength, 0, kDeviceTextUnits));
        // Copies length units without looking for a 0, so display.name has to point to at least
        // nameLength readable units, or 64 if nameLength is larger.
        if (display.name) std::copy(display.name, display.name + length, name);
    }

    PcDisplayTableEntry& entry = info.DisplayTable[position];
    // Resets the slot first, so filling it a second time leaves nothing of the display that was
    // there.
    entry = PcDisplayTableEntry{};
    entry.monitorIndex = display.monitorIndex;
    entry.nameLength = static_cast<uint16_t>(length);
    std::copy(std::begin(name), std::end(name), entry.displayName);
    entry.x = display.x;
    entry.y = display.y;
    // The narrow entry has 16 bits for each dimension, so a width of 70000 would be stored as
    // 70000 - 65536 = 4464. The wide entry below does not narrow it this way.
    entry.width = static_cast<uint16_t>(display.width);
    entry.height = static_cast<uint16_t>(display.height);

    // The wide entry repeats index, name and position and has to agree with the narrow one; the
    // backing scale is carried only here.
    PcDisplayTableExEntry& ex = info.DisplayTableEx[position];
    ex = PcDisplayTableExEntry{};
    ex.monitorIndex = display.monitorIndex;
    ex.nameLength = static_cast<uint32_t>(length);
    std::copy(std::begin(name), std::end(name), ex.displayName);
    ex.x = display.x;
    ex.y = display.y;
    ex.width = display.width;
    ex.height = display.height;
    ex.bsf = display.backingScale;
    return true;
}

// --- discovery ---------------------------------------------------------------------

void writeRecord(le::ByteWriter& out, size_t at, const __PC_DISCOVERY_INFO& r) {
    out.u16(at + discovery::Marker, r.Marker);
    out.bytes(at + discovery::PcName, r.PcName, sizeof r.PcName);
    out.u8(at + discovery::Platform, r.Platform);
    out.u8(at + discovery::OSMajor, r.OSMajor);
    out.u8(at + discovery::OSMinor, r.OSMinor);
    out.u8(at + discovery::OSExtra, r.OSExtra);
}

void readRecord(le::ByteReader& in, size_t at, __PC_DISCOVERY_INFO& r) {
    r.Marker = in.u16(at + discovery::Marker);
    in.bytes(at + discovery::PcName, r.PcName, sizeof r.PcName);
    r.Platform = in.u8(at + discovery::Platform);
    r.OSMajor = in.u8(at + discovery::OSMajor);
    r.OSMinor = in.u8(at + discovery::OSMinor);
    r.OSExtra = in.u8(at + discovery::OSExtra);
}

// Replaces the whole field. It is cleared first, so a name shorter than the last one leaves no old
// characters behind it, and a null name leaves the field all zero.
void setDiscoveryPcName(__PC_DISCOVERY_INFO& info, const uint16_t* name, size_t units) {
    std::memset(info.PcName, 0, sizeof info.PcName);
    // units counts 16-bit units while the field is sized in bytes, hence the division: 32 / 2 =
    // 16, so a name of 20 units is cut to its first 16.
    const size_t n = name ? std::min(units, sizeof info.PcName / 2) : 0;
    for (size_t i = 0; i < n; ++i) le::put16(info.PcName + 2 * i, name[i]);
    info.PcName[sizeof info.PcName - 1] = 0;
}

// Matches on the start of the datagram, so extra bytes behind the probe are accepted. The size is
// tested first, which keeps memcmp from reading past a short datagram.
bool isDiscoveryProbe(std::span<const uint8_t> datagram) {
    return datagram.size() >= kDiscoveryProbeSize &&
           std::memcmp(datagram.data(), kDiscoveryProbe, kDiscoveryProbeSize) == 0;
}

// --- packets -------------------------------------------------------------------------

ByteBuffer NuvariCore_Socket_GetMirvelHeader(int majorType, int minorType, unsigned long payloadSize) {
    // BufferPool counts in signed 32 bits; a payload that cannot be counted there cannot be had.
    if (payloadSize > static_cast<unsigned long>(std::numeric_limits<int32_t>::max()) - __MIRVEL_HEADER::kSize) {
        NV_TRACE(DBG_AREA_SOCKET, DBG_LEVEL_ERR, 0, "packet too large. payload size : %lu", payloadSize);
        return nullptr;
    }
    // The check above subtracts from the limit instead of adding to the payload, so it cannot
    // wrap. The largest payload let through is 2147483647 - 10 = 2147483637, whose total just fits
    // the int32_t given to the pool.
    const size_t length = __MIRVEL_HEADER::kSize + payloadSize;
    ByteBuffer packet = BufferPool::malloc(static_cast<int32_t>(length));
    if (!packet) return nullptr;
    // Clears the payload too, so a field the caller leaves unset goes out as 0 and not as old
    // memory contents.
    std::memset(packet.get(), 0, length);
    // The signature bytes are not assigned below, so the packet carries those a default
    // __MIRVEL_HEADER holds.
    __MIRVEL_HEADER h;
    h.MajorType = static_cast<uint16_t>(majorType);
    h.MinorType = static_cast<uint16_t>(minorType);
    // Counts the payload alone, without the header's 10 bytes; mirvelPacketLength relies on this
    // when it adds them back.
    h.PacketSize = static_cast<uint32_t>(payloadSize);
    le::ByteWriter out(packet.get(), length);
    writeRecord(out, 0, h);
    return packet;
}

// The major type is fixed to the response kind and the minor type is passed on as given. errorCode
// keeps its sign, since the record stores it as a signed 32-bit value.
ByteBuffer makeResponseResultPacket(int minorType, uint8_t result, int32_t errorCode) {
    ResponseResult r;
    r.Result = result;
    r.ErrorCode = errorCode;
    return makeRecordPacket(MIRVEL_MAJOR_RESPONSE, minorType, r);
}

// Takes no length, so the caller has to make sure that 10 bytes can be read at packet. The result
// is a copy and stays valid after the packet is released.
__MIRVEL_HEADER mirvelPacketHeader(const uint8_t* packet) {
    __MIRVEL_HEADER h;
    le::ByteReader in(packet, __MIRVEL_HEADER::kSize);
    readRecord(in, 0, h);
    return h;
}

// Adds in 64 bits because PacketSize may be any 32-bit value: 4294967295 + 10 is 4294967305, where
// a 32-bit sum would wrap to 9. The length is what the header claims, which says nothing about how
// many bytes the buffer holds.
uint64_t mirvelPacketLength(const uint8_t* packet) {
    return __MIRVEL_HEADER::kSize + static_cast<uint64_t>(mirvelPacketHeader(packet).PacketSize);
}

// --- error codes and names ---------------------------------------------------------------

int NuvariCore_Convert_NUVARI_ERROR_to_MIRVEL_ERROR(long engineCode) {
    // Packs the separate ranges of negative engine codes into one run from 12 to 48 without gaps.
    // The ranges do not overlap, so the order of the tests does not matter; a new range needs
    // numbers outside that run.
    const long c = engineCode;
    // -1 to -7 become 12 to 18: 11 - (-1) = 12 and 11 - (-7) = 18.
    if (c >= -7 && c <= -1) return static_cast<int>(11 - c);
    if (c == -10) return 19;
    // -20 to -24 keep their number without the sign, so the senders' write error -24 becomes 24.
    if (c >= -24 && c <= -20) return static_cast<int>(-c);
    // -30 to -32 become 25 to 27; the senders' -30 for an unknown connection kind gives 30 - 5 =
    // 25.
    if (c >= -32 && c <= -30) return static_cast<int>(-c - 5);
    // Only multiples of ten count here: -40 gives 24 + 4 = 28 and -100 gives 24 + 10 = 34, while
    // -45 falls through to the default.
    if (c <= -40 && c >= -100 && c % 10 == 0) return static_cast<int>(24 + (-c) / 10);
    // -120 to -133 become 35 to 48: 120 - 85 = 35 and 133 - 85 = 48.
    if (c >= -133 && c <= -120) return static_cast<int>(-c - 85);
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 0, "Failed to convert. return default error. (INVALID_NUVARI_ERROR => %ld)",
             engineCode);
    // The same number that -1 gets, so the trace above is what tells the two apart. 0 and positive
    // codes, such as the senders' 1 for a null packet, end here as well.
    return 12;
}

std::string NuvariCore_Convert_MIRVEL_MAJOR_TYPE_to_STRING(int majorType) {
    // Indexed by the type's value, so the names have to stand in the order of the enum.
    static const char* const names[] = {"MIRVEL_MAJOR_REQUEST", "MIRVEL_MAJOR_RESPONSE", "MIRVEL_MAJOR_DATA",
                                        "MIRVEL_MAJOR_NOTIFICATION", "MIRVEL_MAJOR_MAX"};
    // The bound is the enum's last value and not the table's size, so a major type added before
    // MIRVEL_MAJOR_MAX needs its name added above, or the lookup would run past the table.
    if (majorType >= 0 && majorType <= MIRVEL_MAJOR_MAX) return names[majorType];
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 0, "Failed to convert. return default error. (INVALID_MAJOR_TYPE => %d)",
             majorType);
    return "INVALID_MAJOR_TYPE";
}

std::string NuvariCore_Convert_MIRVEL_MINOR_TYPE_to_STRING(int majorType, int minorType) {
    // Each of the three tables is indexed by the minor type's value within its own major type, so
    // a name belongs at the position of its number: the same minor type 1 is
    // MIRVEL_MINOR_CONFIRMATION as a request and MIRVEL_DATA_SOUND as data.
    static const char* const requests[] = {"MIRVEL_MINOR_CERTIFICATION",
                                           "MIRVEL_MINOR_CONFIRMATION",
                                           "MIRVEL_MINOR_SET_DEVICE",
                                           "MIRVEL_MINOR_SET_RESOLUTION",
                                           "MIRVEL_MINOR_GET_SRV_INFO",
                                           "MIRVEL_MINOR_START",
                                           "MIRVEL_MINOR_STOP",
                                           "MIRVEL_MINOR_CANCEL",
                                           "MIRVEL_MINOR_CHKCONNECTION",
                                           "MIRVEL_MINOR_SOUND",
                                           "MIRVEL_MINOR_DISP_EXTEND",
                                           "MIRVEL_MINOR_CONNECT_PORT",
                                           "MIRVEL_MINOR_CONNECT_SETTINGS"};
    static const char* const data[] = {
        "MIRVEL_DATA_SCREEN",         "MIRVEL_DATA_SOUND",           "MIRVEL_DATA_CUR_POSITION",
        "MIRVEL_DATA_AP_MOUSE_INPUT", "MIRVEL_DATA_RP_MOUSE_INPUT",  "MIRVEL_DATA_PC_TOUCH_INPUT",
        "MIRVEL_DATA_KEYBOARD_INPUT", "MIRVEL_DATA_CURSOR_INPUT_EX", "MIRVEL_DATA_SCREEN_EX"};
    static const char* const notifications[] = {
        "MIRVEL_NOTIFICATION_MINIMIZED",           "MIRVEL_NOTIFICATION_MAXIMIZED",
        "MIRVEL_NOTIFICATION_VIEW_CHANGED",        "MIRVEL_NOTIFICATION_SRV_STATUS_CHANGED",
        "MIRVEL_NOTIFICATION_SRV_KEY_CHANGED",     "MIRVEL_NOTIFICATION_CLIENT_QUEUE_CNT",
        "MIRVEL_NOTIFICATION_SRV_CHECKCONNECTION", "MIRVEL_NOTIFICATION_USBC_STATUS"};

    // Bounded by the size of the table it is given, so a minor type with no entry yet gives the
    // fallback text, without a trace, and not a read past the end.
    auto pick = [minorType](const char* const* names, size_t count) -> std::string {
        if (minorType >= 0 && static_cast<size_t>(minorType) < count) return names[minorType];
        return "NO MINOR TYPE";
    };
    switch (majorType) {
        case MIRVEL_MAJOR_REQUEST:
            return pick(requests, std::size(requests));
        case MIRVEL_MAJOR_DATA:
            return pick(data, std::size(data));
        case MIRVEL_MAJOR_NOTIFICATION:
            return pick(notifications, std::size(notifications));
        // Known major types without a name table of their own: they get the same text as a minor
        // type outside its table and leave no trace.
        case MIRVEL_MAJOR_RESPONSE:
        case MIRVEL_MAJOR_MAX:
            return "NO MINOR TYPE";
        // An unknown major type leaves the switch and is traced below; its result,
        // INVALID_MINOR_TYPE, differs from the text for an unknown minor type.
        default:
            break;
    }
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 0, "Failed to convert. return default error. (INVALID_MINOR_TYPE => %d)",
             minorType);
    return "INVALID_MINOR_TYPE";
}

std::string NuvariCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(int networkType) {
    // Each name is padded with spaces to 25 characters, the length of the longest, so a comparison
    // with the result has to include the padding.
    static const char* const names[] = {"CLIENT_NETWORK_WIFI      ", "CLIENT_NETWORK_ITUNES_USB",
                                        "CLIENT_NETWORK_ADB_USB   ", "CLIENT_NETWORK_ZKNUSDK   ",
                                        "CLIENT_NETWORK_GOOGLE    ", "CLIENT_NETWORK_MAX       "};
    // As with the major types, the bound comes from the enum, so a network type added before
    // CLIENT_NETWORK_MAX needs its name at the matching place above.
    if (networkType >= 0 && networkType <= static_cast<int>(CLIENT_NETWORK_MAX)) return names[networkType];
    NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_WARN, 0,
             "Failed to convert. return default error. (INVALID_CLIENT_NETWORK_TYPE => %d)", networkType);
    // This text is not padded: at 27 characters it is longer than the names in the table.
    return "INVALID_CLIENT_NETWORK_TYPE";
}
