// Handles, events and waits.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel_objects.h"
#include "test_hooks.h"

namespace tarvonio {

namespace {

// ---------------------------------------------------------------- handles

// Never destroyed: static objects of the library may still close handles
// while the process exits.
struct HandleTable {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
    // Multiples of four, as Windows hands them out; never null, never
    // INVALID_HANDLE_VALUE.
    std::uintptr_t next = 0x100;
};

HandleTable& handleTable() {
    static auto* table = new HandleTable;
    return *table;
}

// ---------------------------------------------------------------- events

// The event's own state is an eventfd whose count is non-zero while it is
// set, so a wait is one poll over it and, for a device's event, the device's
// descriptor: no thread spins and SetEvent wakes a waiter at once.
class Event final : public KernelObject {
public:
    Event(int state, bool manual) : stateDescriptor(state), manualReset(manual) {}
    ~Event() override;

    void set() {
        std::uint64_t one = 1;
        // Cannot fail short of a count near 2^64.
        ssize_t written = ::write(stateDescriptor, &one, sizeof one);
        (void)written;
    }
    void reset() {
        std::uint64_t count;
        ssize_t taken = ::read(stateDescriptor, &count, sizeof count);
        (void)taken;
    }
    // After a poll saw the event signalled: an auto-reset event is taken by
    // this waiter only if no other waiter took it first.
    bool take(bool stateReady, bool deviceReady) {
        if (manualReset || deviceReady) return true;
        if (!stateReady) return false;
        std::uint64_t count;
        return ::read(stateDescriptor, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    }
    // The driver keeps frames of its own beyond what the descriptor shows.
    // The flag spares a waiter any system call while they last; the
    // descriptor wakes a waiter that is already polling.
    void setDataHeld(bool held) {
        if (dataHeld.exchange(held) == held) return;
        std::uint64_t count = 1;
        ssize_t done = held ? ::write(heldDescriptor, &count, sizeof count) : ::read(heldDescriptor, &count, sizeof count);
        (void)done;
    }

    std::string name;  // empty for an unnamed event
    const int stateDescriptor;
    const bool manualReset;
    // A device's event only: a duplicate of the device's descriptor, and the
    // driver's own data. -1 for other events.
    int watchedDescriptor = -1;
    int heldDescriptor = -1;
    std::atomic<bool> dataHeld{false};
};

struct EventNamespace {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Event>> events;
};

EventNamespace& eventNamespace() {
    static auto* names = new EventNamespace;
    return *names;
}

Event::~Event() {
    if (!name.empty()) {
        // No shared pointer to an event is released while this lock is held,
        // so taking it here cannot deadlock. A new event may have taken the
        // name meanwhile; that entry stays.
        std::lock_guard<std::mutex> lock(eventNamespace().mutex);
        auto entry = eventNamespace().events.find(name);
        if (entry != eventNamespace().events.end() && entry->second.expired()) eventNamespace().events.erase(entry);
    }
    ::close(stateDescriptor);
    if (watchedDescriptor >= 0) ::close(watchedDescriptor);
    if (heldDescriptor >= 0) ::close(heldDescriptor);
}

bool startsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        char a = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text - 'A' + 'a') : *text;
        if (a != *prefix) return false;
    }
    return true;
}

// One namespace serves Global\, Local\ and bare names.
std::string kernelName(const char* name) {
    if (startsWithNoCase(name, "global\\")) return name + 7;
    if (startsWithNoCase(name, "local\\")) return name + 6;
    return name;
}

std::shared_ptr<Event> newEvent(bool manualReset, bool initialState, DWORD* error) {
    int state = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state < 0) {
        *error = errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_GEN_FAILURE;
        return nullptr;
    }
    try {
        return std::make_shared<Event>(state, manualReset);
    } catch (const std::bad_alloc&) {
        ::close(state);
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
}

// A device's event watches a duplicate of the device's descriptor, so it
// never polls a number that has meanwhile come to name something else.
std::shared_ptr<Event> newDeviceEvent(int descriptor, DWORD* error) {
    std::shared_ptr<Event> event = newEvent(true, false, error);
    if (event == nullptr) return nullptr;
    event->watchedDescriptor = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    event->heldDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event->watchedDescriptor < 0 || event->heldDescriptor < 0) {
        *error = errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    return event;
}

