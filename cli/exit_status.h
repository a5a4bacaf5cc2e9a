// Exit statuses of the command lines.
#pragma once

// Some messages end the program with the number of characters printed. An
// exit status is taken modulo 256, so the count is capped at 255: a long path
// must never turn a failure into status 0. A failed print (negative) gives 255.
inline int printed_status(int printed)
{
    return printed < 0 || printed > 255 ? 255 : printed;
}

inline constexpr int FAILURE_STATUS = 1;
