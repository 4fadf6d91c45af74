// Property lists of the control connection, made and read in memory: the
// /info and stream SETUP dictionaries, and request bodies in binary form.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The dictionary a binary property list holds; null when the bytes are not a
// binary property list or hold something else.
PlistPtr decode_binary_plist_dictionary(const uint8_t* bytes, size_t length);
bool plist_dictionary_has_key(plist_t dictionary, const char* key);
// The dictionary's keys, at most max_keys of them, for traces.
std::string plist_dictionary_keys_text(plist_t dictionary, size_t max_keys = 16);

std::optional<std::vector<uint8_t>> convert_dict_to_binary_plist(plist_t dictionary);

// The receiver description; without a MAC address the two keys that carry it are left out.
PlistPtr retrieve_get_info_response_content_data(const std::optional<std::string>& mac_address);
// {"streams": [{"type": 110, "dataPort": data_port}]}
PlistPtr retrieve_setup_response_content_data(int data_port);
