/*
 * Switches standard input to key-at-a-time reading, restores it on destruction, and measures the
 * terminal on standard error.
 */
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace qmxplay {

int terminal_columns() {
    winsize w{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
    return 80;
}

bool Terminal::enable() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return false;
    termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // With both at 0 a read returns at once, even when no key is waiting.
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    on_ = true;
    return true;
}

Terminal::~Terminal() {
    if (on_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

}  // namespace qmxplay
