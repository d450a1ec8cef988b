#include "driver_service.h"

#include <cstdio>
#include <cstring>

#include "../log/console.h"
#include "../log/log_bridge.h"
#include "../platform/refusals.h"
#include "../platform/win32.h"
#include "adapter_device.h"

namespace tarvonio {

namespace {

// A formatted text fits a buffer when it and its terminator do; one that
// does not is refused, never cut.
bool fitsBuffer(int written, std::size_t size) { return written >= 0 && static_cast<std::size_t>(written) < size; }

// Printing and logging may touch the thread's last error (a Java call does);
// the cause that a failure path leaves must survive them.
class LastErrorKeeper {
public:
    LastErrorKeeper() : saved_(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    DWORD saved_;
};

void printNotFound(const char* directory, const char* stem, const char* extension) {
    LastErrorKeeper keeper;
    consoleFormat("Could not find files (%s.%s) in directory (%s).\n", stem, extension, directory);
}

// Starts the service unless a query says it runs. False when the start
// failed; both handles are closed then and the start's error is the thread's
// last error.
bool startUnlessRunning(SC_HANDLE manager, SC_HANDLE service) {
    SERVICE_STATUS status;
    if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING) return true;
    consoleFormat("Calling startservice\n");
    clearLastRefusal();
    if (StartServiceA(service, 0, nullptr)) return true;
    DWORD error = GetLastError();
    // Another process may have started it meanwhile.
    if (error == ERROR_SERVICE_ALREADY_RUNNING || error == ERROR_ALREADY_EXISTS) return true;
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    consoleFormat("PacketOpenAdapterNPF: StartService failed, LastError=%d\n", static_cast<int>(error));
    // The system's own reason, for whoever reads the log rather than standard error.
    const char* refusal = lastRefusal();
    if (refusal[0] != '\0') logFormat(LogLevel::Severe, "Native : %s", refusal);
    char words[256];
    systemErrorText(error, words, sizeof words);
    recordFailureReason(static_cast<int>(error), "the capture driver service did not start: %s%s%s", words,
                        refusal[0] != '\0' ? "; " : "", refusal);
    SetLastError(error);
    return false;
}

// The current directory as a full path with its trailing separator, in
// kDriverPathSize bytes; false when it does not fit or cannot be had.
bool currentDirectory(char* directory, DWORD* error) {
    DWORD length = GetFullPathNameA(".\\", kDriverPathSize, directory, nullptr);
    if (length != 0 && length < kDriverPathSize) return true;
    *error = length == 0 ? GetLastError() : static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE);
    return false;
}

// Where full paths are not written with backslashes, a backslash in the
// current directory's name would become a separator when the registered
// binary path is read back, naming another file: such a directory is refused
// with one line. True when it was.
bool refusedForBackslash(const char* directory) {
    std::size_t length = std::strlen(directory);
    if (length == 0 || directory[length - 1] == '\\' || std::strchr(directory, '\\') == nullptr) return false;
    int shown = static_cast<int>(length > 1 ? length - 1 : length);  // without the trailing separator
    LastErrorKeeper keeper;
    logFormat(LogLevel::Severe, "Native : the working directory's name holds a backslash: %.*s", shown, directory);
    recordFailureReason(ERROR_INVALID_NAME, "the working directory's name holds a backslash: %.*s", shown, directory);
    return true;
}

// Opens the service with access and starts it unless it runs. False when the
// start failed and both handles are closed; an open that fails prints its
// line with openFailure and leaves its error as the thread's last error.
bool openAndStart(SC_HANDLE manager, DWORD access, const char* openFailure) {
    SC_HANDLE service = OpenServiceA(manager, kCaptureServiceName, access);
    if (service == nullptr) {
        LastErrorKeeper keeper;
        consoleFormat(openFailure, static_cast<int>(GetLastError()));
        return true;
    }
    if (!startUnlessRunning(manager, service)) return false;
    CloseServiceHandle(service);
    return true;
}

}  // namespace

void loadCaptureDriver() {
    logMessage(LogLevel::Finest, "Loading tarvo packet driver...");
    char directory[kDriverPathSize];
    DWORD error = ERROR_SUCCESS;
    if (currentDirectory(directory, &error) && refusedForBackslash(directory)) {
        SetLastError(ERROR_INVALID_NAME);
        return;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
    if (manager == nullptr) {
        LastErrorKeeper keeper;
        logMessage(LogLevel::Finest, "OpenSCManager failed! ");
        return;
    }
    bool registered = false;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCaptureServiceKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        registered = true;
    } else {
        registered = installCaptureDriver();
    }
    bool managerOpen = true;
    if (registered) {
        managerOpen = openAndStart(manager, SERVICE_START | SERVICE_QUERY_STATUS, "OpenService failed! Error=%d");
    } else if (installCaptureDriver()) {
        // This handle cannot query, so the start is always attempted: what
        // peers see printed depends on it.
        managerOpen = openAndStart(manager, SERVICE_START, "OpenService failed! LastError=%d");
    }
    if (managerOpen) {
        LastErrorKeeper keeper;
        CloseServiceHandle(manager);
    }
}

