// The engine's lifecycle: start-up, clean-up, and the sleep and wake sequences
// around a system sleep, each running the modules' initialisations and
// clean-ups in a fixed order. All of them run on the thread that calls the
// exports; the application never runs two at once.
#pragma once

#include <cstdint>

// 0 on success or when the engine already runs; otherwise the failing step's
// negative result, after everything started was cleaned up again.
long NuvariCore_Startup();
// Stops the engine and releases what start-up acquired, also what survived a
// sleep that no wake followed. Does nothing but trace when nothing runs.
void NuvariCore_Cleanup();
// Resets the members that start over with every start-up and starts the
// notification thread; 0, or -1 when that thread cannot be started.
long NuvariCore_GlobalsInit();

// The sleep sequence: takes the engine down but keeps the notification thread
// and callback; returns the result of switching the virtual display off.
long NuvariCore_SystemSleep();
// The wake sequence: brings a slept engine up again; always 0. Without a sleep
// to wake from it changes nothing; a step that fails takes back what the wake
// started, so the engine stays asleep.
long NuvariCore_SystemWake();

// How many sessions may be connected at once. 0 is refused with -1; otherwise
// the Wi-Fi ports are opened or closed to match, and that result returned.
long NuvariCore_SetMaxClient(uint32_t count);
uint32_t NuvariCore_GetMaxClient();

// Starts the keep-alive thread (stopping a running one first); false when no
// thread could be made.
bool NuvariCore_SendCheckConnectionThread_Start();
// Stops and joins it; the thread object stays until the next start.
void NuvariCore_SendCheckConnectionThread_Cleanup();

// Blocks the calling thread for the given number of milliseconds on the
// machine's clock.
void NuvariCore_Sleep(int milliseconds);
