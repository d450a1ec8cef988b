#pragma once
// The library's static objects, which every entry point acts on. They are all
// defined in static_objects.cpp, so they are built in the order written there
// and destroyed in the reverse order.
#include "../packet/header_builder.h"
#include "../maclevel/mac_level_network_stack.h"
#include "../raw/raw_network_stack.h"
#include "../unprivileged/unprivileged_network_stack.h"
#include "static_object.h"

namespace tarvonio {

// Behind the Java class RawNetworkStack.
extern RawNetworkStack& rawStack;
// Builds the headers of the three builder classes and the MAC-level stack's link headers.
extern HeaderBuilder& headerBuilder;
// Behind the Java class MacLevelNetworkStack.
extern MacLevelNetworkStack& macLevelStack;
// Behind the Java class PelkarNetworkStack: a second, independent raw stack.
extern RawNetworkStack& pelkarStack;
// Behind the Java class UnprivilegedNetworkStack: echo through the system's own echo service.
extern UnprivilegedNetworkStack& unprivilegedStack;

}  // namespace tarvonio
