#pragma once
// Stand-in for IP Helper: GetAdaptersInfo and SendARP.
#include "kernel.h"

namespace tarvonio {

}  // namespace tarvonio
