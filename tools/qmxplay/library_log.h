// qmxplay: where the library's log goes.
#pragma once

#include <string>

namespace qmxplay {

// Sets the library's log environment for --log `log_file` ("" off unless the
// environment already chose, "-" standard error); call before the first
// library call.
void configure_library_log(const std::string& log_file);

}  // namespace qmxplay