bool stopCaptureDriver() {
    logMessage(LogLevel::Finest, "Stopping TarvoPacket service...\n");
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return false;
    SC_HANDLE service = OpenServiceA(manager, kCaptureServiceName, SERVICE_ALL_ACCESS);
    if (service == nullptr) {
        LastErrorKeeper keeper;
        CloseServiceHandle(manager);
        return false;
    }
    SERVICE_STATUS status;
    bool stopped = ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE;
    LastErrorKeeper keeper;
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return stopped;
}

bool installCaptureDriver() {
    logMessage(LogLevel::Info, "Installing TarvoPacket driver.\n");
    char driverPath[kDriverPathSize];
    if (!findDriverFile(kDriverDirectories[0], kDriverFileStem, kDriverFileExtension, driverPath) &&
        !findDriverFile(kDriverDirectories[1], kDriverFileStem, kDriverFileExtension, driverPath)) {
        LastErrorKeeper keeper;
        recordFailureReason(static_cast<int>(GetLastError()), "no driver file %s*.%s in %s and %s", kDriverFileStem,
                            kDriverFileExtension, kDriverDirectories[0], kDriverDirectories[1]);
        consoleFormat("Could not install tarvopacket.sys driver\n");
        return false;
    }

    // The chosen path begins with ".\", which the full directory replaces.
    char directory[kDriverPathSize];
    char binaryPath[kDriverPathSize];
    DWORD error = ERROR_FILENAME_EXCED_RANGE;
    bool haveDirectory = currentDirectory(directory, &error);
    if (haveDirectory && refusedForBackslash(directory)) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    bool formed = haveDirectory && fitsBuffer(std::snprintf(binaryPath, sizeof binaryPath, "%s%s", directory,
                                                            driverPath + 2),
                                              sizeof binaryPath);
    if (!formed) {
        logMessage(LogLevel::Severe, "Could not Install TarvoPacket driver.");
        SetLastError(error);
        return false;
    }
    consoleFormat("Found tarvopacket.sys in %s\n", binaryPath);

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return false;
    SC_HANDLE service = CreateServiceA(manager, kCaptureServiceName, kCaptureServiceDisplayName, SERVICE_ALL_ACCESS,
                                       SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binaryPath,
                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    bool installed = service != nullptr;
    DWORD saved = ERROR_SUCCESS;
    if (installed) {
        CloseServiceHandle(service);
    } else {
        saved = GetLastError();
        // Registered by an earlier run or by another process meanwhile.
        if (saved == ERROR_SERVICE_EXISTS) {
            installed = true;
            saved = ERROR_SUCCESS;
        }
    }
    if (!installed) logMessage(LogLevel::Severe, "Could not Install TarvoPacket driver.");
    CloseServiceHandle(manager);
    SetLastError(saved);
    return installed;
}

bool findDriverFile(const char* directory, const char* stem, const char* extension, char* result) {
    char pattern[kDriverPathSize];
    result[0] = '\0';
    if (!fitsBuffer(std::snprintf(pattern, sizeof pattern, "%s\\%s*.%s", directory, stem, extension),
                    sizeof pattern)) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        printNotFound(directory, stem, extension);
        return false;
    }
    WIN32_FIND_DATAA entry;
    HANDLE search = FindFirstFileA(pattern, &entry);
    if (search == INVALID_HANDLE_VALUE) {
        printNotFound(directory, stem, extension);
        return false;
    }
    // Compared with the whole path of the choice, not its bare name: since
    // the directories begin with ".", an equally long later name always wins.
    std::size_t bestLength = 0;
    bool fits = true;
    do {
        std::size_t length = std::strlen(entry.cFileName);
        if (length > bestLength || (length == bestLength && std::strcmp(result, entry.cFileName) < 0)) {
            fits = fitsBuffer(std::snprintf(result, kDriverPathSize, "%s\\%s", directory, entry.cFileName),
                              kDriverPathSize);
            bestLength = length;
        }
    } while (fits && FindNextFileA(search, &entry));
    FindClose(search);
    if (!fits) {
        result[0] = '\0';
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    return true;
}

}  // namespace tarvonio
