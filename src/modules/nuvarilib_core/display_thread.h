// The display thread of one display-list entry. It sleeps until a started
// session is bound to its display, then captures the display as a BGRA
// picture, converts it to YUV 4:2:0, codes it as MPEG-4 part 2 and sends it to
// the sessions that show it, paced by the frame-rate cap and the devices'
// queue counts. Its reset (re)creates the capture and encoder state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

struct _DISP_INFO;

// The thread function; generation is the entry's thread number it was started
// with (a thread whose number is no longer current ends).
void NuvariCore_Display_Thread(std::shared_ptr<_DISP_INFO> entry, uint32_t generation);

// Some session of the client list has this entry and is started.
bool NuvariCore_Display_IsExistConnectedClient(const std::shared_ptr<_DISP_INFO>& entry);

// Buffers, then the encoder; 0 or negative.
long NuvariCore_Display_Allocate_Resources(_DISP_INFO& entry);
// Frees the capture buffers and the encoder state; 0.
long NuvariCore_Display_Release_Resources(_DISP_INFO& entry);
// Re-creates capture and encoder state and chooses the capture mode; 0 or negative.
// encoderReady, when given, is called once the new encoder is set up, before the
// capture starts.
long NuvariCore_Display_Thread_Reset(const std::shared_ptr<_DISP_INFO>& entry, uint32_t generation,
                                     const std::function<void()>& encoderReady = nullptr);
// One capture into FrameBuffer: 0, -126 (nothing to process) or negative.
long NuvariCore_Display_Thread_Capture(_DISP_INFO& entry, uint32_t generation);
// Still-image capture into dst.
long NuvariCore_Display_Capture(_DISP_INFO& entry, uint8_t* dst, int size);
// Removes the row padding of the capture into new_screen_buff.
void NuvariCore_Display_Capture_CropImage(_DISP_INFO& entry);
// Stops the stream and releases the resources when the thread ends.
void NuvariCore_Display_Thread_Cleanup(_DISP_INFO& entry);

// Applies a device's requested screen mode to the entry's encoder.
void NuvariCore_Display_ResetImgQuality(const std::shared_ptr<_DISP_INFO>& entry, uint8_t mode);

// With a display stream a frame begins with the stream's next picture, not at
// some moment of the screen's refresh: the thread waits for the frame handler
// until this deadline, after which it takes the screen as still. That is a
// frame period, but not less than two refreshes of a 60 Hz screen; and while
// the stream moves (its last picture came less than 100 ms ago), 100 ms after
// that picture: a picture that comes late on a busy machine is not mistaken
// for a still screen and the previous one sent again.
inline constexpr auto kStreamWaitAtLeast = std::chrono::microseconds(33400);
inline constexpr auto kStreamStillAfter = std::chrono::milliseconds(100);
std::chrono::steady_clock::time_point NuvariCore_Display_StreamWaitDeadline(
    std::chrono::steady_clock::time_point now, std::optional<std::chrono::steady_clock::time_point> lastPicture,
    int32_t maxFrameRate);

// Whether the thread of that generation is still to run.
bool NuvariCore_Display_ThreadKeepsRunning(_DISP_INFO& entry, uint32_t generation);
// Sleeps on the machine clock; returns early (false) once the thread is to stop.
bool NuvariCore_Display_ThreadSleep(_DISP_INFO& entry, uint32_t generation, int milliseconds);
bool NuvariCore_Display_ThreadSleepUntil(_DISP_INFO& entry, uint32_t generation,
                                         std::chrono::steady_clock::time_point deadline);

// Waits, at most timeout, until every display thread has ended, also those a
// stop left to end by themselves; true when none runs any more.
bool NuvariCore_Display_WaitDisplayThreadsEnded(std::chrono::milliseconds timeout);
