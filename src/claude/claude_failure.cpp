/*
 * Turns the output of a finished `claude` run into failure checks and short, escaped texts for the
 * user. Each public function rereads stdout through output_facts. That read accepts only valid
 * UTF-8 that parses as one JSON object, and takes "is_error" and "result" only when they are a
 * boolean and a string. reason_of picks the first non-blank text among the result, non-JSON stdout
 * and stderr, and claude_failure_note puts how the run ended in front of it. Every shown text
 * passes through claude_shown, which cuts it to kClaudeShownChars and escapes control characters.
 */
#include "claude/claude.hpp"

#include "platform/text.hpp"

namespace varnelo::utils::claude {
namespace {

namespace json = platform::json;
namespace process = platform::process;
namespace text = platform::text;

// What Claude's output says about itself, read leniently: a failed run's output need not have
// the shape of an answer.
struct OutputFacts {
  bool is_json = false;  // one JSON object
  // Stays false when the member is missing or is not a boolean, so a string "true" does not count.
  bool is_error = false;
  std::optional<std::string> result;
};

OutputFacts output_facts(std::string_view stdout_bytes) {
  OutputFacts facts;
  // Invalid UTF-8 or JSON that is not an object gives all-false facts with no result.
  if (!text::is_valid_utf8(stdout_bytes)) return facts;
  const auto value = json::parse(stdout_bytes);
  if (!value || !value->is_object()) return facts;
  facts.is_json = true;
  if (const json::Value* flag = json::member(*value, "is_error"); flag && flag->is_boolean()) {
    facts.is_error = flag->get<bool>();
  }
  if (const json::Value* result = json::member(*value, "result"); result && result->is_string()) {
    facts.result = result->get<std::string>();
  }
  return facts;
}

// Valid UTF-8 as it is; anything else counts as empty.
std::string_view utf8_or_empty(const std::string& bytes) {
  return text::is_valid_utf8(bytes) ? std::string_view(bytes) : std::string_view();
}

std::optional<std::string> reason_of(const process::Output& output, const OutputFacts& facts) {
  // The order sets precedence: JSON result, then raw stdout only when it was not a JSON object,
  // then stderr.
  std::string candidates[] = {facts.result.value_or(""), facts.is_json ? "" : text::decode_lossy(output.stdout_bytes),
                              text::decode_lossy(output.stderr_bytes)};
  for (std::string& candidate : candidates) {
    std::string trimmed = text::trim(candidate);
    // Only the first non-blank candidate is used, trimmed and then cut by claude_shown.
    if (!trimmed.empty()) return claude_shown(trimmed);
  }
  return std::nullopt;
}

}  // namespace

bool claude_reported_error(const process::Output& output) { return output_facts(output.stdout_bytes).is_error; }

// A successful process still counts as failed when its JSON says is_error is true.
bool claude_run_failed(const process::Output& output) { return !output.success() || claude_reported_error(output); }

std::string claude_shown(std::string_view words) {
  std::string cut = text::take_chars(words, kClaudeShownChars);
  // A byte count shorter than the input means take_chars dropped characters, so an ellipsis marks
  // the cut before escaping.
  if (cut.size() < words.size()) cut += "\u2026";
  return text::escape_controls(cut);
}

std::string claude_shown_output(const process::Output& output) {
  const OutputFacts facts = output_facts(output.stdout_bytes);
  // The JSON result when there is one, else raw stdout, which becomes empty when it is not valid
  // UTF-8.
  return claude_shown(facts.result ? std::string_view(*facts.result) : utf8_or_empty(output.stdout_bytes));
}

std::string claude_shown_error(const process::Output& output) {
  return claude_shown(utf8_or_empty(output.stderr_bytes));
}

std::optional<std::string> claude_failure_reason(const process::Output& output) {
  return reason_of(output, output_facts(output.stdout_bytes));
}

std::optional<std::string> claude_failure_note(const process::Output& output) {
  const OutputFacts facts = output_facts(output.stdout_bytes);
  std::string how;
  // Checked in order: a failed process wins over is_error, and is_error wins over non-JSON output.
  // A successful run with JSON and no error gives no note.
  if (!output.success()) how = "claude ended with " + process::describe_status(output);
  else if (facts.is_error) how = "claude reported an error";
  else if (!facts.is_json) how = "claude printed";
  else return std::nullopt;

  const std::optional<std::string> reason = reason_of(output, facts);
  // For failed or is_error runs, the bare "how" text is still returned.
  if (!reason) {
    if (output.success() && !facts.is_error) return std::nullopt;  // nothing said at all
    return how;
  }
  return how + ": " + *reason;
}

}  // namespace varnelo::utils::claude
