// The request processor: every complete packet a device sends, over any link,
// ends here. It carries out the device's requests, hands input on to the
// input injection, records the device's page and queue count, answers each
// request on the connection it came in on and tells the application what
// happened. Packets are processed one at a time across all sessions.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol.h"

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;
struct _DISP_INFO;

// 0, or the negative status of the handler that failed. The payload belongs
// to the caller.
long NuvariCore_Socket_MirvelPacketProccessor(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                              const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                              const uint8_t* payload, int size, int majorType, int minorType);

long NuvariCore_Socket_ConfirmationProccessor(int size, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                              const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                              const uint8_t* payload);
// Binds the display the resolution names to the session; 0, -1 or -70, or a
// negative notification status.
long NuvariCore_Socket_SetDispInfoToClientContext(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                  const __RESOLUTION_INFO& resolution);
long NuvariCore_Socket_SoundProccessor(int size, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                       const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                       const uint8_t* payload);
long NuvariCore_Socket_ExtendProccessor(int size, const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                        const std::shared_ptr<_CLIENT_TCP_CONNECTION>& connection,
                                        const uint8_t* payload);
void NuvariCore_Socket_SetQCount(const std::shared_ptr<_CLIENT_CONTEXT>& session, int count);
bool NuvariCore_Socket_IsMonitorIndexValid(const __RESOLUTION_INFO* resolution);
bool NuvariCore_Socket_IsRequestedImageQualityChange(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                     const std::shared_ptr<_DISP_INFO>& display,
                                                     const __RESOLUTION_INFO* resolution);

// Whether a code of the session waits for its check (code_guard.h).
bool NuvariCore_Socket_HasDeferredConfirmation(_CLIENT_CONTEXT& session);
// Checks and answers the session's waiting code once its time (now) has come.
void NuvariCore_Socket_RunDeferredConfirmation(const std::shared_ptr<_CLIENT_CONTEXT>& session, int64_t now);
