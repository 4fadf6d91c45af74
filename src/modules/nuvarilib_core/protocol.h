// The framed device protocol: the 10-byte header, the packet kinds, every
// payload record the request handling reads or writes, the discovery reply,
// the wire error codes and the printable names that trace lines use.
//
// Records are host-side structs; their wire form is written and read field by
// field at fixed little-endian offsets (writeRecord/readRecord), so nothing
// depends on the host's packing or byte order. Each record's wire size is
// kSize; the offset tables in protocol.cpp are checked against it at compile
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "byte_buffers.h"
#include "byte_order.h"

// ---------------------------------------------------------------------------
// Packet kinds

enum __MAJOR_TYPE : uint16_t {
    MIRVEL_MAJOR_REQUEST = 0,
    MIRVEL_MAJOR_RESPONSE = 1,  // carries the request's minor type
    MIRVEL_MAJOR_DATA = 2,
    MIRVEL_MAJOR_NOTIFICATION = 3,
    MIRVEL_MAJOR_MAX = 4,  // bound; never sent
};

// Minor types of REQUEST and RESPONSE (one numbering for both).
enum MirvelRequestMinor : uint16_t {
    MIRVEL_MINOR_CERTIFICATION = 0,
    MIRVEL_MINOR_CONFIRMATION = 1,
    MIRVEL_MINOR_SET_DEVICE = 2,
    MIRVEL_MINOR_SET_RESOLUTION = 3,
    MIRVEL_MINOR_GET_SRV_INFO = 4,
    MIRVEL_MINOR_START = 5,
    MIRVEL_MINOR_STOP = 6,
    MIRVEL_MINOR_CANCEL = 7,
    MIRVEL_MINOR_CHKCONNECTION = 8,
    MIRVEL_MINOR_SOUND = 9,
    MIRVEL_MINOR_DISP_EXTEND = 10,
    MIRVEL_MINOR_CONNECT_PORT = 11,
    MIRVEL_MINOR_CONNECT_SETTINGS = 12,
};

enum MirvelDataMinor : uint16_t {
    MIRVEL_DATA_SCREEN = 0,
    MIRVEL_DATA_SOUND = 1,
    MIRVEL_DATA_CUR_POSITION = 2,
    MIRVEL_DATA_AP_MOUSE_INPUT = 3,
    MIRVEL_DATA_RP_MOUSE_INPUT = 4,
    MIRVEL_DATA_PC_TOUCH_INPUT = 5,
    MIRVEL_DATA_KEYBOARD_INPUT = 6,
    MIRVEL_DATA_CURSOR_INPUT_EX = 7,
    MIRVEL_DATA_SCREEN_EX = 8,
};

enum MirvelNotificationMinor : uint16_t {
    MIRVEL_NOTIFICATION_MINIMIZED = 0,
    MIRVEL_NOTIFICATION_MAXIMIZED = 1,
    MIRVEL_NOTIFICATION_VIEW_CHANGED = 2,
    MIRVEL_NOTIFICATION_SRV_STATUS_CHANGED = 3,
    MIRVEL_NOTIFICATION_SRV_KEY_CHANGED = 4,
    MIRVEL_NOTIFICATION_CLIENT_QUEUE_CNT = 5,
    MIRVEL_NOTIFICATION_SRV_CHECKCONNECTION = 6,
    MIRVEL_NOTIFICATION_USBC_STATUS = 7,
};

// `Type` of a CONFIRMATION request.
enum ConfirmationType : int32_t {
    CONFIRMATION_TYPE_ASK_USER = 0,
    CONFIRMATION_TYPE_AUTO_CONNECT_CODE = 1,
    MIRVEL_CERTIFICATION_TYPE_USB = 2,  // a device on a USB link that needs no code
};

// The page a device shows; only the display page means anything to the Mac.
using __SCREEN_NUMBER = uint32_t;
inline constexpr __SCREEN_NUMBER MIRVEL_SCREEN_DISPLAY_PAGE = 1;
inline constexpr __SCREEN_NUMBER kLastScreenNumber = 3;

// `ErrorCode` values that handlers put into a failed response result directly.
enum ResponseErrorCode : int32_t {
    RESPONSE_ERROR_NONE = 0,
    RESPONSE_ERROR_WRONG_CODE = 2,     // the auto-connect code does not match
    RESPONSE_ERROR_EXTEND_FAILED = 3,  // a DISP_EXTEND that failed or was not understood
};

