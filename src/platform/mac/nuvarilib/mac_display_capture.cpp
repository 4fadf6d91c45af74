/*
 * Takes screen pictures in two ways: still images read on demand, and a display stream whose
 * handler copies changed rectangles into StreamBuff as frames arrive. GetStreamData moves
 * StreamBuff into screenBuff and tells whether anything changed, using still images for the first
 * takes after a start. StreamLock guards the stream buffer, its row flags and the open-picture
 * flag shared by handler and taker. StartStream must have made StreamBuff before a take can
 * succeed, and StopStream removes it.
 */
#include "mac_display_capture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "display_list.h"
#include "global.h"
#include "mac_system_info.h"
#include "os/machine.h"
#include "status.h"
#include "trace/trace.h"

namespace {

// Together with the interval this bounds the wait for a stop report at about two seconds.
constexpr int kStopChecks = 201;
constexpr auto kStopCheckInterval = std::chrono::milliseconds(10);
// A picture is copied in a few milliseconds; a handler that has not finished
// one by then is stuck, and the take gives up rather than send half of it.
constexpr auto kOpenPictureWaitLimit = std::chrono::milliseconds(500);
constexpr int32_t kBytesPerPixel = 4;  // the streams and images are BGRA

// Gives null instead of throwing when memory runs out, so callers have to test the result.
std::unique_ptr<uint8_t[]> zeroedBytes(size_t size) {
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
    if (bytes) std::memset(bytes.get(), 0, size);
    return bytes;
}

// Whether dst (rows of dstStride) already holds the picture (rows of srcStride).
bool samePicture(const uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, size_t rowBytes,
                 int32_t rows) {
    // Equal row lengths allow one comparison over everything, padding between rows included. The
    // last row counts without padding: 3 rows of 12 bytes at a stride of 16 make 44 bytes. This
    // needs at least one row, which GetScreenData checks beforehand.
    if (dstStride == srcStride) return std::memcmp(dst, src, dstStride * (rows - 1) + rowBytes) == 0;
    for (int32_t r = 0; r < rows; ++r)
        if (std::memcmp(dst + r * dstStride, src + r * srcStride, rowBytes) != 0) return false;
    return true;
}

void copyPicture(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, size_t rowBytes, int32_t rows) {
    if (dstStride == srcStride) {
        std::memcpy(dst, src, dstStride * (rows - 1) + rowBytes);
        return;
    }
    // With different row lengths only the visible bytes are copied; padding in dst stays as it
    // was.
    for (int32_t r = 0; r < rows; ++r) std::memcpy(dst + r * dstStride, src + r * srcStride, rowBytes);
}

// The smallest origin over the current screens' bounds, and 0.
void desktopOrigin(os::Displays& displays, int64_t& minX, int64_t& minY) {
    // Starting from 0 means screens lying only to the right or below leave the origin at 0. A
    // screen at x = -1920 moves it to -1920.
    minX = minY = 0;
    for (const auto& screen : displays.screens()) {
        if (const auto b = displays.bounds(screen.displayId)) {
            minX = std::min<int64_t>(minX, static_cast<int64_t>(b->x));
            minY = std::min<int64_t>(minY, static_cast<int64_t>(b->y));
        }
    }
}

// Pastes the virtual display's image into the desktop picture at its place;
// 0, -1 for an image that does not hold its bounds, -121 when the place is no
// longer inside the picture.
long pasteVirtualDisplay(os::Displays& displays, const os::DisplayImage& desktop, std::vector<uint8_t>& pixels,
                         const os::DisplayImage& image, const os::DisplayRect& bounds) {
    const int64_t bx = static_cast<int64_t>(bounds.x), by = static_cast<int64_t>(bounds.y);
    const int64_t bw = static_cast<int64_t>(bounds.width), bh = static_cast<int64_t>(bounds.height);
    const int64_t rowBytes = bw * kBytesPerPixel;
    // The image may be larger than the bounds but not smaller, since bh rows of rowBytes are read
    // from it.
    if (bw < 0 || bh < 0 || image.width < bw || image.height < bh || image.bytesPerRow < rowBytes ||
        static_cast<int64_t>(image.data.size()) < int64_t{image.bytesPerRow} * bh) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "extendBufLength: %zu, invalid length", image.data.size());
        return NUVARI_ERR_GENERAL;
    }
    int64_t minX, minY;
    desktopOrigin(displays, minX, minY);
    // Screen coordinates become picture coordinates by subtracting the origin: with a smallest x
    // of -1920, a display at x = 0 starts at column 1920.
    const int64_t column = bx - minX;
    for (int64_t r = 0; r < bh; ++r) {
        const int64_t row = by - minY + r;
        // The screens are read again after the desktop image was taken, so the arrangement may
        // have changed and the place may lie outside the picture. Rows pasted before this is
        // noticed stay in pixels, which the caller then throws away.
        if (row < 0 || row >= desktop.height || column < 0 || (column + bw) * kBytesPerPixel > desktop.bytesPerRow) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1,
                     "windows point changed screenDataSize - %zu, CaptureDataSize - %lld", pixels.size(),
                     static_cast<long long>(row * desktop.bytesPerRow + (column + bw) * kBytesPerPixel));
            return NUVARI_ERR_STATE_WAIT;
        }
        std::memcpy(pixels.data() + row * desktop.bytesPerRow + column * kBytesPerPixel,
                    image.data.data() + r * image.bytesPerRow, static_cast<size_t>(rowBytes));
    }
    return NUVARI_OK;
}

}  // namespace

