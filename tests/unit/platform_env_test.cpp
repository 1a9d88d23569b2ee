/*
 * Checks the two environment readers. process_lookup reads the real process environment, which a
 * ScopedEnv sets and unsets for the test. non_empty wraps any Lookup and gives nullopt for an
 * empty value, just as it does for an unset one.
 */
#include "platform/env.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace env = varnelo::platform::env;

namespace {

// An empty value is still set: callers that treat it as unset say so with non_empty.
TEST(PlatformEnv, ProcessLookupTellsUnsetFromEmpty) {
  varnelo::test::ScopedEnv scoped;
  scoped.set("VARNELO_ENV_TEST_SET", "a b");
  scoped.set("VARNELO_ENV_TEST_EMPTY", "");
  scoped.unset("VARNELO_ENV_TEST_UNSET");
  EXPECT_EQ(env::process_lookup("VARNELO_ENV_TEST_SET"), std::optional<std::string>("a b"));
  EXPECT_EQ(env::process_lookup("VARNELO_ENV_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(env::process_lookup("VARNELO_ENV_TEST_UNSET"), std::nullopt);
}

TEST(PlatformEnv, NonEmptyDropsEmptyAndUnset) {
  const std::map<std::string, std::string> values = {{"SET", "x"}, {"EMPTY", ""}};
  // A name that is not in the map reads as unset. EMPTY is in the map with an empty value, so its
  // nullopt below comes from non_empty and not from the lookup.
  const env::Lookup lookup = [&values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(env::non_empty(lookup, "SET"), std::optional<std::string>("x"));
  EXPECT_EQ(env::non_empty(lookup, "EMPTY"), std::nullopt);
  EXPECT_EQ(env::non_empty(lookup, "UNSET"), std::nullopt);
}

}  // namespace
