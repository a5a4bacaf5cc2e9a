/*
 * Judges a folder entry from stat results that the caller has already fetched.
 */
#include "shared_folder.h"

#include <unistd.h>

bool is_shared_sticky(const struct stat& folder)
{
    // Mode 1777 passes; 0777 and 1755 do not.
    return (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool may_use_entry(const struct stat& folder, const struct stat& entry)
{
    return !is_shared_sticky(folder) || entry.st_uid == geteuid() || entry.st_uid == folder.st_uid;
}
