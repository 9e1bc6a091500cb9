// The application's life: a cold start, suspension and resumption only inform the engine. A
// network change, which also rebinds every account, is with the accounts (calls/stack_accounts.cpp).
#include "binding/c/c_interface.hpp"
#include "binding/c/ccall.hpp"
#include "binding/c/error.hpp"
#include "binding/stack/stack.hpp"

std::string KelvorStack::hostOfBind() { return UDPSocket::parse(bindAddress()).host; }

void KelvorStack::coldStart() {
    command([&] { Kelvor::call(kelvor_stack_cold_start, handle_, nowMs()); });
}

void KelvorStack::resumed() {
    command([&] { Kelvor::call(kelvor_stack_resumed, handle_, nowMs()); });
}

void KelvorStack::interfaceLost() {
    command([&] { Kelvor::call(kelvor_stack_interface_lost, handle_, nowMs()); });
}

void KelvorStack::nameResolutionLost() {
    command([&] { Kelvor::call(kelvor_stack_name_resolution_lost, handle_, nowMs()); });
}

KelvorStack::Suspended KelvorStack::suspending() {
    return command([&] {
        auto counts = Kelvor::sized<kelvor_suspending_t>();
        Kelvor::call(kelvor_stack_suspending, handle_, nowMs(), &counts);
        return Suspended{counts.unverified, counts.subscriptions, counts.calls};
    });
}
