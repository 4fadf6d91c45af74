/*
 * Switches the Mac's sound between normal output and capture through the loopback device, and does
 * the device lookups this takes. ZKAudioHelperSetSoundState drives the rest: it changes the
 * default output, starts or stops the pass-through host, then starts or stops recording on the
 * context held in the sound globals. While recording, the unit calls ZKAudioHelperInputCallback,
 * which renders into the context's buffer list and hands it to the sound code. Turning sound on
 * needs a context to exist, such as the one ZKAudioHelperInit creates.
 */
#include "audio_helper.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "audio/play_through.h"
#include "os/machine.h"
#include "sound.h"
#include "trace/trace.h"

namespace {

// Largest buffer one input cycle may fill; a device describing more is not used.
constexpr uint32_t kMaxCycleBytes = 1 << 20;

// The single pass-through host, null while there is none. It has no lock of its own.
std::unique_ptr<CAPlayThroughHost> g_pCAPlayThroughHost;

os::Audio& audio() { return os::machine().audio(); }

void traceStreamFormat(os::AudioDeviceId device, const os::AudioStreamFormat& f) {
    NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1,
             "audio_device_id: %d, input stream information:\nmSampleRate:\t%d\nmFormatFlags:\t%d\nmBytesPerPacket:\t%d\n"
             "mFramesPerPacket:\t%d\nasbd.mBytesPerFrame:\t%d\nmChannelsPerFrame:\t%d\nmBitsPerChannel:\t%d",
             device, static_cast<int>(f.sampleRate), f.formatFlags, f.bytesPerPacket, f.framesPerPacket,
             f.bytesPerFrame, f.channelsPerFrame, f.bitsPerChannel);
}

}  // namespace

// Clearing started first makes any callback still arriving return before it touches the unit or
// the buffers.
__ZKAUDIO_INPUT_CONTEXT::~__ZKAUDIO_INPUT_CONTEXT() {
    // The unit's thread renders into the buffer list: it goes first.
    started = 0;
    audio_unit.reset();
    input_buffer.reset();
}

// Gives the first device in the system's order whose name matches exactly, or 0. A failed device
// list also gives 0, so callers cannot tell the two apart except in the trace.
os::AudioDeviceId ZKAudioHelperGetDeviceID(const std::string& deviceName, bool isInput) {
    std::vector<os::AudioDeviceId> devices;
    if (auto s = audio().devices(devices)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "AudioHardwareGetProperty error, status: %d", s);
        return 0;
    }
    const auto scope = isInput ? os::AudioScope::Input : os::AudioScope::Output;
    for (size_t index = 0; index < devices.size(); ++index) {
        const os::AudioDeviceId id = devices[index];
        uint32_t streams = 0;
        if (auto s = audio().streamCount(id, scope, streams)) {
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "AudioDeviceGetPropertyInfo error, AudioDeviceID: %d, status: %d",
                     id, s);
            // One device that cannot be queried is passed over, so it does not hide a match later
            // in the list.
            continue;
        }
        std::string name;
        if (auto s = audio().deviceName(id, name)) {
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "AudioDeviceGetProperty error, AudioDeviceID: %d, status: %d", id,
                     s);
            continue;
        }
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_VERB, 1, "index: %zu, AudioDeviceID: %d, isInput: %d, deviceName: %s", index,
                 id, isInput, name.c_str());
        if (name == deviceName) {
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_TRACE, 1, "found match, AudioDeviceID: %d, isInput: %d, deviceName: %s",
                     id, isInput, name.c_str());
            return id;
        }
    }
    return 0;
}

// Gives 0 on failure. ZKAudioHelperSetSoundState then sees a value different from both of its
// devices, whose identifiers it has checked to be non-zero, and so sets the default output
// explicitly.
os::AudioDeviceId ZKAudioHelperGetDefaultOutputDeviceID() {
    os::AudioDeviceId device = 0;
    if (auto s = audio().defaultOutputDevice(device)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "AudioHardwareServiceGetPropertyData error, status: %d", s);
        return 0;
    }
    return device;
}

os::AudioStatus ZKAudioHelperSetDefaultOutputDevice(os::AudioDeviceId device) {
    return audio().setDefaultOutputDevice(device);
}