// Gives the bytes needed for the entry's picture, or 0 when the size is unknown, not positive or
// too large for an int. stride is written only on success, so on 0 it keeps the caller's value.
int NuvariCore_Display_Mac_GetScreenDataSize(const _DISP_INFO& entry, int32_t* stride) {
    // The image's layout is enough: its pixels are not taken.
    const auto size = os::machine().displays().windowListImageSize(
        {static_cast<double>(entry.PositionX), static_cast<double>(entry.PositionY), static_cast<double>(entry.Width),
         static_cast<double>(entry.Height)});
    if (!size || size->bytesPerRow <= 0 || size->height <= 0) return 0;
    const int64_t length = int64_t{size->bytesPerRow} * size->height;
    if (length > INT32_MAX) return 0;
    if (stride) *stride = size->bytesPerRow;
    return static_cast<int>(length);
}

// Copies a still image into dst only when it differs from what dst already holds. The caller
// therefore has to keep the previous picture in dst for the unchanged result to mean anything.
long NuvariCore_Display_Mac_GetScreenData(_DISP_INFO& entry, uint8_t* dst, int size) {
    auto& displays = os::machine().displays();
    std::shared_ptr<const os::DisplayImage> image, virtualImage;
    os::DisplayRect virtualBounds;
    if (entry.MonitorIndex == kWholeDesktopMonitorIndex) {
        image = displays.windowListImage({static_cast<double>(entry.PositionX), static_cast<double>(entry.PositionY),
                                          static_cast<double>(entry.Width), static_cast<double>(entry.Height)});
        // An id of 0 means there is no virtual display. If its bounds or image cannot be had, the
        // desktop picture is delivered without it.
        if (const uint32_t virt = Global.Display.VirtualDisplayID; virt != 0 && image) {
            if (const auto bounds = displays.bounds(virt)) {
                virtualBounds = *bounds;
                virtualImage = displays.windowListImage(virtualBounds);
            }
        }
    } else {
        image = displays.displayImage(entry.DisplayID);
    }
    if (!image) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "CGWindowListCreateImage, ret: %p", nullptr);
        return NUVARI_ERR_GENERAL;
    }
    if (image->data.empty()) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "CGDataProviderCopyData, ret: %p", nullptr);
        return NUVARI_ERR_GENERAL;
    }
    const size_t rowBytes = static_cast<size_t>(entry.Width) * kBytesPerPixel;
    // A stride that is not positive becomes 0 instead of a huge unsigned number, and then fails
    // the test against rowBytes.
    const size_t stride = entry.CaptureStride > 0 ? static_cast<size_t>(entry.CaptureStride) : 0;
    // The picture must still have the entry's size, and both buffers must hold
    // their rows at their own row lengths.
    const bool fits = image->width == entry.Width && image->height == entry.Height && entry.Height > 0 &&
                      static_cast<size_t>(image->bytesPerRow) >= rowBytes &&
                      image->data.size() >= static_cast<size_t>(image->bytesPerRow) * (entry.Height - 1) + rowBytes &&
                      dst && size > 0 && stride >= rowBytes &&
                      static_cast<size_t>(size) >= stride * (entry.Height - 1) + rowBytes;
    if (!fits) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "screenDataSize - %d, CaptureDataSize - %zu", size,
                 image->data.size());
        return NUVARI_ERR_STATE_WAIT;
    }
    const uint8_t* pixels = image->data.data();
    std::vector<uint8_t> pasted;
    if (virtualImage) {
        // The image is shared and const, so the paste works on a copy.
        pasted = image->data;
        if (const long r = pasteVirtualDisplay(displays, *image, pasted, *virtualImage, virtualBounds); r < 0) return r;
        pixels = pasted.data();
    }
    const size_t imageStride = static_cast<size_t>(image->bytesPerRow);
    // Compared after the paste, so a change on the virtual display alone also counts as a new
    // picture.
    if (samePicture(dst, stride, pixels, imageStride, rowBytes, entry.Height)) return NUVARI_ERR_PICTURE_UNCHANGED;
    copyPicture(dst, stride, pixels, imageStride, rowBytes, entry.Height);
    return NUVARI_OK;
}

