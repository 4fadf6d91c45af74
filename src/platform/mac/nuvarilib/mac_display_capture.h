// How a display's pictures are taken on the Mac: still images (of one display,
// or of the whole desktop with the virtual display pasted in) and display
// streams, whose frame handler keeps a picture up to date from the rectangles
// that changed. Every copy keeps each buffer's own row length, so a capture
// with padded rows is never skewed.
#pragma once

#include <cstdint>
#include <memory>

#include "os/display_stream.h"

struct _DISP_INFO;

// The capture length of the entry: the graphics system's length of a picture of
// Width x Height pixels; its row length into stride. 0 when it cannot be had.
int NuvariCore_Display_Mac_GetScreenDataSize(const _DISP_INFO& entry, int32_t* stride);

// A still image of the entry into dst (size bytes, rows of the entry's
// CaptureStride): 0, -126 when dst already holds that picture, -121 when the
// picture's size no longer matches the buffers, -1 when no image could be had.
long NuvariCore_Display_Mac_GetScreenData(_DISP_INFO& entry, uint8_t* dst, int size);

// Creates and starts the entry's display stream; 0, or -1 when the stream or
// its picture buffer cannot be had (then no stream runs).
long NuvariCore_Display_Mac_StartStream(const std::shared_ptr<_DISP_INFO>& entry);
// Stops the stream, waits (about two seconds at most) for its stopped report,
// frees StreamBuff and releases the stream and its queue; 0.
long NuvariCore_Display_Mac_StopStream(_DISP_INFO& entry);
// Takes the stream's current picture into screenBuff, once the frame handler
// has copied the whole of it; 0, -126 when it did not change, -1 when the
// handler never finished it (or there is no stream). The first ten pictures
// after a start are whole still images.
long NuvariCore_Display_Mac_GetStreamData(_DISP_INFO& entry);
// Whether the next take is one of those still images (never for the virtual
// display from macOS 10.13 on, whose stream is taken from the start).
bool NuvariCore_Display_Mac_NextTakeIsStillImage(const _DISP_INFO& entry);

// The frame handler copies each picture between an open and a close: a take
// waits while a picture is open, so it never takes one that is half copied.
void NuvariCore_Display_Mac_OpenStreamPicture(_DISP_INFO& entry);
void NuvariCore_Display_Mac_CloseStreamPicture(_DISP_INFO& entry);
// Copies the rows of one changed rectangle from a locked surface into
// StreamBuff, each at its own buffer's row length; rows outside either buffer
// are skipped (traced once per rectangle).
void NuvariCore_Display_Mac_CopyStreamRect(_DISP_INFO& entry, const os::PixelRect& rect,
                                           const os::FrameSurface& surface);

// The stream's frame handler, run on the stream's queue; entry is the queue's
// context value.
void DisplayStreamFrameAvailableHandler(const std::weak_ptr<_DISP_INFO>& entry, os::StreamFrameStatus status,
                                        uint64_t displayTime, os::FrameSurface* surface,
                                        const os::StreamUpdate* update);