// Creates a context for the loopback device, looked up on its output side, and replaces the one
// *context held. If the device is missing, *context is left untouched.
os::AudioStatus ZKAudioHelperInit(std::unique_ptr<__ZKAUDIO_INPUT_CONTEXT>* context) {
    if (!context) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ppAudioInputContext == NULL");
        return -1;
    }
    const os::AudioDeviceId sf = ZKAudioHelperGetDeviceID(kLoopbackDeviceName, false);
    NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "output_id_sf: %d", sf);
    if (sf == 0) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "output_id_sf not found");
        return -1;
    }
    context->reset(new (std::nothrow) __ZKAUDIO_INPUT_CONTEXT());
    if (!*context) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "pAudioInputContext == NULL");
        return -1;
    }
    (*context)->audio_device_id = sf;
    // When this read fails the new context stays in place and the status is returned.
    // ZKAudioHelperStartRecord reads the format again for the device it is given.
    if (auto s = audio().streamFormat(sf, os::AudioScope::Input, (*context)->asbd)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1,
                 "AudioHardwareServiceGetPropertyData error, kAudioDevicePropertyStreamFormat, status: %d", s);
        return s;
    }
    traceStreamFormat(sf, (*context)->asbd);
    return 0;
}

// Destroys the context, whose destructor shuts the unit down. A second call finds it empty and
// gives -1.
long ZKAudioHelperCleanup(std::unique_ptr<__ZKAUDIO_INPUT_CONTEXT>* context) {
    if (!context) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ppAudioInputContext == NULL");
        return -1;
    }
    if (!*context) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "*ppAudioInputContext == NULL");
        return -1;
    }
    context->reset();
    return 0;
}

// Leaves the context with both a unit and a buffer list, or with neither. The unit is configured
// in a local variable and moved into the context as the last step, so an early return destroys it
// and the input callback finds nothing to use.
os::AudioStatus ZKAudioHelperSelectInputDevice(os::AudioDeviceId device, __ZKAUDIO_INPUT_CONTEXT* context) {
    if (!context) return -1;
    // A restart never leaves the previous unit running or its buffers behind.
    context->audio_unit.reset();
    context->input_buffer.reset();

    // The format is stored in the context because the unit is given this same format further down.
    if (auto s = audio().streamFormat(device, os::AudioScope::Input, context->asbd)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1,
                 "AudioHardwareServiceGetPropertyData error, kAudioDevicePropertyStreamFormat, audio_device_id: %d, "
                 "status: %d",
                 device, s);
        return s;
    }
    traceStreamFormat(device, context->asbd);
    if (!audio().findHalOutputComponent()) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "AudioComponentFindNext error, not found");
        return -1;
    }
    std::unique_ptr<os::AudioInputUnit> unit;
    if (auto s = audio().newInputUnit(unit)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "AudioComponentInstanceNew error, status: %d", s);
        return s;
    }
    if (auto s = unit->initialize()) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "AudioUnitInitialize error, status: %d", s);
        return s;
    }
    // This kind of unit serves both directions. Here it only captures, so input is switched on and
    // output off, and this is done before the device is assigned.
    if (auto s = unit->enableIO(os::AudioScope::Input, true)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "AudioUnitSetProperty error, kAudioUnitScope_Input, status: %d", s);
        return s;
    }
    if (auto s = unit->enableIO(os::AudioScope::Output, false)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "AudioUnitSetProperty error, kAudioUnitScope_Output, status: %d", s);
        return s;
    }
    if (auto s = unit->setStreamFormat(context->asbd)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1,
                 "AudioUnitSetProperty error, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, status: %d", s);
        return s;
    }
    if (auto s = unit->setCurrentDevice(device)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1,
                 "AudioUnitSetProperty error, kAudioOutputUnitProperty_CurrentDevice, status: %d", s);
        return s;
    }
    std::vector<os::AudioBufferLayout> layout;
    if (auto s = audio().streamConfiguration(device, os::AudioScope::Input, layout)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1,
                 "AudioHardwareServiceGetPropertyDataSize error, kAudioDevicePropertyStreamConfiguration, status: %d",
                 s);
        return s;
    }
    // An empty layout would leave nothing to render into. The limit is inclusive: a buffer of
    // 1048576 bytes is accepted, one of 1048577 is not.
    if (layout.empty() ||
        std::any_of(layout.begin(), layout.end(), [](const auto& l) { return l.byteSize > kMaxCycleBytes; })) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "unusable input stream configuration, buffers: %zu", layout.size());
        return -1;
    }
    context->input_buffer.reset(new (std::nothrow) os::AudioBufferList(os::AudioBufferList::forLayout(layout)));
    if (!context->input_buffer) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "pAudioInputContext->input_buffer allocate error");
        return -1;
    }
    for (size_t i = 0; i < layout.size(); ++i)
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_TRACE, 1, "mNumberBuffers: %zu, index: %zu, mNumberChannels: %d, mDataByteSize: %d",
                 layout.size(), i, layout[i].channels, layout[i].byteSize);
    context->audio_unit = std::move(unit);
    return 0;
}

