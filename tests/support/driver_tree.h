#pragma once
// A temporary tree for the driver service tests: an agent directory that
// becomes the current directory, a service database of its own (through
// TARVONIO_SERVICE_DB) and driver files copied from TEST_DRIVER_IMAGE.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/posix/kernel_drivers.h"

namespace tarvonio::testing {

class DriverTree {
public:
    DriverTree() {
        char pattern[] = "/tmp/tarvonio-driver-XXXXXX";
        root_ = mkdtemp(pattern);
        chmod(root_.c_str(), 0755);
        std::filesystem::create_directory(agent());
        char* previous = getcwd(nullptr, 0);
        previousDirectory_ = previous;
        std::free(previous);
        if (chdir(agent().c_str()) != 0) std::abort();
        setenv("TARVONIO_SERVICE_DB", database().c_str(), 1);
    }
    ~DriverTree() {
        // The placeholder loader keeps its loaded services per process.
        unloadKernelDriver("TARVOPACKETVER1");
        unloadKernelDriver("OTHER");
        unsetenv("TARVONIO_SERVICE_DB");
        if (chdir(previousDirectory_.c_str()) != 0) std::abort();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    DriverTree(const DriverTree&) = delete;
    DriverTree& operator=(const DriverTree&) = delete;

    const std::string& root() const { return root_; }
    // The current directory, as getcwd gives it.
    std::string agent() const { return root_ + "/agent"; }
    std::string database() const { return root_ + "/db"; }
    std::string recordOf(const std::string& upperName) const { return database() + "/" + upperName + ".service"; }

    // Copies the driver image to path (absolute, or relative to the agent
    // directory), making the directories on the way.
    std::string placeDriver(const std::string& path, mode_t mode = 0644) const {
        std::string target = path[0] == '/' ? path : agent() + "/" + path;
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::filesystem::copy_file(TEST_DRIVER_IMAGE, target, std::filesystem::copy_options::overwrite_existing);
        chmod(target.c_str(), mode);
        return target;
    }

    std::string placeText(const std::string& path, const std::string& text) const {
        std::string target = path[0] == '/' ? path : agent() + "/" + path;
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::ofstream(target) << text;
        chmod(target.c_str(), 0644);
        return target;
    }

private:
    std::string root_;
    std::string previousDirectory_;
};

}  // namespace tarvonio::testing
