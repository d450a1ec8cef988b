#pragma once
// ICMP echo without privilege: the system's own echo service, which builds
// the IP header and picks the identifier itself. Linux has datagram sockets of
// ICMP and ICMPv6 (open to the groups of net.ipv4.ping_group_range); Windows
// has IcmpSendEcho2 and Icmp6SendEcho2. Both are read the same way here: a
// request goes out as an echo message, an answer comes back as a reply or an
// error about one of our requests.
#include <cstdint>

#include "stamped_receive.h"
#include "transmit_stamp.h"

namespace tarvonio {

// One family's echo endpoint; made by openEchoSocket, given back by closeEchoSocket.
struct EchoSocket;

// What was read: a reply to one of our requests, or an error a router or the
// destination sent about one.
enum class EchoArrivalKind { Reply, Error };

struct EchoArrival {
    EchoArrivalKind kind = EchoArrivalKind::Reply;
    // A reply's sender, or the error's (the offender). IPv4 addresses take the first 4 bytes.
    unsigned char peer[16] = {};
    // The address it came to: ours. All zero where the system does not tell.
    unsigned char local[16] = {};
    // An error's: the destination of the request it quotes.
    unsigned char target[16] = {};
    // The TTL or hop limit it arrived with, -1 where not told.
    int hopLimit = -1;
    int trafficClass = 0;
    // An error's ICMP type and code, and what its header tells beside them
    // (the next hop's MTU of Fragmentation Needed and Packet Too Big).
    std::uint8_t type = 0;
    std::uint8_t code = 0;
    std::uint32_t info = 0;
    ArrivalStamp stamp;
};

// The echo message the system sends carries an 8-byte ICMP header of its own making.
constexpr int kEchoHeaderBytes = 8;

// Opens the endpoint of one family on the local address (4 or 16 bytes; all
// zero: any), with a receive queue of about queueBytes. Null on a failure,
// with the system's error number in *code, the Winsock error as the thread's
// socket error, and the reason in why (size bytes): where the system refuses
// for want of permission, the reason names the setting that allows it.
EchoSocket* openEchoSocket(bool ipv6, const unsigned char* local, int queueBytes, int* code, char* why,
                           int size);
void closeEchoSocket(EchoSocket* socket);

// The identifier the system gave the endpoint's requests, which its replies carry.
std::uint16_t echoIdentifier(const EchoSocket* socket);

// How many transmit stamps the endpoint's queue holds before it drops some;
// 0 where the system tells none.
int echoTransmitStampRoom(const EchoSocket* socket);
// Whether each send can name its transmit stamp's key (Linux 6.13 on); where
// not, the system counts the endpoint's sends from 0 and a failed send may or
// may not use up a number.
bool echoKeysPerSend(const EchoSocket* socket);

// TTL (hop limit), TOS (traffic class) and don't-fragment for the next
// requests; a call that changes nothing costs nothing. False when the system
// refuses, with its error as the thread's socket error.
bool setEchoOptions(EchoSocket* socket, int hopLimit, int trafficClass, bool dontFragment);

// Readies the next send, before its stamp is written, so that nothing waits
// between the stamp and the send: on Windows it takes a request slot, for which
// it may wait on the reader's lock. Sends of a socket are serialised by the
// caller; a readied send must be sent. 0, or the Winsock error.
int prepareEchoSend(EchoSocket* socket);

// Sends an echo request (message: its ICMP header, then the payload) to
// destination. The system writes identifier and checksum; keyed, its
// transmit stamp carries key. 0, or the Winsock error of the failed send.
int sendEcho(EchoSocket* socket, const unsigned char* destination, const unsigned char* message, int length,
             bool keyed = false, std::uint32_t key = 0);

// Reads one answer into buffer: a reply's ICMP message, or the quote of an
// error (our request from its ICMP header on, as far as the error quotes it).
// Its length; 0 when nothing is queued; -1 for a failed read with the
// Winsock error as the thread's socket error.
int readEcho(EchoSocket* socket, unsigned char* buffer, int capacity, EchoArrival* arrival);

// Transmit stamps told since the last call, up to capacity, with the keys
// their sends named or the system's count.
int takeEchoTransmitStamps(EchoSocket* socket, TransmitStamp* stamps, int capacity);

// Answers the endpoint's receive queue dropped since it opened, for want of
// room. False where the system does not tell.
bool echoReceiveDrops(const EchoSocket* socket, std::uint32_t* drops);

// What wakes a wait for answers before its time: made with the endpoints, set by close.
struct EchoWake;
EchoWake* makeEchoWake();
void setEchoWake(EchoWake* wake);
void freeEchoWake(EchoWake* wake);

// Waits up to micros until one of count endpoints (at most 2) has an answer
// queued, or the wake is set. False when it timed out or was woken.
bool awaitEcho(EchoSocket* const* sockets, int count, EchoWake* wake, std::int64_t micros);

}  // namespace tarvonio
