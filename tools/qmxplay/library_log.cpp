#include "library_log.h"

#include <cstdlib>

namespace qmxplay {

void configure_library_log(const std::string& log_file) {
    if (log_file == "-") {
        unsetenv("QMXRTSP_LOG");
        unsetenv("QMXRTSP_LOG_FILE");
    } else if (!log_file.empty()) {
        unsetenv("QMXRTSP_LOG");
        setenv("QMXRTSP_LOG_FILE", log_file.c_str(), 1);
    } else if (!std::getenv("QMXRTSP_LOG") && !std::getenv("QMXRTSP_LOG_FILE")) {
        setenv("QMXRTSP_LOG", "off", 1);  // keep the library's lines out of the status display
    }
}

}  // namespace qmxplay
