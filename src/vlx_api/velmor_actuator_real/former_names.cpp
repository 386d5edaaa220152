// Hardware actuator: the former method names programs written against the
// older API still call. Each warns at the caller's line with a text naming
// its replacement; a name whose replacement takes the same call forwards to
// it through the instance, the four names of the retired low-frequency
// stream only warn. Arguments are checked with the replacement's rules
// before the warning.
#include <string>
#include <utility>

#include "velmor_actuator_real/real.h"

namespace vlx_real {

using namespace pyglue;

namespace {

std::string deprecation(const char* name, const char* replacement) {
  return std::string(name) + " is deprecated, use " + replacement + " instead";
}

py::object firmware_version(py::handle self) {
  warn_deprecated(deprecation("firmware_version", "version"));
  return self.attr("version");
}

}  // namespace

void define_former_names(ClassBuilder& c) {
  c.property("firmware_version", nullptr, "Return the deprecated firmware-version compatibility alias.",
             &firmware_version);
  for (auto [name, replacement] : {
           std::pair{"changeAddress", "change_address"},
           std::pair{"setFeedbackItems", "set_feedback_items"},
           std::pair{"setFeedbackRate", "set_feedback_rate"},
           std::pair{"set_high_freq_feedback_items", "set_feedback_items"},
           std::pair{"setHighFreqFeedbackItems", "set_feedback_items"},
           std::pair{"set_high_freq_feedback_rate", "set_feedback_rate"},
           std::pair{"setHighFreqFeedbackRate", "set_feedback_rate"},
           std::pair{"getItemsBlocking", "get_items_blocking"},
           std::pair{"reset_encoder_position", "set_home_position"},
       })
    c.deprecated_alias(name, replacement, deprecation(name, replacement));
  // The retired low-frequency stream: the blocking item query replaced it,
  // and these names only warn. `items` must still be a list, as where it is
  // forwarded.
  for (const char* name : {"set_low_freq_feedback_items", "setLowFreqFeedbackItems"})
    c.method(name, params(arg<conv::List>("items")), nullptr, nullptr,
             [message = deprecation(name, "get_items_blocking")](py::handle, py::list) { warn_deprecated(message); });
  for (const char* name : {"set_low_freq_feedback_rate", "setLowFreqFeedbackRate"})
    c.method(name, params(arg("rate")), nullptr, nullptr,
             [message = deprecation(name, "get_items_blocking")](py::handle, py::object) { warn_deprecated(message); });
}

}  // namespace vlx_real
