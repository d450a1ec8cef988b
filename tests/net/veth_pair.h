#pragma once
// Two network namespaces of the test's own, "near" and "far", joined by a
// veth pair: addresses from TEST-NET-2 (198.51.100.0/24, documentation
// only), fixed locally administered MAC addresses, IPv6 off in both (no
// router or neighbour solicitations appear on the wire; enableQuietIpv6 turns
// it on for one end), lo up, and in the
// near namespace a default route via the far end. Traffic between them never
// leaves the two namespaces. Needs root; a test refuses to run when
// VethPair::create fails.
//
// Threads: a network namespace belongs to a thread, not to the process.
// NamespaceScope moves the calling thread in and back out; threads that it
// starts meanwhile inherit the namespace. A socket stays in the namespace it
// was made in, whichever thread uses it afterwards (the frame tool relies on
// that). A child process can be run inside with `ip netns exec <netns> ...`:
// the namespaces carry real names (VethEnd::netns).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvonio::testing {

using MacAddress = std::array<std::uint8_t, 6>;

struct VethEnd {
    std::string netns;      // its name, as `ip netns` knows it
    std::string interface;  // "veth-near" or "veth-far"
    std::string address;    // IPv4, dotted quad, prefix /24
    MacAddress mac;
};

class VethPair {
public:
    // Null, with the reason in *error, when the namespaces or the pair could
    // not be made; whatever was made by then is removed again.
    static std::unique_ptr<VethPair> create(std::string* error);
    // Removes both namespaces, and with them the pair and anything added inside.
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    const VethEnd& near() const { return near_; }
    const VethEnd& far() const { return far_; }

private:
    VethPair() = default;
    VethEnd near_;
    VethEnd far_;
};

// Turns IPv6 on for one end, quietly: no link-local address, no router
// solicitations, advertisements taken or forwarding changed, and the address
// (documentation range, with its prefix length: "2001:db8:1::1/64") without
// duplicate address detection, so that only what a test sends and what the
// kernel answers is on the link.
bool enableQuietIpv6(const VethEnd& end, const std::string& address, std::string* error);

// Puts the calling thread into a namespace until the scope ends.
class NamespaceScope {
public:
    explicit NamespaceScope(const std::string& netns);
    ~NamespaceScope();
    NamespaceScope(const NamespaceScope&) = delete;
    NamespaceScope& operator=(const NamespaceScope&) = delete;

    bool entered() const { return entered_; }
    const std::string& error() const { return error_; }

private:
    int original_ = -1;
    bool entered_ = false;
    std::string error_;
};

// Runs `work` on a thread of its own inside the namespace and waits for it;
// false when the thread could not enter.
bool runInNamespace(const std::string& netns, const std::function<void()>& work, std::string* error);

// Runs ip(8) with these arguments; true when it exits with 0. Its standard
// output goes to *output when given, and is dropped otherwise.
bool runIp(const std::vector<std::string>& arguments, std::string* output = nullptr);

// The promiscuity count of an interface (how many users want promiscuous
// mode), as the kernel reports it; -1 when it cannot be read.
int promiscuityOf(const std::string& netns, const std::string& interface);

}  // namespace tarvonio::testing