// How a session reached the Mac.
enum CLIENT_NETWORK_TYPE : uint32_t {
    CLIENT_NETWORK_WIFI = 0,
    CLIENT_NETWORK_ITUNES_USB = 1,
    CLIENT_NETWORK_ADB_USB = 2,
    CLIENT_NETWORK_ZKNUSDK = 3,  // never assigned
    CLIENT_NETWORK_GOOGLE = 4,
    CLIENT_NETWORK_MAX = 5,
};

// A connection's role inside its session and the index of its slot; on Wi-Fi
// the listening port is 5110 plus the role.
enum CLIENT_SOCKET_TYPE : uint32_t {
    CLIENT_SOCKET_CONTROL = 2,
    CLIENT_SOCKET_SCREEN = 3,
    CLIENT_SOCKET_SOUND = 4,
    CLIENT_SOCKET_AUX = 5,  // read like the others; the Mac never writes to it
    CLIENT_SOCKET_CURSOR = 6,
    CLIENT_SOCKET_UNKNOWN = 99,
};

inline constexpr uint16_t kSocketTypePortBase = 5110;
inline constexpr uint16_t kDiscoveryPort = 5111;
inline constexpr uint16_t kFirstWifiDataPort = 5112;  // CLIENT_SOCKET_CONTROL
inline constexpr uint16_t kLastWifiDataPort = 5116;   // CLIENT_SOCKET_CURSOR

// ---------------------------------------------------------------------------
// Records

struct __MIRVEL_HEADER {
    static constexpr size_t kSize = 10;
    static constexpr uint8_t kSignature0 = 0x01;
    static constexpr uint8_t kSignature1 = 0x02;
    uint8_t Signature0 = kSignature0;
    uint8_t Signature1 = kSignature1;
    uint16_t MajorType = 0;
    uint16_t MinorType = 0;
    uint32_t PacketSize = 0;  // payload bytes that follow the header
};

// The payload of most RESPONSE packets.
struct ResponseResult {
    static constexpr size_t kSize = 5;
    uint8_t Result = 0;  // 1 carried out, 0 failed or refused
    int32_t ErrorCode = 0;
};

// The payload of RESPONSE/CERTIFICATION.
struct CertificationReply {
    static constexpr size_t kSize = 4;
    uint32_t AutoConnect = 0;
};

inline constexpr size_t kConfirmationCodeUnits = 15;

struct CONFIRMATION_INFO {
    static constexpr size_t kSize = 170;
    static constexpr size_t kReservedSize = 132;
    int32_t Type = 0;
    uint8_t Reserved[kReservedSize] = {};  // never read by the Mac; kept so a record reads back as it was
    int32_t CodeLength = 0;                // UTF-16 units; at most 15 can match
    uint16_t Code[kConfirmationCodeUnits] = {};
};

struct __RESOLUTION_INFO {
    static constexpr size_t kSize = 7;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t imgQuality = 0;  // screen mode 1 to 3
    uint16_t monitorIndex = 0;
};

struct SOUND {
    static constexpr size_t kSize = 2;
    uint8_t OnOff = 0;
    uint8_t bitrate = 0;
};