// Finds the event of a name or makes it with `make`. *existed tells which; a
// made event is registered under the name before anyone else can look it up.
template <typename Make>
std::shared_ptr<Event> findOrMakeEvent(const std::string& name, bool mayOpenExisting, Make make, bool* existed,
                                       DWORD* error) {
    std::shared_ptr<Event> event;
    *existed = false;
    std::lock_guard<std::mutex> lock(eventNamespace().mutex);
    auto entry = eventNamespace().events.find(name);
    if (entry != eventNamespace().events.end()) event = entry->second.lock();
    if (event != nullptr) {
        *existed = true;
        if (!mayOpenExisting) *error = ERROR_ALREADY_EXISTS;
        return mayOpenExisting ? event : nullptr;
    }
    event = make(error);
    if (event == nullptr) return nullptr;
    try {
        eventNamespace().events[name] = event;
        event->name = name;
    } catch (const std::bad_alloc&) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    return event;
}

std::shared_ptr<Event> eventOfHandle(HANDLE handle) {
    return std::dynamic_pointer_cast<Event>(objectOfHandle(handle));
}

// ---------------------------------------------------------------- waits

std::int64_t monotonicNanos() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class Deadline {
public:
    explicit Deadline(DWORD milliseconds)
        : forever_(milliseconds == INFINITE), end_(monotonicNanos() + static_cast<std::int64_t>(milliseconds) * 1000000) {}
    // What poll is to wait now: -1 for ever, 0 once the deadline has passed.
    // Rounded up so that a wait never ends early; longer waits than poll
    // takes are continued by the caller.
    int pollMillis() const {
        if (forever_) return -1;
        std::int64_t left = end_ - monotonicNanos();
        if (left <= 0) return 0;
        std::int64_t millis = (left + 999999) / 1000000;
        return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
    }

private:
    bool forever_;
    std::int64_t end_;
};

struct Readiness {
    bool state = false;
    bool device = false;  // the device's descriptor or the driver's own data
    bool any() const { return state || device; }
};

// Polls the events' descriptors once, for at most `millis`; false when poll failed.
bool pollEvents(const std::vector<Event*>& events, int millis, std::vector<Readiness>* readiness) {
    std::vector<::pollfd> entries;
    entries.reserve(events.size() * 3);
    for (Event* event : events) {
        entries.push_back({event->stateDescriptor, POLLIN, 0});
        if (event->watchedDescriptor >= 0) {
            entries.push_back({event->watchedDescriptor, POLLIN, 0});
            entries.push_back({event->heldDescriptor, POLLIN, 0});
        }
    }
    int ready;
    do {
        ready = ::poll(entries.data(), entries.size(), millis);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return false;
    readiness->assign(events.size(), Readiness{});
    std::size_t next = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        (*readiness)[i].state = (entries[next++].revents & POLLIN) != 0;
        if (events[i]->watchedDescriptor >= 0) {
            // A pending error on the device counts too: the next read reports it.
            bool watched = (entries[next++].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            bool held = (entries[next++].revents & POLLIN) != 0;
            (*readiness)[i].device = watched || held;
        }
    }
    return true;
}

DWORD waitFailed() {
    SetLastError(ERROR_GEN_FAILURE);
    return WAIT_FAILED;
}

DWORD waitForAny(const std::vector<Event*>& events, DWORD milliseconds) {
    // Frames that the driver holds already: no need to ask the system.
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i]->dataHeld.load(std::memory_order_acquire)) return WAIT_OBJECT_0 + static_cast<DWORD>(i);
    }
    Deadline deadline(milliseconds);
    std::vector<Readiness> readiness;
    for (;;) {
        int millis = deadline.pollMillis();
        if (!pollEvents(events, millis, &readiness)) return waitFailed();
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (readiness[i].any() && events[i]->take(readiness[i].state, readiness[i].device)) {
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            }
        }
        if (millis == 0) return WAIT_TIMEOUT;
    }
}

