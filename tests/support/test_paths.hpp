#pragma once
// Where this build put the program under test and the test-only drivers, and where the fake
// outside programs are. Defined in one source the build generates, so that no other test
// object holds a folder of this build.

#include <string_view>

namespace varnelo::test {

extern const std::string_view varnelo_binary;  // the built varnelo (without sanitizers in a sanitized build)
extern const std::string_view fakes_dir;       // tests/fakes
extern const std::string_view test_bin_dir;    // the folder of the test-only drivers

}  // namespace varnelo::test
