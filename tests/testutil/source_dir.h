// Where the tests find their data (tests/data, tests/methods, examples): the source tree,
// from $AB_SOURCE_DIR (ctest sets it) or else the tree this binary was built from. A binary
// run by hand works without it; one whose tree is gone says what to set.
#ifndef TESTS_TESTUTIL_SOURCE_DIR_H_
#define TESTS_TESTUTIL_SOURCE_DIR_H_

#include <string>

namespace testutil {

// The source tree's root. When neither $AB_SOURCE_DIR nor the tree the binary was built from
// holds tests/data, writes a line saying to set AB_SOURCE_DIR to the source tree and ends the
// process with status 2.
std::string SourceDir();

}  // namespace testutil

#endif  // TESTS_TESTUTIL_SOURCE_DIR_H_
