#pragma once
// Stand-in for the service control manager and the registry key of a registered service.
#include "kernel.h"

namespace tarvonio {

}  // namespace tarvonio