// All at once: waits for the ones not yet signalled, then looks at all
// again. Auto-reset events are taken one by one, not atomically.
DWORD waitForAll(const std::vector<Event*>& events, DWORD milliseconds) {
    Deadline deadline(milliseconds);
    std::vector<Readiness> readiness;
    for (;;) {
        if (!pollEvents(events, 0, &readiness)) return waitFailed();
        std::vector<Event*> notYet;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (!readiness[i].any()) notYet.push_back(events[i]);
        }
        if (notYet.empty()) {
            bool allTaken = true;
            for (std::size_t i = 0; i < events.size() && allTaken; ++i) {
                allTaken = events[i]->take(readiness[i].state, readiness[i].device);
            }
            if (allTaken) return WAIT_OBJECT_0;
            continue;
        }
        int millis = deadline.pollMillis();
        if (millis == 0) return WAIT_TIMEOUT;
        std::vector<Readiness> ignored;
        if (!pollEvents(notYet, millis, &ignored)) return waitFailed();
    }
}

}  // namespace

HANDLE openHandle(std::shared_ptr<KernelObject> object) {
    HandleTable& table = handleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    try {
        std::uintptr_t value = table.next;
        while (value == 0 || table.objects.count(value) != 0) value += 4;
        table.objects.emplace(value, std::move(object));
        table.next = value + 4;
        return reinterpret_cast<HANDLE>(value);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

std::shared_ptr<KernelObject> objectOfHandle(HANDLE handle) {
    HandleTable& table = handleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto entry = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return entry == table.objects.end() ? nullptr : entry->second;
}

BOOL CloseHandle(HANDLE handle) {
    std::shared_ptr<KernelObject> object;
    {
        HandleTable& table = handleTable();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto entry = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (entry == table.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = std::move(entry->second);
        table.objects.erase(entry);
    }
    // The object goes, if this was its last holder, outside the lock: closing
    // a device calls into its driver.
    object.reset();
    return TRUE;
}

std::size_t openHandleCount() {
    HandleTable& table = handleTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    return table.objects.size();
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    DWORD error = ERROR_SUCCESS;
    bool existed = false;
    std::shared_ptr<Event> event;
    auto make = [&](DWORD* failure) { return newEvent(manualReset != FALSE, initialState != FALSE, failure); };
    if (name == nullptr || *name == '\0') {
        event = make(&error);
    } else {
        event = findOrMakeEvent(kernelName(name), true, make, &existed, &error);
    }
    if (event == nullptr) {
        SetLastError(error);
        return nullptr;
    }
    HANDLE handle = openHandle(std::move(event));
    if (handle == nullptr) return nullptr;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL SetEvent(HANDLE handle) {
    std::shared_ptr<Event> event = eventOfHandle(handle);
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    std::shared_ptr<Event> event = eventOfHandle(handle);
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<Event> event = eventOfHandle(handle);
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return waitForAny({event.get()}, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The shared pointers keep every event alive while the wait runs, even
    // when another thread closes its handle.
    std::vector<std::shared_ptr<Event>> held;
    std::vector<Event*> events;
    for (DWORD i = 0; i < count; ++i) {
        held.push_back(eventOfHandle(handles[i]));
        if (held.back() == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        events.push_back(held.back().get());
    }
    return waitAll ? waitForAll(events, milliseconds) : waitForAny(events, milliseconds);
}

DWORD createDeviceEvent(const char* name, int descriptor, std::shared_ptr<KernelObject>* event) {
    DWORD error = ERROR_SUCCESS;
    bool existed = false;
    auto make = [descriptor](DWORD* failure) { return newDeviceEvent(descriptor, failure); };
    std::shared_ptr<Event> made =
        name == nullptr || *name == '\0' ? make(&error) : findOrMakeEvent(kernelName(name), false, make, &existed, &error);
    if (made == nullptr) return error;
    *event = std::move(made);
    return ERROR_SUCCESS;
}

void signalEvent(KernelObject& object) {
    if (auto* event = dynamic_cast<Event*>(&object)) event->set();
}

void setEventDataHeld(KernelObject& object, bool held) {
    auto* event = dynamic_cast<Event*>(&object);
    if (event != nullptr && event->heldDescriptor >= 0) event->setDataHeld(held);
}

}  // namespace tarvonio
