#include "send_report.h"

namespace tarvonio {

namespace {
thread_local SendOutcomes* noting = nullptr;
}  // namespace

SendOutcomes::SendOutcomes(const StackSession& session, const SendReport& report, std::size_t count)
    : session_(session), report_(report), count_(count), previous_(noting) {
    if (report_.errors != nullptr) {
        for (std::size_t i = 0; i < count_; ++i) report_.errors[i] = 0;
    }
    if (report_.stamps != nullptr) {
        for (std::size_t i = 0; i < count_; ++i) report_.stamps[i] = -1;
    }
    noting = this;
}

SendOutcomes::~SendOutcomes() { noting = previous_; }

void SendOutcomes::notTried() {
    if (report_.errors != nullptr && current_ < count_) report_.errors[current_] = kNotTried;
}

void SendOutcomes::failed(const StackSession& session, std::int32_t error) {
    SendOutcomes* call = noting;
    if (call == nullptr || &call->session_ != &session || call->current_ >= call->count_) return;
    if (call->report_.errors != nullptr) call->report_.errors[call->current_] = error;
    if (call->report_.failed != nullptr) call->report_.failed(call->report_.context, call->current_, error);
}

void SendOutcomes::stamped(const StackSession& session, std::int64_t stamp) {
    SendOutcomes* call = noting;
    if (call == nullptr || &call->session_ != &session || call->current_ >= call->count_) return;
    if (call->report_.stamps != nullptr) call->report_.stamps[call->current_] = stamp;
}

}  // namespace tarvonio