// Creates the stream, makes its buffer and only then starts it, because frames can arrive as soon
// as it runs. A failure before the start leaves entry without a stream; a failed start is undone
// through StopStream.
long NuvariCore_Display_Mac_StartStream(const std::shared_ptr<_DISP_INFO>& entry) {
    _DISP_INFO& e = *entry;
    auto queue = std::make_shared<os::SerialQueue>("display stream " + std::to_string(e.MonitorIndex));
    // The entry owns the stream and the stream owns this handler, so a strong reference here would
    // keep the entry alive for good.
    std::weak_ptr<_DISP_INFO> context = entry;
    auto stream = os::machine().displays().createDisplayStream(
        e.DisplayID, e.Width, e.Height, false, queue,
        [context](os::StreamFrameStatus status, uint64_t time, os::FrameSurface* surface,
                  const os::StreamUpdate* update) {
            DisplayStreamFrameAvailableHandler(context, status, time, surface, update);
        });
    if (!stream) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "CGDisplayStreamCreateWithDispatchQueue fail. displayid: 0x%x",
                 e.DisplayID);
        return NUVARI_ERR_GENERAL;
    }
    // Cleared before the start, because StopStream polls this flag until the handler reports the
    // stop.
    e.StreamStopped = 0;
    e.DisplayStreamFirstFrameCnt = 0;
    {
        std::lock_guard<std::mutex> g(e.StreamLock);
        if (!e.StreamBuff) {
            // The capture length is computed the same way: the one the buffers
            // were just made with serves, without taking another picture.
            int32_t stride = e.CaptureStride;
            // StreamStride then equals CaptureStride, which GetStreamData needs for copying row by
            // row.
            const int size = e.buff_length > 0 && stride > 0 ? e.buff_length
                                                             : NuvariCore_Display_Mac_GetScreenDataSize(e, &stride);
            if (size > 0) e.StreamBuff = zeroedBytes(static_cast<size_t>(size));
            if (!e.StreamBuff) {
                // Without its picture buffer the stream is not started.
                NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "StreamBuff malloc fail. MonitorIndex %d, length: %d",
                         e.MonitorIndex, size);
                return NUVARI_ERR_GENERAL;
            }
            e.DisplayStreamBuffSize = size;
            e.StreamStride = stride;
        }
        // One flag per picture row, set by CopyStreamRect and cleared by each take.
        e.StreamDirtyRows.assign(e.Height, 0);
        e.StreamChanged = 0;
        e.StreamPictureAt.reset();
    }
    // Stored before the start, so that StopStream finds the stream if starting fails.
    e.StreamQueue = std::move(queue);
    e.DisplayStream = std::move(stream);
    if (const int32_t r = e.DisplayStream->start(); r != 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "CGDisplayStreamStart fail, ret: %d. MonitorIndex %d", r,
                 e.MonitorIndex);
        NuvariCore_Display_Mac_StopStream(e);
        return NUVARI_ERR_GENERAL;
    }
    return NUVARI_OK;
}

