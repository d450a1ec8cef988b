#include "static_objects.h"

namespace tarvonio {

// Definition order is construction order: rawStack, headerBuilder,
// macLevelStack, pelkarStack. Each one's constructor only sets its starting
// state; at unload a raw stack still open closes its sockets.

RawNetworkStack rawStack;

HeaderBuilder headerBuilder;

// macLevelStack (MacLevelNetworkStack) goes here.

RawNetworkStack pelkarStack;

}  // namespace tarvonio
