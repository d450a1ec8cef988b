// Drops the Linux socket macros whose names Winsock's declarations use, some
// with other values. A stand-in source reads what it needs from the Linux
// headers into constants first, then includes this, then winsock.h.
// Meant to be included more than once: no include guard.
#undef AF_UNSPEC
#undef AF_INET
#undef AF_INET6
#undef PF_INET
#undef SOCK_STREAM
#undef SOCK_DGRAM
#undef SOCK_RAW
#undef IPPROTO_IP
#undef IPPROTO_ICMP
#undef IPPROTO_IGMP
#undef IPPROTO_TCP
#undef IPPROTO_UDP
#undef IPPROTO_RAW
#undef SOL_SOCKET
#undef SO_REUSEADDR
#undef SO_BROADCAST
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef IP_TOS
#undef IP_TTL
#undef IP_HDRINCL
#undef MSG_OOB
#undef MSG_PEEK
#undef MSG_DONTROUTE
#undef INADDR_ANY
#undef INADDR_LOOPBACK
#undef INADDR_BROADCAST
#undef INADDR_NONE