// Can be called without a running stream; then only the buffer and its bookkeeping are cleared.
// The handler must be able to run during the wait, so the caller must not hold StreamLock or block
// the stream's queue.
long NuvariCore_Display_Mac_StopStream(_DISP_INFO& e) {
    if (e.DisplayStream) {
        e.DisplayStream->stop();
        // Ends early once the handler has set StreamStopped, and goes on with the cleanup after
        // the last check in either case.
        for (int attempt = 1; attempt <= kStopChecks && !e.StreamStopped; ++attempt) {
            NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "retrycnt: %d", attempt);
            os::machine().clock().sleepFor(kStopCheckInterval);
        }
    }
    {
        // The handler copies nothing once StreamBuff is gone, even when the stop was never reported.
        std::lock_guard<std::mutex> g(e.StreamLock);
        e.StreamBuff.reset();
        e.DisplayStreamBuffSize = 0;
        e.StreamStride = 0;
        e.StreamDirtyRows.clear();
        e.StreamChanged = 0;
    }
    // Released last, after the handler had its chance to report the stop and the buffer was taken
    // from it.
    e.DisplayStream.reset();
    e.StreamQueue.reset();
    return NUVARI_OK;
}

// Marks a frame as being copied. CopyStreamRect frees StreamLock between rows, so without this
// flag a take could slip in and send half a frame. Each call needs a matching CloseStreamPicture,
// or GetStreamData gives up after its wait limit.
void NuvariCore_Display_Mac_OpenStreamPicture(_DISP_INFO& e) {
    std::lock_guard<std::mutex> g(e.StreamLock);
    e.StreamPictureOpen = true;
}

void NuvariCore_Display_Mac_CloseStreamPicture(_DISP_INFO& e) {
    {
        std::lock_guard<std::mutex> g(e.StreamLock);
        e.StreamPictureOpen = false;
        // StreamChanged stays set until a take, so the time also moves on when a frame brings
        // nothing new but older rows still wait.
        if (e.StreamChanged) e.StreamPictureAt = os::machine().clock().now();
    }
    // Notified after the lock is freed, so a woken GetStreamData does not run straight into it.
    e.StreamFrameArrived.notify_all();
}

// Copies one changed rectangle from the frame into StreamBuff, row by row, and marks the rows it
// wrote. The surface must be locked by the caller. Rectangles reaching outside either picture are
// cut at the bottom, or dropped when they do not fit in width or start above the top.
void NuvariCore_Display_Mac_CopyStreamRect(_DISP_INFO& e, const os::PixelRect& rect, const os::FrameSurface& surface) {
    const uint8_t* base = surface.baseAddress();
    if (!base || rect.height <= 0) return;
    const int64_t surfaceWidth = surface.width(), surfaceHeight = surface.height();
    const int64_t surfaceStride = surface.bytesPerRow();
    const int64_t surfaceSize = static_cast<int64_t>(surface.allocationSize());
    const int64_t x = rect.x, w = rect.width;
    const int64_t length = w * kBytesPerPixel;
    // Rows below both pictures cannot be copied; they are not walked either.
    const int64_t lastRow = std::min<int64_t>(surfaceHeight, e.Height);
    // For y = 1070 and height 20 on pictures of 1080 rows, 10 rows are copied and skipped is set.
    // A negative y gives no rows at all.
    const int64_t rows = rect.y < 0 ? 0 : std::max<int64_t>(0, std::min<int64_t>(rect.height, lastRow - rect.y));
    bool skipped = rows < rect.height;
    for (int64_t j = 0; j < rows; ++j) {
        const int64_t y = rect.y + j;
        const int64_t start = y * surfaceStride + x * kBytesPerPixel;
        // Taken anew for each row, so StopStream need not wait for a large rectangle. The buffer
        // may vanish between two rows, hence the test each time.
        std::lock_guard<std::mutex> g(e.StreamLock);
        if (!e.StreamBuff) return;
        // The surface and StreamBuff may have different row lengths, so source and target offsets
        // are worked out separately.
        const int64_t to = y * e.StreamStride + x * kBytesPerPixel;
        // The width is held against both pictures, because a row running over its end would spill
        // into the next row while still inside the buffer.
        if (x < 0 || w <= 0 || x + w > std::min<int64_t>(surfaceWidth, e.Width) || start + length > surfaceSize ||
            to + length > e.DisplayStreamBuffSize) {
            skipped = true;
            break;
        }
        std::memcpy(e.StreamBuff.get() + to, base + start, static_cast<size_t>(length));
        // The flag lets the next take look at this row alone instead of the whole picture.
        if (static_cast<size_t>(y) < e.StreamDirtyRows.size()) e.StreamDirtyRows[static_cast<size_t>(y)] = 1;
        e.StreamChanged = 1;
    }
    if (skipped)
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1,
                 "DisplayStreamBuffSize: %d, start_xpos+copysize: %lld, start_xpos: %lld, copysize: %lld "
                 "frameSurfaceSize: %lld",
                 e.DisplayStreamBuffSize, static_cast<long long>((rect.y * surfaceStride) + (x + w) * kBytesPerPixel),
                 static_cast<long long>(rect.y * surfaceStride + x * kBytesPerPixel), static_cast<long long>(length),
                 static_cast<long long>(surfaceSize));
}

