// qmxplay: the meaning of a result code of the library, for error lines.
#pragma once

#include <string>

namespace qmxplay {

std::string describe_code(int code);

}  // namespace qmxplay
