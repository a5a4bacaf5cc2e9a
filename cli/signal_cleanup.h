// What a signal that ends the process leaves behind: nothing. Every signal
// whose default action ends the process and that can be caught removes the
// files recorded here, calls a hook (the progress line's eraser) and ends the
// process by the same signal, with its default action. Only SIGKILL, which
// cannot be caught, and a power cut can leave such a file.
#pragma once

#include <string>

// The files that a signal removes: the temporary output being written, and
// the spool of an input while it still has a name.
enum CleanupSlot { CLEANUP_OUTPUT, CLEANUP_SPOOL, CLEANUP_SLOTS };

// Records path in the slot; a signal from now on removes it. A path too long
// for the record is left out (a signal then leaves it behind).
void remove_at_signal(CleanupSlot slot, const std::string& path);

// The slot's file is gone or kept on purpose: a signal leaves it.
void forget_at_signal(CleanupSlot slot);

// Installs the handler for every such signal, except those that were ignored
// when the process started: they stay ignored. on_signal (when not null) must
// be async-signal-safe.
void clean_up_on_signals(void (*on_signal)());
