// Runs as other users: root passes every permission check, so the cases
// about permissions, owners and shared folders run a program (or plant a
// file) as an ordinary user, in a child that drops to it.
#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

namespace test {

// The user 65534 (nobody): the one that runs are dropped to when the tests
// run as root. A second one, PLANTER, stands for another user of a shared
// folder.
inline constexpr uid_t UNPRIVILEGED = 65534;
inline constexpr uid_t PLANTER = 1000;

// A memory checker that the runs go through writes logs that a run as
// another user could not.
bool runs_as_another_user_are_checked();

// In a child: becomes the user (its own group, no other groups), or ends
// with status 126. Does nothing when the tests do not run as root.
void become_user(uid_t uid);

// become_user(UNPRIVILEGED), for test::start's in_child.
void drop_privileges();

// The program as another user can start it: a copy in the folder (which that
// user may read), since the build tree may be closed to it. The program
// itself when the tests do not run as root.
std::string reachable_copy(const char* program, const std::string& folder);

// Runs `what` in a child that has become the user and gives back the text it
// returns; `done` is false when the child could not become the user or did
// not end normally.
struct AsUser {
    bool done;
    std::string text;
};
AsUser as_user(uid_t uid, const std::function<std::string()>& what);

}  // namespace test