// Starts capture on the device, stopping a recording already in progress first. Each start builds
// a new unit through ZKAudioHelperSelectInputDevice, so a change of device or format is picked up.
os::AudioStatus ZKAudioHelperStartRecord(os::AudioDeviceId device, __ZKAUDIO_INPUT_CONTEXT* context) {
    if (!context) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "pAudioInputContext == NULL");
        return -1;
    }
    if (context->started) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "record already started, stop before restart");
        if (auto s = ZKAudioHelperStopRecord(context)) {
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ZKAudioHelperStopRecord error, status: %d", s);
            return s;
        }
    }
    context->audio_device_id = device;
    if (auto s = ZKAudioHelperSelectInputDevice(device, context)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ZKAudioHelperSelectInputDevice error, status: %d", s);
        return s;
    }
    // The callback holds the raw context pointer, which works because the context owns the unit
    // and its destructor removes the unit before the rest.
    if (auto s = context->audio_unit->setInputCallback(
            [context](uint32_t frames) { return ZKAudioHelperInputCallback(context, frames); })) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "AudioUnitSetProperty error, status: %d", s);
        return s;
    }
    // Set before start() because the first cycle can arrive before that call returns, and the
    // callback drops cycles while the flag is 0. A failed start takes it back.
    context->started = 1;
    const os::AudioStatus s = context->audio_unit->start();
    if (s) {
        context->started = 0;
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "AudioOutputUnitStart error, status: %d", s);
    } else {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "AudioOutputUnitStart success");
    }
    return s;
}

// Stopping what is not running, a null context included, counts as success, so switching sound off
// can be repeated.
os::AudioStatus ZKAudioHelperStopRecord(__ZKAUDIO_INPUT_CONTEXT* context) {
    if (!context || !context->started) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_WARN, 1, "record not started, no change required");
        return 0;
    }
    // Cleared before the unit stops, so cycles that arrive meanwhile are dropped. The unit and its
    // buffers stay in the context until the next start or its destruction; even after a failed
    // stop, the next start disposes of that unit.
    context->started = 0;
    const os::AudioStatus s = context->audio_unit ? context->audio_unit->stop() : 0;
    if (s)
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "AudioOutputUnitStop error, status: %d", s);
    else
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "AudioOutputUnitStop success");
    return s;
}

// Cycles outside a recording are dropped and reported as success. If the render fails, its status
// goes back to the unit and nothing is appended, so stale buffer contents do not reach the sound
// ring.
os::AudioStatus ZKAudioHelperInputCallback(__ZKAUDIO_INPUT_CONTEXT* context, uint32_t frameCount) {
    if (!context || !context->started || !context->audio_unit || !context->input_buffer) return 0;
    if (auto s = context->audio_unit->render(frameCount, *context->input_buffer)) return s;
    NuvariCore_Sound_AppendCaptured(*context->input_buffer);
    return 0;
}

// An existing host is started again as it is, and input and output are then ignored. To change
// devices, stop first, as ZKAudioHelperSetPassThrough does. The reason for a failed Create goes
// only to the trace; the caller gets one fixed status.
os::AudioStatus ZKAudioHelperStartPassThrough(os::AudioDeviceId input, os::AudioDeviceId output) {
    if (!g_pCAPlayThroughHost) {
        std::string error;
        g_pCAPlayThroughHost = CAPlayThroughHost::Create(input, output, error);
        if (!g_pCAPlayThroughHost) {
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "CreatePlayThrough exception. errMsg : %s", error.c_str());
            return kZKAudioUnspecified;
        }
    }
    return g_pCAPlayThroughHost->Start();
}

os::AudioStatus ZKAudioHelperStopPassThrough() {
    if (g_pCAPlayThroughHost) {
        g_pCAPlayThroughHost->Stop();
        g_pCAPlayThroughHost.reset();
    }
    return 0;
}

// Tells whether a host exists, not whether its units are running.
bool ZKAudioHelperPassThroughRunning() { return g_pCAPlayThroughHost != nullptr; }

