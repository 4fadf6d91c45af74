// Wi-Fi accept and session assembly. A device opens one connection to each of
// the five Wi-Fi ports; nothing in them says which device they belong to, so
// they are grouped by the device's address, and the fifth one from an address
// makes them a session. Everything here runs on IoService's thread.
#pragma once

#include <memory>
#include <string>

#include "loop_socket.h"

struct _CLIENT_CONTEXT;

// Arms one accept on the listening port, or closes every port when the limit
// of connected devices is reached. 2 when an accept is pending, the result of
// closing the ports, or -10.
long NuvariCore_Socket_Accept(const std::shared_ptr<TcpAcceptor>& acceptor);
// Completion of that accept.
void NuvariCore_Socket_OnAccept(const std::shared_ptr<TcpAcceptor>& acceptor, const std::shared_ptr<TcpSocket>& socket,
                                const boost::system::error_code& error);
// Binds every listed connection from the address to the session and starts
// its receive; 0.
long NuvariCore_Socket_AddConnection_GlobalToClientContext(const std::shared_ptr<_CLIENT_CONTEXT>& session,
                                                           const std::string& peerAddress);
