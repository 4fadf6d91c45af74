/*
 * Binds the process's one Machine to the instance the simulated backend supplies.
 */
#include "machine.h"

#include "sim/sim_machine.h"

namespace os {

Machine& machine() { return sim::simMachine(); }

}  // namespace os
