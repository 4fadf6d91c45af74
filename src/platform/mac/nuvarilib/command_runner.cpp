/*
 * Runs a program and sorts its result into output or error text, passing on only text that is
 * valid UTF-8. The check decodes each sequence to its code point, so it can also refuse
 * well-shaped bytes with a forbidden value.
 */
#include "command_runner.h"

#include "os/machine.h"
#include "trace/trace.h"

bool NuvariCore_IsValidUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t value;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            value = c & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut short at the end never
        // reads past it.
        if (n - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC grows from 0x2 over 0x82 to 0x20AC.
            value = (value << 6) | (p[i + k] & 0x3F);
        }
        // Smallest value that needs each length, indexed by length. C0 80 decodes to 0, below
        // 0x80, and is refused as overlong.
        static const uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool execute_command(const std::string& program, const std::vector<std::string>& arguments,
                     std::optional<std::string>& output, std::optional<std::string>& error) {
    output.reset();
    error.reset();
    const os::ProcessResult result = os::machine().processes().run(program, arguments);
    if (!result.started) {
        NV_TRACE(DBG_AREA_GENERAL, DBG_LEVEL_ERR, 1, "exception: %s", result.error.c_str());
        return false;
    }
    if (result.succeeded()) {
        // Output that is not UTF-8 still counts as success; the caller gets true and an empty
        // optional.
        if (NuvariCore_IsValidUtf8(result.out)) output = result.out;
        return true;
    }
    std::string text = result.err;
    // The time-out note follows whatever the program had already written to its standard error.
    if (result.timedOut) text += (text.empty() ? "" : "\n") + program + ": no answer within the time limit";
    if (NuvariCore_IsValidUtf8(text)) error = std::move(text);
    return false;
}
