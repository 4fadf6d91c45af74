// The application's numbered requests, as NuvariLibUIRequest hands them over.
#pragma once

#include <memory>

#include "nuvarilib.h"

struct _CLIENT_CONTEXT;
struct _CLIENT_TCP_CONNECTION;

long NuvariCore_UIRequest(NUVARI_UI_REQUEST_TYPE type, void* param);

// Copies the client information of the session named by the record's first
// u32: 0 copied, 1 engine not running (nothing copied), -1 no such session.
long NuvariCore_GetClientDeviceInfo(void* record);
// Passes the application's answer on to the device that asked to be
// confirmed; 0, or -1 on any failure.
long NuvariCore_ConfirmationResult(void* record);

// The answer to the device that asked; the session is looked up again, as it
// may have gone meanwhile, and an Internet session's answer goes only to the
// pair whose control stream is asking. 0, or -1.
long NuvariCore_SendConfirmationResult(_NUVARI_UI_REQUEST_RESULT_CONFIRMATION confirmation,
                                       const std::shared_ptr<_CLIENT_TCP_CONNECTION>& asking);
// Switches the extended display on first, then answers the device.
void NuvariCore_EnableVirtualDisplayAndSendConfirmationResult(_NUVARI_UI_REQUEST_RESULT_CONFIRMATION confirmation,
                                                              std::shared_ptr<_CLIENT_CONTEXT> session,
                                                              std::shared_ptr<_CLIENT_TCP_CONNECTION> asking);
