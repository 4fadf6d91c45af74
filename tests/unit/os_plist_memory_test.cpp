// Property lists from outside: a binary list whose key or string holds a NUL
// would end the process inside libplist, so it must be refused before parsing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os/plist_memory.h"
#include "os/property_list.h"

namespace {

// Builds a one-entry dictionary and returns its binary form. Setting the item hands the string
// node to the dictionary, so freeing the dictionary frees both; the byte buffer is a separate
// allocation and is freed once copied. Both arguments are C strings, so a NUL cannot get in here
// and the tests patch it into the finished bytes.
std::vector<uint8_t> binaryDictionary(const char* key, const char* value) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, key, plist_new_string(value));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    std::vector<uint8_t> out(bytes, bytes + length);
    free(bytes);
    plist_free(dict);
    return out;
}

// Replaces the first occurrence of what (same length) in the bytes.
void patch(std::vector<uint8_t>& bytes, const std::string& what, const std::string& with) {
    // Equal lengths keep the list's offsets valid, so the text is the one thing that changes. A
    // failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(what.size(), with.size());
    const std::vector<uint8_t> needle(what.begin(), what.end());
    auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    ASSERT_NE(at, bytes.end()) << what;
    std::copy(with.begin(), with.end(), at);
}

TEST(PlistMemoryTest, ABinaryListWithANulInAKeyOrStringIsRefusedNotParsed) {
    const auto good = binaryDictionary("name", "value");
    EXPECT_TRUE(os::binaryPlistStringsAreSafe(good.data(), good.size()));
    plist_t root = os::plistFromMemory(good.data(), good.size());
    ASSERT_NE(root, nullptr);
    plist_free(root);

    auto badKey = good;
    // The explicit length 4 is needed: a string built from the bare literal would end at the NUL,
    // after "na".
    patch(badKey, "name", std::string("na\0e", 4));
    EXPECT_FALSE(os::binaryPlistStringsAreSafe(badKey.data(), badKey.size()));
    EXPECT_EQ(os::plistFromMemory(badKey.data(), badKey.size()), nullptr);
    EXPECT_EQ(os::binaryPlistFromMemory(badKey.data(), badKey.size()), nullptr);

    auto badValue = good;
    patch(badValue, "value", std::string("va\0ue", 5));
    EXPECT_FALSE(os::binaryPlistStringsAreSafe(badValue.data(), badValue.size()));
    // The settings reader, which walks every key, answers "not a property list".
    EXPECT_FALSE(os::parsePropertyList(std::string(badKey.begin(), badKey.end())));
}

TEST(PlistMemoryTest, UTF16StringsAreCheckedByTheirUnits) {
    // "é" forces the UTF-16 form; a unit 0x00E9 has a zero byte and is fine.
    auto bytes = binaryDictionary("k\xC3\xA9y", "x");
    EXPECT_TRUE(os::binaryPlistStringsAreSafe(bytes.data(), bytes.size()));
    // In big-endian units "k" is 00 6B and "é" is 00 E9. The patch turns the first into 00 00, a
    // real NUL, and leaves the second as it was.
    patch(bytes, std::string("\0k\0\xE9", 4), std::string("\0\0\0\xE9", 4));
    EXPECT_FALSE(os::binaryPlistStringsAreSafe(bytes.data(), bytes.size()));
}

TEST(PlistMemoryTest, BrokenTablesAreRefusedAndOtherFormsPassThrough) {
    const auto good = binaryDictionary("name", "value");
    // A binary list ends in a 32-byte trailer, and the cases count their positions from its start;
    // trailer - 1 is the last byte of the offset table.
    const size_t trailer = good.size() - 32;
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    } cases[] = {
        {"offset size 0", trailer + 6, 0},
        {"offset size 9", trailer + 6, 9},
        {"object count beyond the table", trailer + 15, 0xFF},
        {"table after the trailer", trailer + 31, 0xFF},
        {"an offset into the trailer", trailer - 1, static_cast<uint8_t>(trailer)},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so a refusal is due to the single byte changed.
        auto bytes = good;
        bytes[c.at] = c.value;
        EXPECT_FALSE(os::binaryPlistStringsAreSafe(bytes.data(), bytes.size())) << c.what;
        EXPECT_EQ(os::plistFromMemory(bytes.data(), bytes.size()), nullptr) << c.what;
    }
    // Twenty bytes still begin like a binary list but cannot hold the 32-byte trailer.
    const std::vector<uint8_t> cut(good.begin(), good.begin() + 20);
    EXPECT_FALSE(os::binaryPlistStringsAreSafe(cut.data(), cut.size()));

    const std::string xml =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string></dict></plist>";
    // The string check judges the binary form alone; XML passes it and is left to the parser.
    EXPECT_TRUE(os::binaryPlistStringsAreSafe(xml.data(), xml.size()));
    plist_t root = os::plistFromMemory(xml.data(), xml.size());
    ASSERT_NE(root, nullptr);
    plist_free(root);
    EXPECT_EQ(os::binaryPlistFromMemory(xml.data(), xml.size()), nullptr) << "binary form only";
    EXPECT_EQ(os::plistFromMemory(nullptr, 0), nullptr);
}

}  // namespace
