/*
 * Formats one line into a fixed buffer, cutting it at 2047 characters, and logs it prefixed.
 */
#include "console_log.h"

#include <cstdarg>
#include <cstdio>

#include "os/machine.h"

void consoleLog(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    os::machine().systemLog().notice(std::string("Nuvari PC Program: ") + line);
}
