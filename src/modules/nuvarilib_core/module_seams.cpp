// Stand-ins for the functions of modules that are not part of the engine yet
// (see module_seams.h). Each behaves as the engine does without its module;
// the module's own definition replaces it.
#include "module_seams.h"

// Android link: no session of it exists, so no forwarding either.
void NuvariCore_Adb_RemoveForwarding(const std::string&, uint32_t) {}
