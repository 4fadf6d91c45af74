/*
 * Calls the allocation and text conversions of byte_buffers.h directly with edge values: negative,
 * zero and large sizes, missing input and text that just overfills its target. The allocation test
 * also reads the simulated machine's shared log, so it clears old lines first and resets the trace
 * parameters at the end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "byte_buffers.h"
#include "os/sim/sim_machine.h"
#include "trace/trace.h"

namespace {

TEST(BufferPoolTest, NegativeSizeGivesNullAndATrace) {
    os::sim::simMachine().systemLog().clearRecent();
    DlSetDebugParameter2(nullptr, nullptr, nullptr, DBG_AREA_ALL, 1, 0, 0);
    EXPECT_EQ(BufferPool::malloc(-1), nullptr);
    const auto lines = os::sim::simMachine().systemLog().recent();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(lines[0].rfind("[UNKNOWN:ERR][malloc:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("bad_alloc caught: "), std::string::npos);
    DlSetDebugParameter2(nullptr, nullptr, nullptr, 0, 0, 0, 0);
}

TEST(BufferPoolTest, ZeroAndPositiveSizesGiveArrays) {
    EXPECT_NE(BufferPool::malloc(0), nullptr);
    auto b = BufferPool::malloc(1 << 20);
    ASSERT_NE(b, nullptr);
    std::memset(b.get(), 0xAB, 1 << 20);
}

struct WideCase {
    const char* name;
    std::vector<uint16_t> units;
    int32_t count;
    std::string expected;
};

TEST(DeviceStringTest, WideCharToUString) {
    // A unit keeps only its low byte: 0xAC00 gives 0x00, and 0xD83D gives 0x3D. Expected texts
    // holding a zero need an explicit length, or std::string would end there.
    const WideCase cases[] = {
        {"stops at the first zero unit", {'P', 'C', 0, 'X'}, 4, "PC"},
        {"takes at most count units", {'a', 'b', 'c'}, 2, "ab"},
        {"latin-1 unit gives its byte", {0x00E9}, 1, "\xE9"},
        {"low byte zero is kept", {'a', 0xAC00, 'b'}, 3, std::string("a\0b", 3)},
        {"zero count", {'a'}, 0, ""},
        {"negative count", {'a'}, -5, ""},
        {"surrogates are not combined", {0xD83D, 0xDE00}, 2, std::string("\x3D\x00", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WideCharToUString(c.count, c.units.data()), c.expected);
    }
    EXPECT_EQ(WideCharToUString(3, nullptr), "");
}

TEST(DeviceStringTest, AdbStrTrim) {
    auto utf16 = [](const std::string& s) {
        std::vector<uint8_t> bytes(128, 0);
        for (size_t i = 0; i < s.size() && i < 64; ++i) bytes[2 * i] = static_cast<uint8_t>(s[i]);
        return bytes;
    };
    char dest[64];
    auto abc = utf16("abc");
    EXPECT_EQ(NuvariCore_Adb_StrTrim(abc.data(), 64, dest, sizeof dest), 3);
    EXPECT_STREQ(dest, "abc");

    const std::string name64(64, 'n');
    auto full = utf16(name64);
    // 64 characters meet a 64-byte target, so one gives way to the terminator and 63 remain.
    EXPECT_EQ(NuvariCore_Adb_StrTrim(full.data(), 64, dest, sizeof dest), 63);
    EXPECT_EQ(std::string(dest), name64.substr(0, 63));

    // The filler proves that the zero found below was written by the call.
    std::memset(dest, 'z', sizeof dest);
    EXPECT_EQ(NuvariCore_Adb_StrTrim(abc.data(), 0, dest, sizeof dest), 0);
    EXPECT_EQ(dest[0], '\0');
    EXPECT_EQ(NuvariCore_Adb_StrTrim(abc.data(), -1, dest, sizeof dest), 0);
}

TEST(DeviceStringTest, Str2WstrCopies) { EXPECT_EQ(STR2WSTR("error text"), "error text"); }

}  // namespace
