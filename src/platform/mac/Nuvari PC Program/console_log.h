// The application's console log: lines for the system log, beside the traces.
#pragma once

void consoleLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
