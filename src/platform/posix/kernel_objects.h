#pragma once
// Inside the kernel stand-in: the objects that handles name, and the events
// that drivers make. Not for the library's code.
#include <memory>

#include "kernel.h"

namespace tarvonio {

class KernelObject {
public:
    virtual ~KernelObject() = default;
};

// A new handle for the object, or null with ERROR_NOT_ENOUGH_MEMORY.
HANDLE openHandle(std::shared_ptr<KernelObject> object);
// The object a handle names, or null when it names none.
std::shared_ptr<KernelObject> objectOfHandle(HANDLE handle);

// A named manual-reset event, not signalled, that also reads as signalled
// while `descriptor` is readable; it keeps a duplicate of the descriptor.
// ERROR_ALREADY_EXISTS when the name is taken.
DWORD createDeviceEvent(const char* name, int descriptor, std::shared_ptr<KernelObject>* event);
void signalEvent(KernelObject& event);
// While the driver holds data of its own for the device, the event reads as signalled.
void setEventDataHeld(KernelObject& event, bool held);

}  // namespace tarvonio
