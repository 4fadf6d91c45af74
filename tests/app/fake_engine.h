// A recording stand-in for the engine library's exported interface: the
// application tests link it in place of libnuvarilib and drive the
// application's dispatch through it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nuvarilib_core/nuvarilib.h"

class FakeEngine {
public:
    struct Request {
        int type;
        std::vector<uint8_t> param;  // a copy of the record passed, empty for null
        bool onMainThread;
    };

    static FakeEngine& get();
    void reset();

    // --- what the application did ---
    std::vector<std::string> calls();  // "DebugParameter2", "Startup", "RegisterNotification", "Cleanup", ...
    std::vector<Request> requests();
    std::vector<int> requestTypes();
    std::vector<std::string> traces();  // every DbgOut message, formatted
    bool traced(const std::string& text);
    NUVARI_NOTI_CALLBACK callback();
    // The confirmation answers sent (request 5), as (client, result).
    std::vector<std::pair<uint32_t, int>> confirmations();

    // --- what the engine answers ---
    void setStartupResult(long result);
    void setRequestResult(int type, long result);
    void setClient(uint32_t id, const std::string& name, int32_t networkType, uint32_t nameLength = 0xFFFFFFFF);
    void removeClient(uint32_t id);
    // The bytes the engine reports as sent to a client.
    void setDataSent(uint32_t id, uint64_t bytes);
    void setScreenMode(uint8_t mode);
    // The handle the driver's client opens (0: no driver).
    void setDriverHandle(uint32_t handle);
    uint32_t driverHandle();
    // The virtual display driver's modes (numbered from 1), the one it runs
    // in (0: switched off) and a failing mode count (0: none).
    struct DriverMode {
        uint32_t width, height, hidpi;
    };
    void setDriverModes(std::vector<DriverMode> modes, uint32_t current, int countError = 0);
    int driverModeCount(uint32_t handle, uint32_t* count);
    int driverModeInfo(uint32_t handle, uint32_t mode, uint32_t* width, uint32_t* height, uint32_t* hidpi);
    int driverCurrentMode(uint32_t handle, uint32_t* mode, uint32_t* width, uint32_t* height, uint32_t* hidpi);

    // Delivers a notification as the engine's notification thread does: a
    // data block allocated with malloc, owned by the callback.
    void notify(uint32_t client, int type, int subType, const std::vector<uint8_t>* data = nullptr);

    // Called by the stand-in entry points.
    void record(const std::string& call);
    long request(int type, void* param);
    void trace(const std::string& line);
    void setCallback(NUVARI_NOTI_CALLBACK cb);
    long startupResult();

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<Request> requests_;
    std::vector<std::string> traces_;
    NUVARI_NOTI_CALLBACK callback_ = nullptr;
    long startupResult_ = 0;
    std::map<int, long> results_;
    std::map<uint32_t, _NUVARI_UI_REQUEST_CLIENT_INFO> clients_;
    uint8_t screenMode_ = 2;
    uint32_t driverHandle_ = 0x1234;
    std::vector<DriverMode> driverModes_;
    uint32_t driverCurrent_ = 0;
    int driverCountError_ = 0;
};
