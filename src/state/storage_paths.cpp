// Where the state files live and how a branch name becomes a file name.
#include "state/storage.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "state/repository_checks.hpp"
#include "state/storage_internal.hpp"

namespace varnelo::storage {
namespace {

using platform::files::join;

bool must_encode(unsigned char c) {
  static constexpr std::string_view kReserved = "/\\%<>:\"|?*";
  return c < 0x20 || c == 0x7F || kReserved.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode_stem(std::string_view branch) {
  std::string out;
  out.reserve(branch.size());
  for (char c : branch) {
    const auto byte = static_cast<unsigned char>(c);
    if (must_encode(byte)) {
      out += fmt::format("%{:02X}", static_cast<unsigned>(byte));
    } else {
      out += c;
    }
  }
  // These two stems belong to the repository's own files.
  if (out == "repo" || out == "github") {
    out = fmt::format("%{:02X}", static_cast<unsigned>(static_cast<unsigned char>(out[0]))) + out.substr(1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths

std::string storage_directory(const std::string& base_directory) {
  // A folder holding .git is a working tree's top already; otherwise git names the top, so a
  // run from a sub-folder reads and writes the same state as one from the top.
  if (internal::name_exists(join(base_directory, ".git"))) return join(base_directory, ".commit_message");
  return join(path_utils::git_top_level(base_directory).value_or(base_directory), ".commit_message");
}

std::string storage_branch_file_name(std::string_view branch) { return encode_stem(branch) + ".yaml"; }

std::optional<std::string> storage_branch_from_file_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".yaml";
  if (file_name.size() <= kSuffix.size() || file_name.substr(file_name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  const std::string_view stem = file_name.substr(0, file_name.size() - kSuffix.size());
  std::string branch;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (stem[i] != '%') {
      branch += stem[i];
      continue;
    }
    if (i + 2 >= stem.size()) return std::nullopt;
    const int high = hex_value(stem[i + 1]);
    const int low = hex_value(stem[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    branch += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Only the one spelling each branch maps to (this also refuses repo.yaml and github.yaml).
  if (encode_stem(branch) != stem) return std::nullopt;
  return branch;
}

std::string storage_branch_file_path(std::string_view branch, const std::string& base_directory) {
  return join(storage_directory(base_directory), storage_branch_file_name(branch));
}

std::string storage_repo_file_path(const std::string& base_directory) {
  return join(storage_directory(base_directory), "repo.yaml");
}

std::string storage_github_file_path(const std::string& base_directory) {
  return join(storage_directory(base_directory), "github.yaml");
}

}  // namespace varnelo::storage
