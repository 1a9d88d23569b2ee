#pragma once
// Start-up check of the GitHub CLI.

namespace varnelo::gh {

// What the start-up check found out about the GitHub CLI.
struct GhStatus {
  bool installed = false;  // `gh` could be started
  bool logged_in = false;  // `gh auth status` reports a logged-in account on the GitHub host
};

// Runs `gh auth status`. When gh cannot be started at all, asks whether to go on without it
// (no ends with 0, a failed prompt with 1).
GhStatus gh_check_auth();

}  // namespace varnelo::gh
