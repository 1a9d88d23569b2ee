#pragma once
// Short names the ticket flows use for the layers below them; included only by src/ticket/*.cpp.

namespace varnelo::platform::console {}
namespace varnelo::platform::json {}
namespace varnelo::platform::process {}
namespace varnelo::platform::prompt {}
namespace varnelo::platform::text {}
namespace varnelo::github::records {}

namespace varnelo::ticket {

namespace console = platform::console;
namespace json = platform::json;
namespace process = platform::process;
namespace prompt = platform::prompt;
namespace records = github::records;
namespace text = platform::text;

}  // namespace varnelo::ticket
