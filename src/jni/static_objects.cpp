#include "static_objects.h"

namespace tarvonio {

namespace {
// Definition order is construction order: rawStack, headerBuilder,
// macLevelStack, pelkarStack, unprivilegedStack. Each constructor only sets the starting state;
// at unload a raw stack still open closes its sockets and a schedule frees
// the packet copies it still holds.
StaticObject<RawNetworkStack> rawStackObject;
StaticObject<HeaderBuilder> headerBuilderObject;
StaticObject<MacLevelNetworkStack> macLevelStackObject;
StaticObject<RawNetworkStack> pelkarStackObject;
StaticObject<UnprivilegedNetworkStack> unprivilegedStackObject;
}  // namespace

RawNetworkStack& rawStack = rawStackObject.get();
HeaderBuilder& headerBuilder = headerBuilderObject.get();
MacLevelNetworkStack& macLevelStack = macLevelStackObject.get();
RawNetworkStack& pelkarStack = pelkarStackObject.get();
UnprivilegedNetworkStack& unprivilegedStack = unprivilegedStackObject.get();

}  // namespace tarvonio
