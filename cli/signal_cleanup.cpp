#include "signal_cleanup.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

namespace {

struct Slot {
    int folder;
    char name[NAME_MAX + 1];
    std::atomic<bool> set{false};
};

Slot slots[CLEANUP_SLOTS];
void (*signal_hook)() = nullptr;

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flags");

// The signals whose default action ends the process: those a user or the
// system sends, the limits, and the crash signals. SIGKILL and SIGSTOP
// cannot be caught.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM,
    SIGPROF, SIGPOLL, SIGPWR,  SIGSYS,  SIGSTKFLT, SIGBUS,  SIGSEGV, SIGFPE,  SIGILL,  SIGABRT, SIGTRAP,
};

// Only async-signal-safe calls: unlinkat, the hook (write), raise.
extern "C" void end_by_signal(int sig)
{
    for (Slot& slot : slots)
        if (slot.set.load())
            unlinkat(slot.folder, slot.name, 0);
    if (signal_hook)
        signal_hook();
    // The handler was reset to the default on entry, and the signal is held
    // until the handler returns: then it ends the process as it would have.
    // A crash signal that the fault raises comes again at the same
    // instruction, now with the default action.
    raise(sig);
}

void catch_signal(int sig, const struct sigaction& action)
{
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
        sigaction(sig, &action, nullptr);
}

}  // namespace

void remove_at_signal(CleanupSlot slot, int folder, const std::string& name)
{
    Slot& s = slots[slot];
    s.set.store(false);
    if (name.size() >= sizeof s.name)
        return;
    s.folder = folder;
    std::memcpy(s.name, name.c_str(), name.size() + 1);
    s.set.store(true);
}

void forget_at_signal(CleanupSlot slot)
{
    slots[slot].set.store(false);
}

SignalsHeld::SignalsHeld()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
}

SignalsHeld::~SignalsHeld()
{
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void clean_up_on_signals(void (*on_signal)())
{
    signal_hook = on_signal;
    struct sigaction action {};
    action.sa_handler = end_by_signal;
    action.sa_flags = SA_RESETHAND;
    // No other signal interrupts the cleanup.
    sigfillset(&action.sa_mask);
    for (const int sig : ENDING_SIGNALS)
        catch_signal(sig, action);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        catch_signal(sig, action);
}
