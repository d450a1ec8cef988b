#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "neighbour_table.h"

#include <cerrno>

#include "neighbour_dump.h"
#include "unique_fd.h"

namespace tarvonio {

bool freshNeighbour(int family, unsigned index, const unsigned char* address, std::size_t addressLength,
                    unsigned char* mac) {
    UniqueFd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (netlink.get() < 0) return false;
    struct {
        nlmsghdr header;
        ndmsg message;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.message.ndm_family = static_cast<unsigned char>(family);
    if (::send(netlink.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) return false;

    alignas(nlmsghdr) unsigned char buffer[16384];
    for (;;) {
        ssize_t received = ::recv(netlink.get(), buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return false;
        switch (neighbour_dump::findFreshEntry(buffer, static_cast<std::size_t>(received), family, index, address,
                                               addressLength, mac)) {
            case neighbour_dump::Step::Found: return true;
            case neighbour_dump::Step::End: return false;
            case neighbour_dump::Step::More: break;
        }
    }
}

}  // namespace tarvonio