// StartStream sets the count to 0 and the test includes the limit, so one take more than
// kStillFramesAfterStart uses a still image. A virtual display on High Sierra or later takes from
// the stream from the beginning.
bool NuvariCore_Display_Mac_NextTakeIsStillImage(const _DISP_INFO& e) {
    const bool streamOnly = e.IsVirtual == 1 && NuvariCore_isHighSierraOrGreater();
    return e.DisplayStreamFirstFrameCnt <= kStillFramesAfterStart && !streamOnly;
}

// Brings screenBuff up to date and returns NUVARI_OK only when there is a picture to send.
// StreamLock is held to the end, so the handler cannot write a row between its copy and the
// clearing of its flag.
long NuvariCore_Display_Mac_GetStreamData(_DISP_INFO& e) {
    if (!e.screenBuff) return NUVARI_ERR_GENERAL;
    std::unique_lock<std::mutex> lock(e.StreamLock);
    // Also before a still image: rows the handler copies after it would be older than it.
    if (e.StreamPictureOpen && !os::machine().clock().waitFor(lock, e.StreamFrameArrived, kOpenPictureWaitLimit,
                                                              [&e] { return !e.StreamPictureOpen; })) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "MonitorIndex %d, the stream's picture is still being copied",
                 e.MonitorIndex);
        return NUVARI_ERR_GENERAL;
    }
    if (!e.StreamBuff) return NUVARI_ERR_GENERAL;
    // The smaller of the two lengths, so neither buffer is overrun when they were made with
    // different sizes.
    const size_t size = static_cast<size_t>(std::min(e.DisplayStreamBuffSize, e.buff_length));
    // Run after each comparison or copy: screenBuff now matches StreamBuff over size bytes, and
    // the flags count changes from here on.
    const auto taken = [&e] {
        std::fill(e.StreamDirtyRows.begin(), e.StreamDirtyRows.end(), 0);
        e.StreamChanged = 0;
        e.ScreenBuffTaken = true;
    };
    if (NuvariCore_Display_Mac_NextTakeIsStillImage(e)) {
        ++e.DisplayStreamFirstFrameCnt;
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "DisplayStreamFirstFrameCnt: %d", e.DisplayStreamFirstFrameCnt);
        // Written into StreamBuff rather than screenBuff, so that later stream rectangles land on
        // a complete picture. If the image is unchanged or cannot be had, StreamBuff keeps its
        // contents and those are delivered.
        NuvariCore_Display_Mac_GetScreenData(e, e.StreamBuff.get(), e.DisplayStreamBuffSize);
        std::memcpy(e.screenBuff.get(), e.StreamBuff.get(), size);
        taken();
        return NUVARI_OK;
    }
    // Nothing written since the last take: the buffers are equal without comparing them.
    if (e.ScreenBuffTaken && !e.StreamChanged) return NUVARI_ERR_PICTURE_UNCHANGED;
    const size_t stride = static_cast<size_t>(e.StreamStride);
    // Row flags are enough only if screenBuff was filled before, both buffers share a row length
    // and all flagged rows lie within size. With 1080 rows at a stride of 7680 that takes 8294400
    // bytes; otherwise the whole picture is compared.
    const bool byRows = e.ScreenBuffTaken && e.StreamStride == e.CaptureStride && stride > 0 &&
                        e.StreamDirtyRows.size() * stride <= size;
    if (!byRows) {
        const bool same = std::memcmp(e.StreamBuff.get(), e.screenBuff.get(), size) == 0;
        if (!same) std::memcpy(e.screenBuff.get(), e.StreamBuff.get(), size);
        taken();
        return same ? NUVARI_ERR_PICTURE_UNCHANGED : NUVARI_OK;
    }
    // screenBuff already holds every other row: only the rows written since are compared and copied.
    bool changed = false;
    for (size_t r = 0; r < e.StreamDirtyRows.size(); ++r) {
        if (!e.StreamDirtyRows[r]) continue;
        const uint8_t* from = e.StreamBuff.get() + r * stride;
        uint8_t* to = e.screenBuff.get() + r * stride;
        // A row may be reported as changed and still hold the same bytes; if that is true of every
        // flagged row, the picture counts as unchanged.
        if (std::memcmp(from, to, stride) == 0) continue;
        std::memcpy(to, from, stride);
        changed = true;
    }
    taken();
    return changed ? NUVARI_OK : NUVARI_ERR_PICTURE_UNCHANGED;
}

