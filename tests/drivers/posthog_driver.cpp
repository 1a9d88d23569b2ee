// Runs the PostHog step of `progress` on its own, so that tests can drive it against a loopback
// server: opens progress.db in the per-user data folder and records last week's usage.
//
//   posthog_driver [api_key [project_id]]   (else POSTHOG_API_KEY / POSTHOG_PROJECT_ID)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "reports/sqlite.hpp"
#include "platform/console.hpp"
#include "platform/dirs.hpp"
#include "platform/log.hpp"
#include "platform/progress_bars.hpp"
#include "reports/posthog.hpp"
#include "platform/env.hpp"
#include "state/settings.hpp"

namespace {

std::string argument_or_env(int argc, char** argv, int index, const char* variable) {
  if (index < argc) return argv[index];
  const char* value = std::getenv(variable);
  return value != nullptr ? value : "";
}

}  // namespace

int run(int argc, char** argv) {
  varnelo::platform::log::init_from_env();
  const std::string api_key = argument_or_env(argc, argv, 1, "POSTHOG_API_KEY");
  const std::string project_id = argument_or_env(argc, argv, 2, "POSTHOG_PROJECT_ID");

  auto dirs = varnelo::platform::dirs::project_dirs_new("eu", "ferrow_lab", "varnelo");
  if (!dirs) {
    std::fprintf(stderr, "posthog_driver: no per-user directories\n");
    return 2;
  }
  auto db = varnelo::db::sqlite::sqlite_init_database(*dirs);
  if (!db) {
    std::fprintf(stderr, "posthog_driver: %s\n", db.error().message.c_str());
    return 2;
  }
  varnelo::platform::progress_bars::MultiProgress group;
  const varnelo::settings::Settings settings =
      varnelo::settings::settings_read(varnelo::platform::env::process_lookup);
  return varnelo::posthog::posthog_record_weekly_usage(api_key, project_id, db.value(), group, settings).ok() ? 0 : 1;
}

// A stop ends the driver as it ends varnelo: its text, then its status.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const varnelo::platform::console::Stop& stop) {
    return varnelo::platform::console::report(stop);
  }
}
