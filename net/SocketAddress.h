#pragma once
// The system's socket address types (sockaddr_storage, sockaddr_in, sockaddr_in6, socklen_t),
// the address families and inet_pton/inet_ntop, from wherever this platform declares them.
// The one place outside the platform units that knows there are two platforms.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
