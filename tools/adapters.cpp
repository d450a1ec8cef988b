// tarvonio-adapters: what adapter discovery sees on this machine and which
// adapter the MAC-level stack would pick, for a user checking why it picks or
// refuses one. Like the stack, it starts the capture driver's service first
// (from resources/ under the current directory) and leaves it as it found it.
// It opens each adapter's capture device, sends ARP requests and listens in
// promiscuous mode for up to 2.5 s per adapter whose gateway stays silent;
// for an IPv6 default router it asks the neighbour table, else sends a
// Neighbor Solicitation and waits up to a second.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/adapter_manager.h"
#include "capture/driver_service.h"
#include "platform/ipv6_text.h"
#include "platform/refusals.h"

namespace {

using namespace tarvonio;

// Bounds both the records array in main and the walk in listWithoutDriver, and is the capacity
// main hands to AdapterManager::getInterfaces.
constexpr int kCapacity = 20;

void printUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: tarvonio-adapters [--json] [--no-driver]\n"
                 "  Lists the adapters the MAC-level stack can see and the one it would choose.\n"
                 "  --json       the same as JSON on standard output\n"
                 "  --no-driver  list the system's adapters only: no driver, no device opened, nothing sent\n"
                 "Needs root. The driver service is started from ./resources/tarvopacket.sys and\n"
                 "stopped again afterwards unless it was running before.\n");
}

