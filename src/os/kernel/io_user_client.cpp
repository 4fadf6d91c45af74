/*
 * Gives user clients their base behaviour: initWithTask records the owner and connection type, and
 * externalMethod checks a call against its dispatch entry before running the entry's function. The
 * remaining requests are refused unless a subclass overrides them.
 */
#include "io_user_client.h"

OSDefineMetaClassAndStructors(IOUserClient, IOService);

namespace {
// With 16 expected only 16 passes; with kIOUCVariableStructureSize expected both 0 and 4096 pass,
// so the function has to check the size itself.
bool sizeMatches(UInt32 expected, UInt32 given) {
    return expected == kIOUCVariableStructureSize || expected == given;
}

}  // namespace

bool IOUserClient::initWithTask(task_t owningTask, void*, UInt32 type, OSDictionary* properties) {
    if (!init(properties)) return false;
    owningTask_ = owningTask;
    type_ = type;
    return true;
}

IOReturn IOUserClient::externalMethod(uint32_t, IOExternalMethodArguments* arguments,
                                      IOExternalMethodDispatch* dispatch, OSObject* target, void* reference) {
    if (!dispatch) return kIOReturnUnsupported;
    if (!arguments || !dispatch->function) return kIOReturnBadArgument;
    // Scalar counts have no wildcard: an entry for two inputs refuses one or three.
    if (arguments->scalarInputCount != dispatch->checkScalarInputCount ||
        !sizeMatches(dispatch->checkStructureInputSize, arguments->structureInputSize) ||
        arguments->scalarOutputCount != dispatch->checkScalarOutputCount ||
        !sizeMatches(dispatch->checkStructureOutputSize, arguments->structureOutputSize))
        return kIOReturnBadArgument;
    return dispatch->function(target ? target : this, reference, arguments);
}

IOReturn IOUserClient::clientClose() {
    return kIOReturnUnsupported;
}

IOReturn IOUserClient::clientDied() {
    // The call is virtual, so a subclass that overrides clientClose alone also handles a process
    // that died.
    return clientClose();
}

IOReturn IOUserClient::registerNotificationPort(mach_port_t, UInt32, io_user_reference_t) {
    return kIOReturnUnsupported;
}

IOReturn IOUserClient::clientMemoryForType(UInt32, IOOptionBits*, IOMemoryDescriptor**) {
    return kIOReturnUnsupported;
}
