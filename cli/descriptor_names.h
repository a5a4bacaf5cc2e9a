// Names of the process's own descriptors: /dev/stdin, /dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N (by whatever path) and symbolic
// links to them. Such a name means the descriptor that was open under that
// number when the program started, as the shell set it up: a descriptor that
// the program opened itself since (the key, the input, a spool, a temporary
// output) is never what a name on the command line means.
#pragma once

// named_descriptor's result for a path that names no descriptor.
inline constexpr int NOT_A_DESCRIPTOR = -1;
// named_descriptor's result for a descriptor name whose descriptor was not
// open when the program started: such a name is refused.
inline constexpr int NOT_INHERITED = -2;

// Notes which descriptors the process was started with. To be called first
// in main, before anything is opened; until then every descriptor that is
// open counts as inherited.
void note_inherited_descriptors();

// The descriptor that path names, NOT_INHERITED or NOT_A_DESCRIPTOR. The
// symbolic links on the way are followed by their text, except one in a
// sticky folder that others may write to which belongs neither to the caller
// nor to the folder's owner: that name is then not taken as a descriptor's.
int named_descriptor(const char* path);