// A manager or service that cannot be opened, or a query that fails, reads as not running. main
// takes false as its cue to stop the service once discovery is over.
bool serviceRunning() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return false;
    bool running = false;
    if (SC_HANDLE service = OpenServiceA(manager, kCaptureServiceName, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS status{};
        running = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return running;
}

std::string macText(const unsigned char* mac, bool valid) {
    if (!valid) return "-";
    // Six two-digit pairs and five colons make 17 characters, plus the terminating null.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::string jsonText(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        // Going through unsigned char keeps bytes from 0x80 up out of the control-character branch
        // where char is signed; they are copied unchanged.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The adapter type by its MIB_IF_TYPE name; a type without one as its number.
std::string typeName(std::uint32_t type) {
    switch (type) {
        case 1: return "other";
        case 6: return "ethernet";
        case 9: return "tokenring";
        case 15: return "fddi";
        case 23: return "ppp";
        case 24: return "loopback";
        case 28: return "slip";
        // Type 71, for instance, gives "71"; the JSON report quotes this text like the names, so
        // its type field is a string either way.
        default: return std::to_string(type);
    }
}

// Why selectInterface passes a record by, in words.
std::string refusalOf(const _ADAPTER_INTERFACE& record) {
    // The first test that fails gives the reason, so a loopback record without an address is
    // refused for its type alone. An empty result means that nothing speaks against the adapter,
    // and main derives the JSON "suits" value from that.
    if (record.type != 6) return "not Ethernet (type " + typeName(record.type) + ")";
    if (!namesIpv4Address(record.ipAddress)) return "no IPv4 address (not probed)";
    if (!record.sourceMacValid) return "no MAC address: its capture device did not open or did not tell it";
    // A known gateway MAC is enough, even if the record names no gateway address; the address only
    // decides which of the two explanations below applies.
    if (record.gatewayMacValid) return "";
    if (!namesIpv4Address(record.gatewayAddress)) {
        return "no gateway MAC: no gateway address, and no IPv4 PPPoE session frame between the adapter and "
               "another station heard in 2.5 s";
    }
    return "no gateway MAC: the gateway did not answer ARP, and no frame between the adapter and another unicast "
           "station heard in 2.5 s";
}

std::string ipv6Text(const unsigned char* address) {
    char text[kIpv6TextRoom];
    formatIpv6(address, text);
    return text;
}

// The adapter's IPv6 addresses as a JSON array.
std::string ipv6AddressesJson(const AdapterIpv6& ipv6) {
    std::string out = "[";
    for (int i = 0; i < ipv6.link.addressCount; ++i) {
        out += (i ? ", " : "") + jsonText(ipv6Text(ipv6.link.addresses[i]).c_str());
    }
    return out + "]";
}

// The lines under an adapter's row for its IPv6 side; none when it has none.
void printIpv6(const _ADAPTER_INTERFACE& record, const AdapterIpv6& ipv6, bool withDriver) {
    if (ipv6.link.addressCount > 0) {
        std::string addresses;
        for (int i = 0; i < ipv6.link.addressCount; ++i) {
            addresses += (i ? ", " : "") + ipv6Text(ipv6.link.addresses[i]);
        }
        std::printf("    IPv6: %s\n", addresses.c_str());
    }
    if (record.pppoe != 0 && withDriver) {
        std::printf("    IPv6 frames go to the PPPoE concentrator %s (PPP protocol 0x0057)\n",
                    macText(ipv6.routerMac, ipv6.routerMacValid).c_str());
        return;
    }
    if (!ipv6.link.hasRouter) return;
    const std::string router = ipv6Text(ipv6.link.router);
    if (!withDriver) {
        std::printf("    IPv6 router: %s\n", router.c_str());
    } else if (ipv6.routerMacValid) {
        std::printf("    IPv6 router: %s at %s\n", router.c_str(), macText(ipv6.routerMac, true).c_str());
    } else {
        std::printf("    IPv6 router: %s, MAC not learned: no neighbour entry, and no answer to a Neighbor "
                    "Solicitation in 1 s\n", router.c_str());
    }
}

// Discovery prints and logs to standard output; during it that goes to
// standard error, so that standard output holds the report alone.
class OutputToStandardError {
public:
    // The duplicate has to be taken before dup2 below replaces the descriptor, or there would be
    // nothing to restore.
    OutputToStandardError() : saved_(::dup(STDOUT_FILENO)) {
        // stdio writes its buffer to whatever the descriptor points at when it is flushed, so text
        // printed earlier must leave before the switch.
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~OutputToStandardError() {
        // Pushes out what discovery left in the buffer while the descriptor still leads to
        // standard error; flushed after the restore, it would land in the report.
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }

private:
    // The original standard output, owned by this object until the destructor closes it; -1 if dup
    // failed.
    int saved_;
};

// The system's adapters without opening anything: the text fields only.
int listWithoutDriver(_ADAPTER_INTERFACE* records) {
    ULONG length = 0;
    std::vector<unsigned char> buffer;
    // With no buffer this call only reports the needed size through length, and the second call
    // fills a buffer of that size.
    DWORD result = GetAdaptersInfo(nullptr, &length);
    if (result == ERROR_BUFFER_OVERFLOW) {
        buffer.resize(length);
        result = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &length);
    }
    // Any other result, such as a system without adapters, gives an empty list rather than an
    // error.
    if (result != NO_ERROR) return 0;
    int count = 0;
    // The entries are linked inside buffer, which must therefore outlive the walk. Entries past
    // kCapacity are dropped.
    for (auto* info = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); info != nullptr && count < kCapacity;
         info = info->Next, ++count) {
        _ADAPTER_INTERFACE& record = records[count];
        std::snprintf(record.name, sizeof record.name, "%.255s", info->AdapterName);
        // Only the head of the address list is read, here and for the gateway below. Fifteen
        // characters hold the longest dotted IPv4 address, 255.255.255.255.
        std::snprintf(record.ipAddress, sizeof record.ipAddress, "%.15s", info->IpAddressList.IpAddress.String);
        std::snprintf(record.description, sizeof record.description, "%.131s", info->Description);
        std::snprintf(record.gatewayAddress, sizeof record.gatewayAddress, "%.15s", info->GatewayList.IpAddress.String);
        // Built from record.name, so the name has to be filled in first: eth0 gives
        // TARVOPACKET_eth0. The prefix has 12 characters, and with at most 243 of the name the
        // result stays within 255, the same limit as the name itself.
        std::snprintf(record.deviceName, sizeof record.deviceName, "TARVOPACKET_%.243s", record.name);
        record.type = static_cast<std::uint32_t>(info->Type);
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    bool withDriver = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (std::strcmp(argv[i], "--no-driver") == 0) {
            withDriver = false;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printUsage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "tarvonio-adapters: unknown option %s\n", argv[i]);
            printUsage(stderr);
            return 2;
        }
    }
    static _ADAPTER_INTERFACE records[kCapacity] = {};
    // Beside the records, as the MAC-level stack keeps them.
    static AdapterIpv6 ipv6[kCapacity] = {};
    int count = kCapacity;
    int selected = -1;
    if (withDriver) {
        if (::geteuid() != 0) {
            std::fprintf(stderr, "tarvonio-adapters: needs root (the capture driver and its devices); try --no-driver\n");
            return 2;
        }
        std::fprintf(stderr, "tarvonio-adapters: starting the capture driver service %s from ./resources\n",
                     kCaptureServiceName);
        bool wasRunning = serviceRunning();
        std::string refusal;
        {
            OutputToStandardError quiet;
            loadCaptureDriver();
            // Without its driver every adapter would be refused for a reason that is not theirs.
            refusal = lastRefusal();
            if (refusal.empty()) AdapterManager::getInterfaces(records, &count);
            if (!wasRunning) stopCaptureDriver();
        }
        if (!refusal.empty()) {
            std::fprintf(stderr,
                         "tarvonio-adapters: the capture driver was refused: %s; every directory down to the driver and the "
                         "service database must be root's (or yours) and writable by no one else: build where only "
                         "root can write, e.g. TARVONIO_BUILD_DIR=/root/tarvonio-build scripts/adapters\n",
                         refusal.c_str() + (refusal.rfind("refused ", 0) == 0 ? 8 : 0));
            return 1;
        }
        selected = selectInterface(records, count);
        for (int i = 0; i < count; ++i) queryAdapterIpv6(records[i], &ipv6[i]);
    } else {
        count = listWithoutDriver(records);
        // What the system lists, and nothing sent.
        for (int i = 0; i < count; ++i) ipv6LinkFactsOf(records[i].name, &ipv6[i].link);
    }

    if (json) {
        std::printf("{\n  \"driver\": %s,\n  \"adapters\": [", withDriver ? "true" : "false");
        for (int i = 0; i < count; ++i) {
            const _ADAPTER_INTERFACE& r = records[i];
            std::printf("%s\n    {\"index\": %d, \"name\": %s, \"description\": %s, \"type\": %s, \"ipAddress\": %s, "
                        "\"gatewayAddress\": %s, \"deviceName\": %s",
                        i ? "," : "", i, jsonText(r.name).c_str(), jsonText(r.description).c_str(),
                        jsonText(typeName(r.type).c_str()).c_str(),
                        jsonText(r.ipAddress).c_str(), jsonText(r.gatewayAddress).c_str(),
                        jsonText(r.deviceName).c_str());
            const AdapterIpv6& v6 = ipv6[i];
            if (withDriver) {
                std::printf(", \"sourceMac\": %s, \"gatewayMac\": %s, \"pppoe\": %s, \"suits\": %s, \"refusal\": %s",
                            r.sourceMacValid ? jsonText(macText(r.sourceMac, true).c_str()).c_str() : "null",
                            r.gatewayMacValid ? jsonText(macText(r.gatewayMac, true).c_str()).c_str() : "null",
                            r.pppoe ? "true" : "false", refusalOf(r).empty() ? "true" : "false",
                            refusalOf(r).empty() ? "null" : jsonText(refusalOf(r).c_str()).c_str());
            }
            std::printf(", \"ipv6Addresses\": %s, \"ipv6Router\": %s", ipv6AddressesJson(v6).c_str(),
                        v6.link.hasRouter ? jsonText(ipv6Text(v6.link.router).c_str()).c_str() : "null");
            if (withDriver) {
                std::printf(", \"ipv6RouterMac\": %s",
                            v6.routerMacValid ? jsonText(macText(v6.routerMac, true).c_str()).c_str() : "null");
            }
            std::printf("}");
        }
        std::printf("%s],\n  \"selected\": %d\n}\n", count ? "\n  " : "", withDriver ? selected : -1);
        return withDriver && selected < 0 ? 1 : 0;
    }
    std::printf("%-3s %-16s %-9s %-15s %-15s %-17s %-17s %-6s\n", "#", "name", "type", "address", "gateway", "own MAC",
                "gateway MAC", "PPPoE");
    for (int i = 0; i < count; ++i) {
        const _ADAPTER_INTERFACE& r = records[i];
        std::printf("%-3d %-16s %-9s %-15s %-15s %-17s %-17s %-6s\n", i, r.name, typeName(r.type).c_str(), r.ipAddress,
                    r.gatewayAddress, macText(r.sourceMac, withDriver && r.sourceMacValid).c_str(),
                    macText(r.gatewayMac, withDriver && r.gatewayMacValid).c_str(),
                    withDriver ? (r.pppoe ? "yes" : "no") : "-");
        printIpv6(r, ipv6[i], withDriver);
        if (withDriver && !refusalOf(r).empty()) std::printf("    not chosen: %s\n", refusalOf(r).c_str());
    }
    if (count == 0) std::printf("no adapters (loopback is never listed)\n");
    if (!withDriver) {
        std::printf("(--no-driver: no device was opened, so no MAC addresses and no choice)\n");
    } else if (selected >= 0) {
        std::printf("the MAC-level stack would choose #%d, %s\n", selected, records[selected].name);
    } else {
        std::printf("no adapter suits the MAC-level stack: it would fail with \"Couldn't get appropriate interface.\"\n");
        return 1;
    }
    return 0;
}
