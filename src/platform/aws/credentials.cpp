/*
 * Finds AWS credentials: a key pair from the environment, else one profile from the shared
 * credentials and config files. load_credentials checks the environment; otherwise
 * load_from_profiles resolves both file paths, reads and parses each into per-profile key/value
 * sections, merges the chosen profile with the credentials file overriding the config file,
 * rejects unsupported sources, then tries static keys from the credentials file, a
 * credential_process from the merged settings, and static keys from the config file, in that
 * order. Each failure is an Expected error naming the profile, file or variable involved.
 */
#include "platform/aws/credentials.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/http_limits.hpp"
#include "platform/text.hpp"

namespace varnelo::platform::aws {
namespace {

using env::non_empty;

// The same target as in cost_explorer.cpp, so both share one logger name.
constexpr std::string_view kTarget = "varnelo::platform::aws";

using Section = std::map<std::string, std::string>;

// `exists` and `profiles` are filled only after a successful read; a missing file leaves them
// false and empty.
struct ProfileFile {
  std::optional<std::string> path;  // absent when it cannot be named (no HOME)
  bool exists = false;
  std::map<std::string, Section> profiles;
};

// '\r' counts as blank so lines of CRLF files strip cleanly.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts a comment off a line: "#" or ";" start one anywhere in a section header, but in a
// value only after a blank, since keys and commands may hold those characters.
std::string_view cut_comment(std::string_view line, bool needs_blank) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Example: the value "abc#def" stays whole, "abc #note" becomes "abc "; in a header
    // "[default]#x" becomes "[default]".
    if ((line[i] == '#' || line[i] == ';') && (!needs_blank || (i > 0 && is_blank(line[i - 1])))) {
      return line.substr(0, i);
    }
  }
  return line;
}

// ASCII-only lowering: keys are matched case-insensitively, while profile names keep their case.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The profiles of one file. In the config file a profile is "[profile NAME]" or
// "[default]"; other sections there (sso-session, services) are not profiles.
std::map<std::string, Section> parse_profiles(std::string_view text, bool is_config) {
  std::map<std::string, Section> profiles;
  Section* current = nullptr;
  std::istringstream lines{std::string(text)};
  std::string raw;
  while (std::getline(lines, raw)) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view content = strip(line);
    if (content.empty() || content.front() == '#' || content.front() == ';') continue;
    // Indented lines continue the previous property (nested settings); no credential uses them.
    if (is_blank(line.front())) continue;
    if (content.front() == '[') {
      std::string_view header = strip(cut_comment(content, false));
      // Reset before validating, so keys after a malformed header or a skipped config section are
      // dropped instead of joining the previous profile.
      current = nullptr;
      if (header.size() < 2 || header.back() != ']') continue;
      std::string_view name = strip(header.substr(1, header.size() - 2));
      if (is_config) {
        // Example: "[profile  dev ]" gives "dev"; "[profiledev]" is skipped. In the credentials
        // file "[profile dev]" keeps the name "profile dev".
        if (name.substr(0, 7) == "profile" && name.size() > 7 && is_blank(name[7])) {
          name = strip(name.substr(8));
        } else if (name != "default") {
          continue;
        }
      }
      // operator[] reuses an existing entry, so a repeated header adds to the same section and a
      // later value of a key overwrites an earlier one; an empty name like "[ ]" opens nothing.
      if (!name.empty()) current = &profiles[std::string(name)];
      continue;
    }
    if (!current) continue;
    std::size_t equals = content.find('=');
    // Lines without '=' are ignored; the split is at the first '=', so a value may itself hold
    // '='.
    if (equals == std::string_view::npos) continue;
    std::string key = lower(strip(content.substr(0, equals)));
    std::string_view value = strip(cut_comment(content.substr(equals + 1), true));
    // Empty values are stored, but get() treats them as absent.
    if (!key.empty()) (*current)[key] = std::string(value);
  }
  return profiles;
}

std::optional<std::string> file_path(const env::Lookup& env, const char* variable,
                                     const char* default_name) {
  // "~/" is expanded only when HOME is set; otherwise the given path is used as written. Example:
  // HOME=/home/u and AWS_CONFIG_FILE=~/cfg give /home/u/cfg.
  auto home = non_empty(env, "HOME");
  if (auto given = non_empty(env, variable)) {
    if (home && given->rfind("~/", 0) == 0) return *home + given->substr(1);
    return given;
  }
  // With neither the variable nor HOME there is no path, which read_profile_file treats as no
  // file.
  if (!home) return std::nullopt;
  return *home + "/.aws/" + default_name;
}

