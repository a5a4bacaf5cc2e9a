// Golden files: the expected output of the generator for the fixture keys,
// kept in tests/golden and compared byte for byte. After a deliberate change
// of the output, run the tests once with CIPHER_UPDATE_GOLDEN=1 in the
// environment: every golden file is then rewritten with what the test made,
// and reviewing the change is one diff.
#pragma once

#include <string>

namespace test {

// The golden file `name`'s contents, to compare with `made`; in the update
// mode the file is first rewritten with `made`.
std::string golden(const std::string& name, const std::string& made);

}  // namespace test
