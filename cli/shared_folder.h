// Sticky folders that others may write to, such as /tmp: anyone may put a
// name there, so a name there may have been planted for the run. The kernel
// guards them (fs.protected_symlinks, fs.protected_regular), but only where
// the system's settings ask for it and not where a program follows links
// itself; these rules are kept here always, also for a privileged caller.
#pragma once

#include <sys/stat.h>

// Links followed by their text, at most this many for one path, as the
// kernel allows.
inline constexpr int MAX_LINK_HOPS = 40;

// A sticky folder that its group or everybody may write to.
bool is_shared_sticky(const struct stat& folder);

// True when an entry of the folder (a symbolic link to follow, or a file to
// replace or write) may be used: the folder is no shared sticky one, or the
// entry belongs to the caller (the effective user) or to the folder's owner.
bool may_use_entry(const struct stat& folder, const struct stat& entry);
