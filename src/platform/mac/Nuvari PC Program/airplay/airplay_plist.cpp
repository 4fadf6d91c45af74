/*
 * Builds the reply dictionaries for the control connection and moves dictionaries into and out of
 * binary form. The helpers create loose nodes, and attaching a node to a parent hands over its
 * ownership, so the PlistPtr at the root frees the whole tree. Decoding lets nothing but a
 * dictionary through, so later key lookups start from the right kind of node. Memory that the
 * library allocates for bytes, keys and iterators is outside that ownership and is freed by hand.
 */
#include "airplay_plist.h"

#include <cstdlib>

#include "airplay_announcement.h"
#include "os/plist_memory.h"

namespace {

// The dictionary takes over the new node, so it must not be freed here. Setting a key that already
// exists replaces its value.
void set_uint(plist_t dict, const char* key, uint64_t value) {
    plist_dict_set_item(dict, key, plist_new_uint(value));
}

void set_string(plist_t dict, const char* key, const std::string& value) {
    plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

// The returned node has no owner yet: the caller must append it to a tree or free it, or it leaks.
plist_t audio_format(uint64_t type) {
    plist_t entry = plist_new_dict();
    set_uint(entry, "type", type);
    set_uint(entry, "audioInputFormats", 0x3FFFFFC);
    set_uint(entry, "audioOutputFormats", 0x3FFFFFC);
    return entry;
}

plist_t audio_latency(uint64_t type) {
    plist_t entry = plist_new_dict();
    set_uint(entry, "type", type);
    set_uint(entry, "outputLatencyMicros", 0);
    set_uint(entry, "inputLatencyMicros", 0);
    set_string(entry, "audioTypes", "default");
    return entry;
}

// The size stands in two pairs of keys that must change together: width with widthPixels, height
// with heightPixels. Like the audio entries, the node is loose until the caller attaches it.
plist_t display_entry() {
    plist_t display = plist_new_dict();
    set_uint(display, "width", 1920);
    set_uint(display, "widthPixels", 1920);
    set_uint(display, "widthPhysical", 0);
    set_uint(display, "height", 1080);
    set_uint(display, "heightPixels", 1080);
    set_uint(display, "heightPhysical", 0);
    plist_dict_set_item(display, "rotation", plist_new_bool(1));
    set_uint(display, "refreshRate", 60);
    set_uint(display, "features", 14);
    set_uint(display, "overscanned", 0);
    set_string(display, "uuid", "e5f7a68d-7b0f-4305-984b-974f677a150b");
    return display;
}

}  // namespace

PlistPtr decode_binary_plist_dictionary(const uint8_t* bytes, size_t length) {
    // Only the binary form: that is what the content type announced.
    PlistPtr owner(os::binaryPlistFromMemory(bytes, length));
    // This is a borrowed view. If the bytes parse but the root is, say, an array, returning
    // nullptr lets owner free it.
    plist_t root = owner.get();
    if (!root || plist_get_node_type(root) != PLIST_DICT) return nullptr;
    return owner;
}

// Tests for presence, not value: a key that holds a false boolean still counts. A null pointer or
// another node type gives false.
bool plist_dictionary_has_key(plist_t dictionary, const char* key) {
    return dictionary && plist_get_node_type(dictionary) == PLIST_DICT && plist_dict_get_item(dictionary, key);
}

// Walks the whole dictionary but stops adding text after max_keys. With a limit of 2 and the keys
// a, b, c, d the result is "{a, b, ...}"; an empty dictionary gives "{}".
std::string plist_dictionary_keys_text(plist_t dictionary, size_t max_keys) {
    std::string text = "{";
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dictionary, &it);
    size_t count = 0;
    for (;;) {
        char* key = nullptr;
        plist_t node = nullptr;
        plist_dict_next_item(dictionary, it, &key, &node);
        // The end of the dictionary shows as a null node. Freeing the key is harmless here even
        // when it is null.
        if (!node) {
            free(key);
            break;
        }
        if (count < max_keys) {
            if (count) text += ", ";
            // Keys come from the sender: cut long ones, keep the trace line bounded.
            std::string k = key ? key : "";
            // A key of 40 bytes comes out as 35: its first 32 and three dots.
            if (k.size() > 32) k = k.substr(0, 32) + "...";
            text += k;
        } else if (count == max_keys) {
            // The test for equality adds the mark once, at the first key past the limit; later
            // keys are just counted and freed.
            text += ", ...";
        }
        ++count;
        free(key);
    }
    free(it);
    return text + "}";
}

std::optional<std::vector<uint8_t>> convert_dict_to_binary_plist(plist_t dictionary) {
    char* bytes = nullptr;
    uint32_t length = 0;
    // The library allocates the output buffer, so both ways out of this function free it. The
    // vector holds its own copy.
    plist_to_bin(dictionary, &bytes, &length);
    if (!bytes || length == 0) {
        free(bytes);
        return std::nullopt;
    }
    std::vector<uint8_t> out(bytes, bytes + length);
    free(bytes);
    return out;
}

PlistPtr retrieve_get_info_response_content_data(const std::optional<std::string>& mac_address) {
    PlistPtr info(plist_new_dict());
    // A borrowed pointer for the setters; info keeps ownership until it is returned.
    plist_t dict = info.get();
    set_string(dict, "name", kAirPlayDisplayName);
    if (mac_address) {
        set_string(dict, "deviceid", *mac_address);
        set_string(dict, "macAddress", *mac_address);
    }
    set_uint(dict, "features", 0x1E5A7FFFF7ull);
    set_string(dict, "model", "AppleTV3,2");
    plist_t displays = plist_new_array();
    plist_array_append_item(displays, display_entry());
    plist_dict_set_item(dict, "displays", displays);
    // Formats and latencies carry the same two type numbers, 100 and 101, so a type added to one
    // list needs its entry in the other.
    plist_t formats = plist_new_array();
    plist_array_append_item(formats, audio_format(100));
    plist_array_append_item(formats, audio_format(101));
    plist_dict_set_item(dict, "audioFormats", formats);
    plist_t latencies = plist_new_array();
    plist_array_append_item(latencies, audio_latency(100));
    plist_array_append_item(latencies, audio_latency(101));
    plist_dict_set_item(dict, "audioLatencies", latencies);
    set_string(dict, "pi", kAirPlayPairingIdentifier);
    set_string(dict, "pk", kAirPlayAnnouncedPublicKey);
    set_uint(dict, "vv", 2);
    set_uint(dict, "statusFlags", 68);
    set_uint(dict, "keepAliveLowPower", 1);
    set_string(dict, "sourceVersion", "230.33");
    set_uint(dict, "keepAliveSendStatsAsBody", 1);
    return info;
}

// The stream goes into the array and the array into the root, which then owns both. A port of -1
// is sign-extended to 0xFFFFFFFFFFFFFFFF before it is stored.
PlistPtr retrieve_setup_response_content_data(int data_port) {
    PlistPtr setup(plist_new_dict());
    plist_t stream = plist_new_dict();
    set_uint(stream, "type", 110);
    // A port of -1 (none free) goes out as the signed value it is.
    plist_dict_set_item(stream, "dataPort", plist_new_uint(static_cast<uint64_t>(static_cast<int64_t>(data_port))));
    plist_t streams = plist_new_array();
    plist_array_append_item(streams, stream);
    plist_dict_set_item(setup.get(), "streams", streams);
    return setup;
}
