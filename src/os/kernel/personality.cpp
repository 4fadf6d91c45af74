/*
 * Turns the bytes of a property list into a tree of kernel objects. The bytes are parsed into a
 * plist tree, the whole tree is checked for depth, and then toObject converts it together with
 * toDictionary and toArray, which call it back for their children. A converter returns a reference
 * that its caller owns; a container takes its own reference, and the first one is then dropped.
 */
#include "personality.h"

#include <plist/plist.h>

#include <cstdint>
#include <memory>

#include "os/plist_memory.h"

namespace {

// The root counts as depth 0, so a value at depth 32 is accepted and one at 33 is refused, even a
// plain string.
constexpr int kMaxDepth = 32;

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};

OSObject* toObject(plist_t node, int depth);

OSDictionary* toDictionary(plist_t node, int depth) {
    OSDictionary* dict = OSDictionary::withCapacity(plist_dict_get_size(node));
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
            ::free(key);
            break;
        }
        if (key) {
            if (OSObject* value = toObject(item, depth + 1)) {
                dict->setObject(key, value);
                value->release();
            }
        }
        ::free(key);
    }
    ::free(it);
    return dict;
}

OSArray* toArray(plist_t node, int depth) {
    const uint32_t count = plist_array_get_size(node);
    OSArray* array = OSArray::withCapacity(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Values without a matching kernel object are skipped and later ones move up: 1, a date, 2
        // becomes two objects, with 2 at index 1.
        if (OSObject* value = toObject(plist_array_get_item(node, i), depth + 1)) {
            array->setObject(value);
            value->release();
        }
    }
    return array;
}

OSObject* toObject(plist_t node, int depth) {
    if (!node || depth > kMaxDepth) return nullptr;
    switch (plist_get_node_type(node)) {
        case PLIST_DICT:
            return toDictionary(node, depth);
        case PLIST_ARRAY:
            return toArray(node, depth);
        case PLIST_STRING: {
            // Not plist_get_string_val: it ends the process on a string with a NUL inside.
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return OSString::withString(text ? std::string(text, length) : std::string());
        }
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            OSBoolean* b = OSBoolean::withBoolean(value != 0);
            // withBoolean adds no reference for the caller, so this retain balances the release
            // that follows once a container has stored the value.
            b->retain();
            return b;
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return OSNumber::withNumber(value, 64);
        }
        default:
            return nullptr;
    }
}

bool nestedTooDeep(plist_t node, int depth) {
    if (depth > kMaxDepth) return true;
    const plist_type type = plist_get_node_type(node);
    if (type == PLIST_ARRAY) {
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i)
            if (nestedTooDeep(plist_array_get_item(node, i), depth + 1)) return true;
    } else if (type == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool deep = false;
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            ::free(key);
            if (!item) break;
            if (nestedTooDeep(item, depth + 1)) {
                // Leaves the loop instead of returning, so that the iterator is freed below.
                deep = true;
                break;
            }
        }
        ::free(it);
        return deep;
    }
    return false;
}

}  // namespace

OSDictionary* OSDictionaryFromPropertyList(const std::string& bytes) {
    // Frees the plist tree on every return. The result does not depend on it, because keys and
    // strings are copied.
    std::unique_ptr<void, PlistFree> owner(os::plistFromMemory(bytes.data(), bytes.size()));
    plist_t root = owner.get();
    // Checked before converting, so a list nested too deep is refused as a whole; toObject alone
    // would drop the deep values and return a partial dictionary.
    if (!root || plist_get_node_type(root) != PLIST_DICT || nestedTooDeep(root, 0)) return nullptr;
    return toDictionary(root, 0);
}
