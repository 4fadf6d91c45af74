// The engine's Internet sign-in and sign-out, and the Internet client context
// that the XMPP session creates when its stream opens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "module_seams.h"
#include "zk_xmpp_lib.h"

struct _CLIENT_CONTEXT;

// 0 when the sign-in started or a session already exists, -1 otherwise.
long NuvariCore_GoogleOAuth2Login(const char* account, const char* token);
// Always 0.
long NuvariCore_GoogleLogout();
// Where the next sign-in connects (host, trusted certificates); 0.
long NuvariCore_GoogleSetServer(const char* host, const char* caFile);
// The addresses the next sign-in's tunnels offer (empty: all the machine has).
void NuvariCore_GoogleSetIceAddresses(std::vector<std::string> addresses);

// How many of text's first length bytes make whole UTF-8 characters: a
// character that a length limit cut is left out.
size_t NuvariCore_Google_WholeCharacters(const char* text, size_t length);

// The non-negative result of NuvariCore_Client_New, or -10.
long NuvariCore_Google_ClientContext_Create(std::shared_ptr<_CLIENT_CONTEXT>& out);
void NuvariCore_Google_ClientContext_Close(const std::shared_ptr<_CLIENT_CONTEXT>& client);

// Tunnel slots 0 and 1 are open, both from the device peerJid (a full JID):
// the client gets its two stream connections, joins the client list again
// when a stop request took it out, becomes ready and its read threads start.
void NuvariCore_Google_ClientContext_Connect(const std::shared_ptr<_CLIENT_CONTEXT>& client,
                                             const std::string& peerJid);
// (NuvariCore_Google_ClientContext_Disconnect is declared in module_seams.h.)
void NuvariCore_Google_ReadThread_Start(const std::shared_ptr<_CLIENT_CONTEXT>& client);
// Tells the read threads to end; does not wait.
void NuvariCore_Google_ReadThread_Stop(const std::shared_ptr<_CLIENT_CONTEXT>& client);
// Waits for the read threads, the work the client's requests and input
// started, and the clean-ups of the ends so far; no engine lock may be held.
void NuvariCore_Google_WaitThreads(const std::shared_ptr<_CLIENT_CONTEXT>& client);

// The device of the client's pair of tunnels sent STOP and keeps them: the
// place is no longer its.
bool NuvariCore_Google_HoldsStoppedPair(const std::shared_ptr<_CLIENT_CONTEXT>& client);

// Takes the session out of m_pXmppLib once no sender is inside it.
void NuvariCore_Google_ClearSession();

// The Internet client context, empty until the XMPP stream first opens and
// after sign-out.
std::shared_ptr<_CLIENT_CONTEXT> NuvariCore_Google_ClientContext();
void NuvariCore_Google_SetClientContext(std::shared_ptr<_CLIENT_CONTEXT> client);