os::AudioStatus ZKAudioHelperSetPassThrough(bool on) {
    const __ZKAUDIO_INPUT_CONTEXT* context = NuvariCore_Sound_Globals().audio_input_context.get();
    // A context whose flag is 0 makes this call do nothing and succeed, for off as well as on.
    // With no context at all the request is carried out.
    if (context && !context->pass_through) return 0;
    if (!on) return ZKAudioHelperStopPassThrough();
    const os::AudioDeviceId in = ZKAudioHelperGetDeviceID(kLoopbackDeviceName, true);
    if (in == 0) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "error: ZKAudioHelperGetDeviceID, input_id_sf: %d", in);
        return kZKAudioBadDevice;
    }
    const os::AudioDeviceId out = ZKAudioHelperGetDeviceID(kBuiltInOutputName, false);
    if (out == 0) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "error: ZKAudioHelperGetDeviceID, output_id_builtin: %d", out);
        return kZKAudioBadDevice;
    }
    // Both devices were found before the old host is removed, so a missing device leaves a running
    // pass-through alone. Removing it makes the start below build a host for the devices just
    // looked up.
    ZKAudioHelperStopPassThrough();
    if (auto s = ZKAudioHelperStartPassThrough(in, out)) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "error: ZKAudioHelperStartPassThrough, status: %d", s);
        return s;
    }
    return 0;
}

// All three device lookups come before any change, for off as well as on, so a missing device
// refuses the switch with nothing altered.
os::AudioStatus ZKAudioHelperSetSoundState(int state) {
    auto& sound = NuvariCore_Sound_Globals();
    std::lock_guard<std::mutex> g(sound.sound_state_lock);
    const os::AudioDeviceId current = ZKAudioHelperGetDefaultOutputDeviceID();
    NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "audio_output_current: %d", current);
    const os::AudioDeviceId inSf = ZKAudioHelperGetDeviceID(kLoopbackDeviceName, true);
    if (inSf == 0) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ZKAudioHelperGetDeviceID error, input_id_sf not found");
        return kZKAudioBadDevice;
    }
    const os::AudioDeviceId outSf = ZKAudioHelperGetDeviceID(kLoopbackDeviceName, false);
    if (outSf == 0) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ZKAudioHelperGetDeviceID error, output_id_sf not found");
        return kZKAudioBadDevice;
    }
    const os::AudioDeviceId builtIn = ZKAudioHelperGetDeviceID(kBuiltInOutputName, false);
    if (builtIn == 0) {
        NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ZKAudioHelperGetDeviceID error, output_id_built_in not found");
        return kZKAudioBadDevice;
    }
    __ZKAUDIO_INPUT_CONTEXT* context = sound.audio_input_context.get();
    if (state == 1) {
        // The default output is set only when it differs, which avoids a needless device change
        // when the same state is requested twice.
        if (current != outSf) {
            if (auto s = ZKAudioHelperSetDefaultOutputDevice(outSf)) {
                NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ZKAudioHelperSetDefaultOutputDevice error, status: %d", s);
                return s;
            }
        }
        // The result is not used: capture goes ahead even when local playback cannot be set up.
        // Recording is required, and with a null context it fails with -1.
        ZKAudioHelperSetPassThrough(true);
        if (auto s = ZKAudioHelperStartRecord(inSf, context)) {
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ZKAudioHelperStartRecord error, status: %d", s);
            return s;
        }
    } else {
        if (current != builtIn) {
            if (auto s = ZKAudioHelperSetDefaultOutputDevice(builtIn)) {
                NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ZKAudioHelperSetDefaultOutputDevice error, status: %d", s);
                return s;
            }
        }
        // Calls the stop directly under the same condition that ZKAudioHelperSetPassThrough tests:
        // no context, or its flag set.
        if (!context || context->pass_through) ZKAudioHelperStopPassThrough();
        if (auto s = ZKAudioHelperStopRecord(context)) {
            NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_ERR, 1, "ZKAudioHelperStopRecord error, status: %d", s);
            return s;
        }
    }
    // Reached only when the default output and the recording were switched successfully; an
    // earlier return keeps the previous value. The state is stored as given, so an off request of
    // 5 is recorded as 5.
    sound.sound_state = state;
    NV_TRACE(DBG_AREA_SOUND, DBG_LEVEL_INFO, 1, "Global.sound_state: %d", state);
    return 0;
}
