// What a signal that ends the process leaves behind: nothing. Every signal
// whose default action ends the process and that can be caught removes the
// files recorded here, calls a hook (the progress line's eraser) and ends the
// process by the same signal, with its default action. Only SIGKILL, which
// cannot be caught, and a power cut can leave such a file.
#pragma once

#include <string>

#include <signal.h>

// The files that a signal removes: the temporary output being written. (The
// spool of an input loses its name with every signal held.)
enum CleanupSlot { CLEANUP_OUTPUT, CLEANUP_SLOTS };

// Records the entry `name` of the open folder in the slot; a signal from now
// on removes it. A name too long for a folder entry is left out.
void remove_at_signal(CleanupSlot slot, int folder, const std::string& name);

// The slot's file is gone or kept on purpose: a signal leaves it.
void forget_at_signal(CleanupSlot slot);

// Holds every signal for the calling thread while it lives: a file made and
// recorded in its scope is never left behind by a signal that comes between
// the two. The held signals arrive when it ends.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t old_;
};

// Installs the handler for every such signal, except those that were ignored
// when the process started: they stay ignored. on_signal (when not null) must
// be async-signal-safe.
void clean_up_on_signals(void (*on_signal)());
