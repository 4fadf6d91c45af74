// Stand-ins for the functions of modules that are not part of the engine yet
// (see module_seams.h). Each behaves as the engine does without its module;
// the module's own definition replaces it.
#include "module_seams.h"

#include "status.h"
#include "trace/trace.h"

// Internet link: nobody can sign in, so no session or stream of it exists.
void NuvariCore_Google_ClientContext_Disconnect(const std::shared_ptr<_CLIENT_CONTEXT>&) {}
void NuvariCore_Google_StreamWrite(int, const uint8_t*, int) {}