// Receives the stream's events, and copies a frame's changed rectangles between OpenStreamPicture
// and CloseStreamPicture. It holds the entry weakly and does nothing once that is gone.
void DisplayStreamFrameAvailableHandler(const std::weak_ptr<_DISP_INFO>& context, os::StreamFrameStatus status,
                                        uint64_t, os::FrameSurface* surface, const os::StreamUpdate* update) {
    const auto entry = context.lock();
    if (!entry) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "pDispInfo == NULL");
        return;
    }
    _DISP_INFO& e = *entry;
    // Comes before the surface test, so that a stop is noted whether or not a surface comes with
    // it.
    if (status == os::StreamFrameStatus::Stopped) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "stream stopped");
        e.StreamStopped = 1;
        return;
    }
    if (status != os::StreamFrameStatus::FrameComplete || !surface) return;
    if (!update || update->dirtyRects.empty()) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_INFO, 1, "no change, rectCount: %zu",
                 update ? update->dirtyRects.size() : size_t{0});
        return;
    }
    // Pixels are read only between this and the unlock below. No branch in between returns, so a
    // locked surface is unlocked again.
    if (const int32_t r = surface->lock(true); r != 0) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "lock error, ret: %d", r);
        return;
    }
    const int64_t surfaceWidth = surface->width(), surfaceHeight = surface->height();
    const int64_t surfaceStride = surface->bytesPerRow();
    if (!surface->baseAddress()) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "frameSurfaceBuff == NULL");
    } else if (surfaceWidth <= 0 || surfaceStride < surfaceWidth * kBytesPerPixel) {
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "surface width: %lld, bytes per row: %lld",
                 static_cast<long long>(surfaceWidth), static_cast<long long>(surfaceStride));
    } else {
        // An unknown zoom state is treated as zoomed: copying the whole picture costs more but
        // misses no change.
        const auto zoomed = os::machine().displays().screenZoomed();
        if (!zoomed) NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "CGSIsZoomed, return %d", -1);
        const bool whole = !zoomed || *zoomed;
        Global.Display.ScreenZoomed = whole ? 1 : 0;
        // A zoomed screen changes everywhere: its whole picture is taken.
        std::vector<os::PixelRect> wholeRect;
        if (whole)
            wholeRect.push_back({0, 0, static_cast<int32_t>(std::min<int64_t>(surfaceWidth, e.Width)),
                                 static_cast<int32_t>(std::min<int64_t>(surfaceHeight, e.Height))});
        // A reference to one of two lists; wholeRect is declared outside the branch so that it
        // outlives the loop.
        const std::vector<os::PixelRect>& rects = whole ? wholeRect : update->dirtyRects;
        // The bracket spans all rectangles of the frame, not each one, so a take sees the frame
        // complete.
        NuvariCore_Display_Mac_OpenStreamPicture(e);
        for (const auto& rect : rects) NuvariCore_Display_Mac_CopyStreamRect(e, rect, *surface);
        NuvariCore_Display_Mac_CloseStreamPicture(e);
    }
    if (const int32_t r = surface->unlock(true); r != 0)
        NV_TRACE(DBG_AREA_DISP, DBG_LEVEL_ERR, 1, "unlock error, ret: %d", r);
}
