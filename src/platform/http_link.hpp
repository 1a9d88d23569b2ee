#pragma once
// Reading the Link header of a reply (RFC 8288), by which paged lists name their next page.

#include <optional>
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace varnelo::platform::http {

// The target of the first link whose `rel` holds `rel` (compared without regard to ASCII
// case; a rel may name several relations, "next last"), in the order of the reply's Link
// headers and of the links inside each. The target is given as written between "<" and ">";
// absent when no link has that relation. A header that does not read as a list of links
// ends the search at the point where it stops reading.
std::optional<std::string> link_target(const Response& response, std::string_view rel);

// The same over one Link header value.
std::optional<std::string> link_target(std::string_view header, std::string_view rel);

}  // namespace varnelo::platform::http
