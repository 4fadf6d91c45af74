/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, with malformed input turned into
 * U+FFFD.
 */
#include <gtest/gtest.h>

#include "os/text_encoding.h"

namespace {

TEST(TextEncodingTest, Utf16RoundTripAndMalformedInput) {
    const std::string name = "Demo Tablet — 태블릿 😀";
    const std::u16string units = os::utf16FromUtf8(name);
    EXPECT_EQ(os::utf8FromUtf16(units.data(), units.size()), name);
    // The literal is split because "a" is a hex digit and would join the \xff escape.
    EXPECT_EQ(os::utf16FromUtf8("\xff" "a"), std::u16string(u"\uFFFDa"));
    const char16_t lone[] = {u'a', 0xD800, u'b'};
    EXPECT_EQ(os::utf8FromUtf16(lone, 3), "a\xEF\xBF\xBD" "b");
    EXPECT_FALSE(os::isValidUtf8("\xC0\x80"));  // an overlong NUL
    EXPECT_TRUE(os::isValidUtf8(name));
}

}  // namespace
