#pragma once
// The one place that knows which operating system it is on. The library is
// written against the Windows interfaces; elsewhere a stand-in over Linux
// supplies the same names, types, constants and error codes in namespace
// tarvonio, where the library's own code lives.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mmsystem.h>
#else
#include "posix/kernel.h"
#include "posix/winsock.h"
#include "posix/files.h"
#include "posix/services.h"
#include "posix/iphelper.h"
#endif
