// How a start went, for the program that started the application and waits
// to tell its user (the main job, scripts/run-app.sh): one line on the file
// descriptor that NUVARI_START_REPORT_FD names, which is closed after it.
// Without that variable nothing is written. The line may hold the
// auto-connect code, which is why it goes to that descriptor alone.
#pragma once

#include <string>

// Takes the descriptor out of the environment and keeps it from the programs
// the application starts; the first call of main, before any of them.
void takeStartReport();
// Writes line and closes the descriptor; only the first call writes.
void sendStartReport(const std::string& line);
// Why the engine did not start, in words for the user: for a port it could
// not open, which port.
std::string engineStartFailure(long result);
