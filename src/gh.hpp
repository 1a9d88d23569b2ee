#pragma once
// Start-up check of the GitHub CLI.

namespace varnelo::gh {

// True when `gh auth status` reports a logged-in account on the GitHub host. When gh cannot
// be started at all, asks whether to go on without it (no ends with 0, a failed prompt with 1).
bool gh_check_auth();

}  // namespace varnelo::gh
