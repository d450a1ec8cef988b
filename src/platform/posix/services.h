#pragma once
// Stand-in for the service control manager and the registry key of a registered service.
//
// Registrations and running states live in a database directory shared by
// every process on the machine: /var/lib/tarvonio/services, or the directory
// that the environment variable TARVONIO_SERVICE_DB names (a system setting of
// the stand-in, like the registry's location). Changing the database takes the
// rights of an administrator here: the caller must be able to write the
// directory. The database and a driver binary are used only when no other
// user than root and the caller could have chosen them (trusted_path.h): every
// directory from / down to them, and they themselves, owned by root or the
// caller and writable by nobody else (a sticky directory such as /tmp passes
// for what root or the caller owns in it), and a binary must be a regular
// file. A record must be a regular file, owned and writable likewise. Anything
// else is refused with one line to standard error naming the component at
// fault (refusals.h keeps it for the library), and the call fails with
// ERROR_ACCESS_DENIED.
//
// Only kernel-driver services are supported: starting one loads its binary
// (backslashes in the binary path read as separators) through
// kernel_drivers.h, stopping it unloads it.
#include <cstddef>
#include <cstdint>

#include "kernel.h"

namespace tarvonio {

constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

struct ServiceControlHandle;
using SC_HANDLE = ServiceControlHandle*;

constexpr LPCSTR SERVICES_ACTIVE_DATABASEA = "ServicesActive";

constexpr ACCESS_MASK SC_MANAGER_CONNECT = 0x0001;
constexpr ACCESS_MASK SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr ACCESS_MASK SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr ACCESS_MASK SC_MANAGER_LOCK = 0x0008;
constexpr ACCESS_MASK SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr ACCESS_MASK SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
constexpr ACCESS_MASK SC_MANAGER_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x003F;
static_assert(SC_MANAGER_ALL_ACCESS == 0xF003F);

constexpr ACCESS_MASK SERVICE_QUERY_CONFIG = 0x0001;
constexpr ACCESS_MASK SERVICE_CHANGE_CONFIG = 0x0002;
constexpr ACCESS_MASK SERVICE_QUERY_STATUS = 0x0004;
constexpr ACCESS_MASK SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr ACCESS_MASK SERVICE_START = 0x0010;
constexpr ACCESS_MASK SERVICE_STOP = 0x0020;
constexpr ACCESS_MASK SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr ACCESS_MASK SERVICE_INTERROGATE = 0x0080;
constexpr ACCESS_MASK SERVICE_USER_DEFINED_CONTROL = 0x0100;
constexpr ACCESS_MASK SERVICE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x01FF;
static_assert(SERVICE_ALL_ACCESS == 0xF01FF);

constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;

constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;
constexpr DWORD SERVICE_ERROR_SEVERE = 2;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;
static_assert(sizeof(SERVICE_STATUS) == 28);
static_assert(offsetof(SERVICE_STATUS, dwCurrentState) == 4);
static_assert(offsetof(SERVICE_STATUS, dwWaitHint) == 24);

// Only the local machine; the database name is null or SERVICES_ACTIVE_DATABASEA.
SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD desiredAccess);
// serviceType must be SERVICE_KERNEL_DRIVER. The load-order group, tag,
// dependencies, account and password are not kept.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPathName,
                         LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                         LPCSTR password);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// A kernel driver takes no arguments; any given are ignored.
BOOL StartServiceA(SC_HANDLE service, DWORD argumentCount, LPCSTR* arguments);
// SERVICE_CONTROL_STOP and SERVICE_CONTROL_INTERROGATE; a driver accepts no other control.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL CloseServiceHandle(SC_HANDLE handle);

struct RegistryKey;
using HKEY = RegistryKey*;
using PHKEY = HKEY*;
using REGSAM = ACCESS_MASK;
using LSTATUS = LONG;

// A predefined key, as Windows writes it: the sign-extended 32-bit value.
inline const HKEY HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(0x80000002u)));

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_READ = (STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY);
constexpr REGSAM KEY_WRITE = (STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
constexpr REGSAM KEY_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x003F;
static_assert(KEY_READ == 0x20019);

// The keys that exist: HKEY_LOCAL_MACHINE\SYSTEM, its CurrentControlSet, that
// one's Services, and under it one key for each registered service, exactly
// while the service is registered. Names compare without regard to ASCII case.
// The result is the error code; the thread's last error is left alone.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desiredAccess, PHKEY result);
LSTATUS RegCloseKey(HKEY key);

// Not part of the Windows interface: what the database says, for tests.
//
// The binary path registered for a kernel-driver service that the database
// says is running, as a Linux path; false when it is not running, not
// registered, or the path does not fit size bytes with its terminator.
bool runningKernelDriverImage(const char* serviceName, char* imagePath, std::size_t size);

// Makes this process follow the shared running state of a kernel-driver
// service: when the database says it runs and this process has not loaded its
// driver, loads it from the registered binary with the checks of a start
// (ERROR_SUCCESS when loaded, now or before); when the database says it is
// stopped, unloads a driver this process still holds, so new opens fail, and
// answers ERROR_SERVICE_NOT_ACTIVE. A device open calls this first.
DWORD followKernelDriverState(const char* serviceName);

// The same for every kernel driver the database records, before a device is
// opened: the devices of a driver that another process started appear here,
// those of one it stopped disappear. Drivers the database does not record are
// left as they are. Both this and followKernelDriverState read the database
// under its shared lock, so that a start or stop under way in any process,
// whose load and record go together, is seen whole.
void followRecordedKernelDrivers();

}  // namespace tarvonio
