#pragma once
// A send batch at real-time priority, so that ordinary threads busy on every
// core cannot hold its packets back: on where the system grants it, unless
// -Dtarvonio.realtime=false.
#include <optional>

#include "../platform/realtime.h"

namespace tarvonio {

// Raises the calling thread for its scope and puts its attributes back when
// the scope ends, however it ends. Where the thread cannot be raised, the
// batch runs as it is and one FINE line says so, once per process.
class RealtimeBatch {
public:
    RealtimeBatch();
    ~RealtimeBatch();
    RealtimeBatch(const RealtimeBatch&) = delete;
    RealtimeBatch& operator=(const RealtimeBatch&) = delete;

    bool raised() const { return scope_.has_value() && scope_->raised(); }

private:
    std::optional<RealtimeScope> scope_;
};

// Tests only: the next refusal is told again.
void forgetRealtimeRefusalForTests();

}  // namespace tarvonio
