// What every program does first, before it opens anything.
#pragma once

// Makes the process non-dumpable: a crash or a signal that would dump core
// writes no core file and hands nothing to a core handler, and only a
// privileged process may attach a debugger or read its memory, since the
// process holds a key. Notes the descriptors that the process was started
// with (see descriptor_names.h); and when standard output was closed, the
// messages go to standard error from now on (print_messages_if_stdout_closed).
void start_program();