struct DISP_EXTEND {
    static constexpr size_t kSize = 5;
    uint8_t OnOff = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

inline constexpr size_t kDeviceTextUnits = 64;
inline constexpr uint8_t kClientExtraScreenEx = 0x04;  // the device wants DATA/SCREEN_EX frames

struct SET_DEVICE_INFO {
    static constexpr size_t kSize = 411;
    uint8_t client_extra = 0;
    int32_t nameLength = 0;
    uint16_t deviceName[kDeviceTextUnits] = {};
    int32_t typeLength = 0;
    uint16_t deviceType[kDeviceTextUnits] = {};
    int32_t infoLength = 0;
    uint16_t deviceOSInfo[kDeviceTextUnits] = {};
    __RESOLUTION_INFO resolution;
    SOUND sound;
    DISP_EXTEND dispExtend;
};

// The payload of NOTIFICATION/VIEW_CHANGED.
struct ViewChangedInfo {
    static constexpr size_t kSize = 4;
    __SCREEN_NUMBER ScreenNumber = 0;
};

// The payload of NOTIFICATION/CLIENT_QUEUE_CNT: frames waiting on the device.
struct QueueCountInfo {
    static constexpr size_t kSize = 4;
    int32_t QCount = 0;
};

// The payload of NOTIFICATION/SRV_KEY_CHANGED: three flags, each 0 or 1, and a 0.
struct KeyStateNoticeInfo {
    static constexpr size_t kSize = 4;
    uint8_t flags[3] = {};
    uint8_t reserved = 0;
};

// Input reports a device sends as DATA packets.

inline constexpr size_t kKeyboardInputKeys = 6;

// A full report of what is held now: modifiers 1 while down, up to six keys as
// USB HID keyboard usages (page 7), 0 for an empty slot.
struct __KEYBOARD_INPUT {
    static constexpr size_t kSize = 10;
    uint8_t ctrl = 0;
    uint8_t shift = 0;
    uint8_t option = 0;
    uint8_t command = 0;
    uint8_t keys[kKeyboardInputKeys] = {};
};

// A point on the device's display: its pixels, or points of the whole desktop
// for a device that shows the whole desktop; y from the top.
struct __AP_MOUSE_INPUT {
    static constexpr size_t kSize = 6;
    uint8_t left = 0;  // 1 while down
    uint8_t right = 0;
    uint16_t x_pos = 0;
    uint16_t y_pos = 0;
};

// A movement in points, each byte 0 to 150 as it is and 151 to 255 meaning the
// value less 256; the wheel in lines, signed.
struct __RP_MOUSE_INPUT {
    static constexpr size_t kSize = 5;
    uint8_t left = 0;
    uint8_t right = 0;
    uint8_t dx = 0;
    uint8_t dy = 0;
    int8_t wheel = 0;
};
inline constexpr int kRelativeMoveMin = -105;
inline constexpr int kRelativeMoveMax = 150;

// The cursor payload of DATA/CURSOR_INPUT_EX starts with these 17 bytes; the
// PNG picture of imageLength bytes and one 0 byte follow, so the packet's
// PacketSize is imageLength + 18.
struct __CURSOR_INPUT_EX {
    static constexpr size_t kSize = 17;
    static constexpr size_t kTrailerSize = 1;
    uint8_t bCursorFound = 0;  // 1 the device draws the cursor
    int32_t x = 0;             // the picture's top-left corner on the device's display
    int32_t y = 0;
    int32_t cursorType = 0;  // 1 once a picture has been read
    uint32_t imageLength = 0;
};

// DATA/SCREEN_EX: these 28 bytes come between the header and the encoded frame,
// so the packet's PacketSize is frameLength + 28. DATA/SCREEN has the frame
// right after the header.
struct ScreenExInfo {
    static constexpr size_t kSize = 28;
    static constexpr size_t kReservedSize = 16;
    uint32_t width = 0;  // the display's size in pixels
    uint32_t height = 0;
    uint8_t reserved[kReservedSize] = {};  // zero on the wire; kept so a record reads back as it was
    uint32_t frameLength = 0;
};

inline constexpr size_t kPcSetInfoDisplays = 9;

struct PcDisplayTableEntry {
    static constexpr size_t kSize = 144;
    uint16_t monitorIndex = 0;
    uint16_t nameLength = 0;
    uint16_t displayName[kDeviceTextUnits] = {};
    int32_t x = 0;
    int32_t y = 0;  // counted down from the top of the first screen
    uint16_t width = 0;
    uint16_t height = 0;
};

struct PcDisplayTableExEntry {
    static constexpr size_t kSize = 256;
    uint32_t monitorIndex = 0;
    uint32_t nameLength = 0;
    uint16_t displayName[kDeviceTextUnits] = {};
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t bsf = 0;  // backing scale factor
};

// The payload of RESPONSE/GET_SRV_INFO.
struct __PC_SETINFO {
    static constexpr size_t kSize = 3719;
    static constexpr uint8_t kMarker = 1;
    uint8_t AutoTilt = 0;
    uint8_t Marker = kMarker;
    uint8_t ScreenMode = 0;
    uint16_t DisplayCount = 0;
    uint16_t TotalWidth = 0;
    uint16_t TotalHeight = 0;
    PcDisplayTableEntry DisplayTable[kPcSetInfoDisplays];
    uint8_t Platform = 0;
    uint8_t OSMajor = 0;
    uint8_t OSMinor = 0;
    uint8_t OSExtra = 0;
    PcDisplayTableExEntry DisplayTableEx[kPcSetInfoDisplays];
};

// One display as the server-information reply lists it.
struct PcDisplayDescription {
    uint16_t monitorIndex = 0;
    int32_t nameLength = 0;          // units of name in use; clamped to 0..64
    const uint16_t* name = nullptr;  // kDeviceTextUnits units
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t backingScale = 0;
};

// The reply to a discovery probe, sent on UDP.
struct __PC_DISCOVERY_INFO {
    static constexpr size_t kSize = 38;
    static constexpr uint16_t kMarker = 258;  // the bytes 02 01
    static constexpr size_t kNameBytes = 32;
    uint16_t Marker = kMarker;
    uint8_t PcName[kNameBytes] = {};  // UTF-16LE, 16 units at most, byte 31 (record byte 33) always 0
    uint8_t Platform = 0;
    uint8_t OSMajor = 0;
    uint8_t OSMinor = 0;
    uint8_t OSExtra = 0;
};

// The first bytes of a discovery datagram; any bytes after them are ignored.
inline constexpr char kDiscoveryProbe[] = {'M', 'I', 'R', 'V', 'E', 'L'};
inline constexpr size_t kDiscoveryProbeSize = sizeof(kDiscoveryProbe);
inline constexpr size_t kDiscoveryReceiveSize = 128;

// ---------------------------------------------------------------------------
// Record codecs. A writer or reader marks itself bad when the record does not
// fit in its bytes; check ok() once afterwards.

void writeRecord(le::ByteWriter& out, size_t at, const __MIRVEL_HEADER& r);
void writeRecord(le::ByteWriter& out, size_t at, const ResponseResult& r);
void writeRecord(le::ByteWriter& out, size_t at, const CertificationReply& r);
void writeRecord(le::ByteWriter& out, size_t at, const CONFIRMATION_INFO& r);
void writeRecord(le::ByteWriter& out, size_t at, const __RESOLUTION_INFO& r);
void writeRecord(le::ByteWriter& out, size_t at, const SOUND& r);
void writeRecord(le::ByteWriter& out, size_t at, const DISP_EXTEND& r);
void writeRecord(le::ByteWriter& out, size_t at, const SET_DEVICE_INFO& r);
void writeRecord(le::ByteWriter& out, size_t at, const ViewChangedInfo& r);
void writeRecord(le::ByteWriter& out, size_t at, const QueueCountInfo& r);
void writeRecord(le::ByteWriter& out, size_t at, const KeyStateNoticeInfo& r);
void writeRecord(le::ByteWriter& out, size_t at, const __KEYBOARD_INPUT& r);
void writeRecord(le::ByteWriter& out, size_t at, const __AP_MOUSE_INPUT& r);
void writeRecord(le::ByteWriter& out, size_t at, const __RP_MOUSE_INPUT& r);
void writeRecord(le::ByteWriter& out, size_t at, const __CURSOR_INPUT_EX& r);
void writeRecord(le::ByteWriter& out, size_t at, const ScreenExInfo& r);
void writeRecord(le::ByteWriter& out, size_t at, const PcDisplayTableEntry& r);
void writeRecord(le::ByteWriter& out, size_t at, const PcDisplayTableExEntry& r);
void writeRecord(le::ByteWriter& out, size_t at, const __PC_SETINFO& r);
void writeRecord(le::ByteWriter& out, size_t at, const __PC_DISCOVERY_INFO& r);

void readRecord(le::ByteReader& in, size_t at, __MIRVEL_HEADER& r);
void readRecord(le::ByteReader& in, size_t at, ResponseResult& r);
void readRecord(le::ByteReader& in, size_t at, CertificationReply& r);
void readRecord(le::ByteReader& in, size_t at, CONFIRMATION_INFO& r);
void readRecord(le::ByteReader& in, size_t at, __RESOLUTION_INFO& r);
void readRecord(le::ByteReader& in, size_t at, SOUND& r);
void readRecord(le::ByteReader& in, size_t at, DISP_EXTEND& r);
void readRecord(le::ByteReader& in, size_t at, SET_DEVICE_INFO& r);
void readRecord(le::ByteReader& in, size_t at, ViewChangedInfo& r);
void readRecord(le::ByteReader& in, size_t at, QueueCountInfo& r);
void readRecord(le::ByteReader& in, size_t at, KeyStateNoticeInfo& r);
void readRecord(le::ByteReader& in, size_t at, __KEYBOARD_INPUT& r);
void readRecord(le::ByteReader& in, size_t at, __AP_MOUSE_INPUT& r);
void readRecord(le::ByteReader& in, size_t at, __RP_MOUSE_INPUT& r);
void readRecord(le::ByteReader& in, size_t at, __CURSOR_INPUT_EX& r);
void readRecord(le::ByteReader& in, size_t at, ScreenExInfo& r);
void readRecord(le::ByteReader& in, size_t at, PcDisplayTableEntry& r);
void readRecord(le::ByteReader& in, size_t at, PcDisplayTableExEntry& r);
void readRecord(le::ByteReader& in, size_t at, __PC_SETINFO& r);
void readRecord(le::ByteReader& in, size_t at, __PC_DISCOVERY_INFO& r);

// The record's wire bytes, exactly R::kSize of them.
template <class R>
std::vector<uint8_t> encodeRecord(const R& record) {
    std::vector<uint8_t> bytes(R::kSize, 0);
    le::ByteWriter out(bytes.data(), bytes.size());
    writeRecord(out, 0, record);
    return bytes;
}

// Reads a record from the start of bytes; false (record untouched) when fewer
// than R::kSize bytes are there. Bytes beyond the record are not looked at.
template <class R>
bool decodeRecord(std::span<const uint8_t> bytes, R& record) {
    if (bytes.size() < R::kSize) return false;
    le::ByteReader in(bytes.data(), bytes.size());
    R decoded;
    readRecord(in, 0, decoded);
    if (!in.ok()) return false;
    record = decoded;
    return true;
}

// A device description from a payload of any length: its first 411 bytes,
// missing bytes read as zero (a short SET_DEVICE is still used).
SET_DEVICE_INFO decodeSetDeviceInfoPrefix(std::span<const uint8_t> payload);

// A device text for traces and comparisons: its length clamped to 0..64 units.
std::string deviceText(int32_t length, const uint16_t (&units)[kDeviceTextUnits]);

// Fills display-table position i (below 9) of both tables from one display;
// the virtual display's name "zkvdisp" is listed as "ACPI\ZKVKDOD". False when
// the position is outside the tables.
bool setPcSetInfoDisplay(__PC_SETINFO& info, size_t position, const PcDisplayDescription& display);

// The Mac's name as the discovery reply carries it: the first 16 units of name,
// zero after a shorter one, and record byte 33 (the sixteenth unit's high byte)
// always 0, which peers rely on.
void setDiscoveryPcName(__PC_DISCOVERY_INFO& info, const uint16_t* name, size_t units);

// True when the datagram starts with the six probe letters.
bool isDiscoveryProbe(std::span<const uint8_t> datagram);

// ---------------------------------------------------------------------------
// Packets: a header and its payload in one buffer, 10 + PacketSize bytes.

using __MIRVEL_PACKET = ByteBuffer;

// A zeroed packet buffer with the header written; null (traced) when it cannot be had.
ByteBuffer NuvariCore_Socket_GetMirvelHeader(int majorType, int minorType, unsigned long payloadSize);

// A packet whose payload is one record; null when no buffer can be had.
template <class R>
ByteBuffer makeRecordPacket(int majorType, int minorType, const R& record) {
    ByteBuffer packet = NuvariCore_Socket_GetMirvelHeader(majorType, minorType, R::kSize);
    if (packet) {
        le::ByteWriter out(packet.get(), __MIRVEL_HEADER::kSize + R::kSize);
        writeRecord(out, __MIRVEL_HEADER::kSize, record);
    }
    return packet;
}

// RESPONSE/<minor> with the 5-byte response result.
ByteBuffer makeResponseResultPacket(int minorType, uint8_t result, int32_t errorCode);

// The header at the front of a packet built by the functions above.
__MIRVEL_HEADER mirvelPacketHeader(const uint8_t* packet);
// The whole length of such a packet: 10 plus its header's PacketSize.
uint64_t mirvelPacketLength(const uint8_t* packet);

// ---------------------------------------------------------------------------
// Wire error codes and printable names

// The wire error code that carries an engine status; unknown codes travel as 12.
int NuvariCore_Convert_NUVARI_ERROR_to_MIRVEL_ERROR(long engineCode);

std::string NuvariCore_Convert_MIRVEL_MAJOR_TYPE_to_STRING(int majorType);
std::string NuvariCore_Convert_MIRVEL_MINOR_TYPE_to_STRING(int majorType, int minorType);
// Padded with blanks to 25 characters so trace columns line up.
std::string NuvariCore_Convert_CLIENT_NETWORK_TYPE_to_STRING(int networkType);
