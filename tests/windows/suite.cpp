// The main of every group of the Windows suite. Options: --dll=PATH (the
// library), --reached=PATH (written at the end: the exports the group looked
// up, one a line), and what the group itself reads.
#include "suite.h"

#include <cstdio>
#include <fstream>
#include <memory>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace windows_suite {

namespace {

std::vector<std::string> arguments;

}  // namespace

std::string option(const std::string& name) {
    const std::string prefix = "--" + name + "=";
    for (const std::string& argument : arguments) {
        if (argument.compare(0, prefix.size(), prefix) == 0) return argument.substr(prefix.size());
    }
    return "";
}

std::string hostPath(const std::string& path) {
#ifdef _WIN32
    if (path.empty() || path[0] != '/') return path;
    std::string windowsPath = "Z:" + path;
    for (char& c : windowsPath) {
        if (c == '/') c = '\\';
    }
    return windowsPath;
#else
    return path;
#endif
}

jnihost::Library& library() {
    static jnihost::Library loaded(hostPath(option("dll")));
    return loaded;
}

jnihost::Vm& processVm() {
    static jnihost::Vm vm;
    return vm;
}

std::string capturedStdout(const std::function<void()>& run) {
    std::fflush(stdout);
    // In the working directory: a temporary file of the C library may land in a drive's root.
    std::FILE* file = std::fopen("captured-stdout.txt", "w+b");
    if (file == nullptr) {
        ADD_FAILURE() << "no temporary file for standard output";
        run();
        return "";
    }
#ifdef _WIN32
    const int saved = _dup(1);
    _dup2(_fileno(file), 1);
#else
    const int saved = dup(1);
    dup2(fileno(file), 1);
#endif
    run();
    std::fflush(stdout);
#ifdef _WIN32
    _dup2(saved, 1);
    _close(saved);
#else
    dup2(saved, 1);
    close(saved);
#endif
    std::string text;
    std::rewind(file);
    char chunk[4096];
    std::size_t read;
    while ((read = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, read);
    std::fclose(file);
    return text;
}

}  // namespace windows_suite

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    windows_suite::arguments.assign(argv + 1, argv + argc);
    if (!windows_suite::library().loaded()) {
        std::fprintf(stderr, "%s\n", windows_suite::library().loadError().c_str());
        return 2;
    }
    const int status = RUN_ALL_TESTS();
    const std::string reached = windows_suite::option("reached");
    if (!reached.empty()) {
        std::ofstream out(windows_suite::hostPath(reached));
        for (const std::string& name : windows_suite::library().reached()) out << name << '\n';
    }
    return status;
}
