// The messages of the USB multiplexing service: a 16-byte header and an XML
// property-list body. The engine writes Listen and Connect and reads Result,
// Attached and Detached. Everything here works on plain bytes, so the framing
// and the readers are the same for the engine, its tests and its fuzzers.
#pragma once

#include <boost/circular_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nuvari_usb/usb_device_manager.h"

inline constexpr uint32_t kMuxdHeaderSize = 16;
// The listen connection's receive ring, and the largest message it can frame.
inline constexpr uint32_t kMuxdReadBufferCapacity = 0x100000;
// The largest answer a Connect exchange reads.
inline constexpr uint32_t kMuxdConnectAnswerCapacity = 2048;

enum : uint32_t {
    MESSAGE_RESULT = 1,
    MESSAGE_PLIST = 8,
};

struct _USBMUXD_HEADER {
    uint32_t length = 0;  // of the whole message, this header included
    uint32_t version = 0;
    uint32_t message = 0;
    uint32_t tag = 0;
};
static_assert(sizeof(_USBMUXD_HEADER) == kMuxdHeaderSize);

enum : uint32_t {
    MUXD_DEVICE_UNKNOWN = 0,
    MUXD_DEVICE_ATTACHED = 1,
    MUXD_DEVICE_DETACHED = 2,
};

void NuvariCore_iTunes_CheckMsgLength(uint32_t& length, uint32_t& version, uint32_t& message, uint32_t& tag,
                                      const uint8_t* header);

// The body of the Listen message, byte for byte as the service expects it.
const std::string& MuxdListenBody();
// The body of a Connect to a device's TCP port; nothing when the identifier is
// not the decimal number of a device the service could have reported.
std::optional<std::string> MuxdConnectBody(std::string_view deviceId, uint16_t port);
// A whole message: the header (version 1, plist, tag 0) followed by the body.
std::vector<uint8_t> MuxdMessage(std::string_view body);

// True for a Result message; its "Number" (decimal, 0x hex or leading-zero
// octal) goes to number when present.
bool GetResultFromxml(const char* xml, uint32_t size, uint32_t& number);
// True for Attached or Detached (deviceStatus 1 or 2), with the device's fields.
bool GetDeviceListFromxml(const char* xml, uint32_t size, uint32_t& deviceStatus, _USB_INFO& info);

// A header that could start a message: a known message number, tag 0 and a
// length the receive ring can hold.
bool MuxdHeaderIsPlausible(const _USBMUXD_HEADER& header, size_t capacity);

using MuxdMessageHandler = std::function<void(const _USBMUXD_HEADER&, std::vector<uint8_t>&& body)>;

// Appends received bytes to the ring and hands every complete message to the
// handler, in order, skipping bytes that cannot begin a message. A partial
// message stays buffered for the next receive. Returns false when the bytes did
// not fit: the ring is emptied then, as its contents can no longer be framed.
bool MuxdTakeMessages(boost::circular_buffer<uint8_t>& ring, const uint8_t* data, size_t size,
                      const MuxdMessageHandler& handle);

// The result of a Connect exchange from its answer: 0 connected, -134 refused
// by the service, -1 for anything that is not a readable Result.
long MuxdConnectResult(const _USBMUXD_HEADER& header, const uint8_t* body, size_t bodySize);

// Reads one Connect answer through readSome (which gives the bytes read, or a
// negative count on error or end of stream), asking for no more than the
// answer still lacks, and gives MuxdConnectResult of it, or -1.
long MuxdReadConnectAnswer(const std::function<long(uint8_t* into, size_t most)>& readSome);
