// The main of every group of the Windows suite. Options: --dll=PATH (the
// library), --reached=PATH (written at the end: the exports the group looked
// up, one a line), and what the group itself reads.
#include "suite.h"

#include <cstdio>
#include <fstream>
#include <memory>

#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <iphlpapi.h>

namespace windows_suite {

namespace {

// Starts one group of GoogleTest tests against a DLL named on the command line and supplies the
// helpers its tests share. main stores the arguments here first, because option searches them and
// library passes the dll option through hostPath for its single load. The tests then run against
// that library, and main writes out the names it reports as reached.
std::vector<std::string> arguments;

}  // namespace

std::string option(const std::string& name) {
    const std::string prefix = "--" + name + "=";
    for (const std::string& argument : arguments) {
        // The prefix includes the equals sign, so --dll=x answers dll but not dl; the first match
        // wins.
        if (argument.compare(0, prefix.size(), prefix) == 0) return argument.substr(prefix.size());
    }
    return "";
}

std::string hostPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return path;
    std::string windowsPath = "Z:" + path;
    for (char& c : windowsPath) {
        if (c == '/') c = '\\';
    }
    return windowsPath;
}

jnihost::Library& library() {
    // Built on the first call, so arguments must be filled by then.
    static jnihost::Library loaded(hostPath(option("dll")));
    return loaded;
}

jnihost::Vm& processVm() {
    static jnihost::Vm vm;
    return vm;
}

std::string capturedStdout(const std::function<void()>& run) {
    // Text already buffered goes to the real output before descriptor 1 moves; the flush after the
    // run puts the rest in the file before it moves back.
    std::fflush(stdout);
    // In the working directory: a temporary file of the C library may land in a drive's root.
    std::FILE* file = std::fopen("captured-stdout.txt", "w+b");
    if (file == nullptr) {
        ADD_FAILURE() << "no temporary file for standard output";
        run();
        return "";
    }
    const int saved = _dup(1);
    _dup2(_fileno(file), 1);
    run();
    std::fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
    std::string text;
    // Descriptor 1 shared this file's position, which now stands after the captured text.
    std::rewind(file);
    char chunk[4096];
    std::size_t read;
    while ((read = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, read);
    std::fclose(file);
    return text;
}

std::vector<ListedAdapter> listedAdapters() {
    ULONG length = 0;
    // This call only reports the bytes needed; the second one fills the buffer.
    GetAdaptersInfo(nullptr, &length);
    std::vector<unsigned char> buffer(length);
    auto* list = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    std::vector<ListedAdapter> adapters;
    if (length == 0 || GetAdaptersInfo(list, &length) != NO_ERROR) return adapters;
    for (const IP_ADAPTER_INFO* info = list; info != nullptr; info = info->Next) {
        adapters.push_back({info->AdapterName, info->IpAddressList.IpAddress.String, info->Description,
                            info->GatewayList.IpAddress.String, static_cast<std::uint32_t>(info->Type)});
    }
    return adapters;
}

std::vector<std::string> deviceOpenLines(std::size_t capacity) {
    std::vector<std::string> lines;
    for (const ListedAdapter& adapter : listedAdapters()) {
        // Checked before the push, so a capacity of 0 gives no lines.
        if (lines.size() == capacity) break;
        lines.push_back("attempting symbolic link : \\\\.\\Global\\TARVOPACKET_" + adapter.name);
    }
    return lines;
}

}  // namespace windows_suite

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has already removed its own flags here.
    windows_suite::arguments.assign(argv + 1, argv + argc);
    if (!windows_suite::library().loaded()) {
        std::fprintf(stderr, "%s\n", windows_suite::library().loadError().c_str());
        return 2;
    }
    const int status = RUN_ALL_TESTS();
    const std::string reached = windows_suite::option("reached");
    if (!reached.empty()) {
        std::ofstream out(windows_suite::hostPath(reached), std::ios::binary);
        for (const std::string& name : windows_suite::library().reached()) out << name << '\n';
    }
    return status;
}