// Reads a profile file; a missing file is no error, one that cannot be read is (its profiles
// would otherwise look absent and the error would name the wrong cause).
std::optional<std::string> read_profile_file(ProfileFile& file, bool is_config) {
  if (!file.path) return std::nullopt;
  const auto unreadable = [&](const std::string& why) {
    return fmt::format("could not read the AWS {} file {}: {}", is_config ? "config" : "credentials",
                       text::debug_quote(*file.path), why);
  };
  struct stat info {};
  // stat comes first so that a missing file, or a path through a non-directory, counts as absent,
  // while any other stat failure is reported.
  if (::stat(file.path->c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return unreadable(files::os_error_text(errno));
  }
  files::ReadResult content = files::read_file(*file.path);
  if (!content) return unreadable(content.error().message);
  file.exists = true;
  file.profiles = parse_profiles(*content, is_config);
  return std::nullopt;
}

const Section* find_profile(const ProfileFile& file, const std::string& name) {
  auto it = file.profiles.find(name);
  return it == file.profiles.end() ? nullptr : &it->second;
}

// An empty value counts as unset, so "aws_session_token =" gives no token.
std::optional<std::string> get(const Section* section, const char* key) {
  if (!section) return std::nullopt;
  auto it = section->find(key);
  if (it == section->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string show(const std::string& s) { return text::debug_quote(s); }

std::string describe_path(const std::optional<std::string>& path) {
  return path ? show(*path) : std::string("(no HOME to find it)");
}

CredentialsResult fail(std::string error) { return Error{std::move(error)}; }

// Static keys of one profile section; nothing when it has none.
std::optional<CredentialsResult> static_keys(const Section* section, const std::string& profile,
                                             const ProfileFile& file) {
  auto id = get(section, "aws_access_key_id");
  auto secret = get(section, "aws_secret_access_key");
  // Half a pair is an error instead of a fallback to another source.
  if (!id && !secret) return std::nullopt;
  if (!id || !secret) {
    return fail(fmt::format("AWS profile {} in {} has {} but no {}", show(profile),
                            describe_path(file.path),
                            id ? "aws_access_key_id" : "aws_secret_access_key",
                            id ? "aws_secret_access_key" : "aws_access_key_id"));
  }
  Credentials credentials{*id, *secret, get(section, "aws_session_token"),
                          fmt::format("profile {} in {}", show(profile),
                                      describe_path(file.path))};
  return CredentialsResult{std::move(credentials)};
}

CredentialsResult run_credential_process(const std::string& line, const std::string& profile, long limit) {
  std::string what = fmt::format("credential_process of AWS profile {}", show(profile));
  // The setting is a command line by definition: the user's own, run as written.
  process::Command command = process::shell(line);
  command.stdout_mode = process::Stream::capture;
  command.stderr_mode = process::Stream::inherit;  // its prompts and messages reach the user
  // One that never ends must not stall the whole run.
  command.time_limit = std::chrono::seconds(limit);
  // A run that could not start, then a timeout, then a failing exit status are checked in that
  // order, before any output is looked at.
  process::Result run = process::run(command);
  if (!run) return fail(fmt::format("could not run the {}: {}", what, run.error().message));
  if (run->timed_out) {
    return fail(fmt::format("the {} did not finish within {} seconds and was ended ({} sets the limit)", what, limit,
                            http_limits::kCredentialProcessTimeoutVar));
  }
  if (!run->success()) {
    return fail(fmt::format("the {} failed ({})", what, process::describe_status(*run)));
  }
  // Its output holds the secret: no error below quotes it.
  auto json = nlohmann::json::parse(run->stdout_bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return fail(fmt::format("the {} did not print a JSON object", what));
  }
  auto version = json.find("Version");
  // "Version" must be the integer 1; 1.0 is a float and fails is_number_integer.
  if (version == json.end() || !version->is_number_integer() || *version != 1) {
    return fail(fmt::format("the {} did not print \"Version\": 1", what));
  }
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    // An empty string counts as missing, so an empty AccessKeyId is reported as not printed.
    if (it == json.end() || !it->is_string() || it->get<std::string>().empty()) return {};
    return it->get<std::string>();
  };
  auto id = text_member("AccessKeyId");
  auto secret = text_member("SecretAccessKey");
  if (!id || !secret) {
    return fail(fmt::format("the {} printed no {}", what, id ? "SecretAccessKey" : "AccessKeyId"));
  }
  auto token = json.find("SessionToken");
  // SessionToken may be absent or null; a number or object is rejected, and an empty string gives
  // no token.
  if (token != json.end() && !token->is_null() && !token->is_string()) {
    return fail(fmt::format("the {} printed a SessionToken that is not a text", what));
  }
  Credentials credentials{*id, *secret, text_member("SessionToken"), what};
  return credentials;
}

// A profile that gets its credentials from a source we do not support.
std::optional<std::string> unsupported_source(const Section& merged, const std::string& profile) {
  struct Source {
    const char* key;
    const char* what;
  };
  // The first key found decides which source the error names; the check runs on the merged
  // settings, before any static keys are tried, so a profile with both role_arn and keys is
  // rejected.
  static const Source sources[] = {
      {"role_arn", "an assumed role (role_arn)"},
      {"credential_source", "an assumed role (credential_source)"},
      {"web_identity_token_file", "a web identity token (web_identity_token_file)"},
      {"sso_session", "AWS IAM Identity Center (sso_session)"},
      {"sso_start_url", "AWS IAM Identity Center (sso_start_url)"},
      {"sso_account_id", "AWS IAM Identity Center (sso_account_id)"},
  };
  for (const Source& source : sources) {
    if (merged.count(source.key)) {
      return fmt::format(
          "AWS profile {} gets its credentials from {}, which is not supported; set "
          "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give the profile static keys or a "
          "credential_process",
          show(profile), source.what);
    }
  }
  return std::nullopt;
}

CredentialsResult load_from_profiles(const env::Lookup& env, const http_limits::Limits& limits) {
  auto named = non_empty(env, "AWS_PROFILE");
  std::string profile = named.value_or("default");
  ProfileFile credentials_file{file_path(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials"),
                               false, {}};
  ProfileFile config_file{file_path(env, "AWS_CONFIG_FILE", "config"), false, {}};
  // The credentials file is read first; a read error there stops before the config file is
  // touched.
  if (auto error = read_profile_file(credentials_file, false)) return fail(*error);
  if (auto error = read_profile_file(config_file, true)) return fail(*error);

  const Section* from_credentials = find_profile(credentials_file, profile);
  const Section* from_config = find_profile(config_file, profile);
  std::string files = fmt::format("{} or {}", describe_path(credentials_file.path),
                                  describe_path(config_file.path));
  const char* unsupported_note =
      " (single sign-on, assumed roles, web identity, container and instance metadata "
      "credentials are not supported)";
  // With AWS_PROFILE set the error names that profile as missing; without it, the fallback
  // "default" is reported as no credentials at all.
  if (!from_credentials && !from_config) {
    if (named) {
      return fail(fmt::format("AWS profile {} (AWS_PROFILE) was not found in {}",
                              show(profile), files));
    }
    return fail(fmt::format("no AWS credentials found: AWS_ACCESS_KEY_ID and "
                            "AWS_SECRET_ACCESS_KEY are not set and there is no profile {} "
                            "in {}{}",
                            show(profile), files, unsupported_note));
  }

  // The credentials file wins over the config file for the same setting.
  Section merged = from_config ? *from_config : Section{};
  if (from_credentials) {
    // Example: credentials file aws_access_key_id=A over config aws_access_key_id=B leaves A in
    // `merged`.
    for (const auto& [key, value] : *from_credentials) merged[key] = value;
  }
  if (auto error = unsupported_source(merged, profile)) return fail(*error);
  // Static keys of the credentials file come before credential_process, so with keys there and a
  // credential_process in the config file the process is never run.
  if (auto found = static_keys(from_credentials, profile, credentials_file)) return *found;
  if (auto line = get(&merged, "credential_process")) {
    return run_credential_process(*line, profile, limits.credential_process_timeout_seconds);
  }
  // Config-file keys are the last resort, used only when neither earlier source applied.
  if (auto found = static_keys(from_config, profile, config_file)) return *found;
  return fail(fmt::format("no AWS credentials found: AWS_ACCESS_KEY_ID and "
                          "AWS_SECRET_ACCESS_KEY are not set and profile {} has neither "
                          "aws_access_key_id with aws_secret_access_key nor credential_process "
                          "in {}{}",
                          show(profile), files, unsupported_note));
}

}  // namespace

CredentialsResult load_credentials(const env::Lookup& env, const http_limits::Limits& limits) {
  auto id = non_empty(env, "AWS_ACCESS_KEY_ID");
  auto secret = non_empty(env, "AWS_SECRET_ACCESS_KEY");
  // Every branch below overwrites this placeholder.
  CredentialsResult result = Error{};
  // A full pair in the environment wins outright; AWS_PROFILE and the files are then not read.
  if (id && secret) {
    result = Credentials{*id, *secret, non_empty(env, "AWS_SESSION_TOKEN"), "the environment"};
  } else if (id || secret) {
    // Half a key pair is a mistake; using a profile instead would pick another identity.
    result = Error{fmt::format("{} is set but {} is not",
                               id ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY",
                               id ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID")};
  } else {
    // Only when neither key variable is set are the profile files consulted.
    result = load_from_profiles(env, limits);
  }
  auto log = log::get(kTarget);
  if (result) {
    log->info("AWS credentials from {}", result->source);
  } else {
    // A failure is logged at debug level only; the returned error carries the message.
    log->debug("no AWS credentials: {}", result.error().message);
  }
  return result;
}

}  // namespace varnelo::platform::aws
