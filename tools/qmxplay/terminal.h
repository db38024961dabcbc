// qmxplay: the terminal the keys come from and the status line goes to.
#pragma once

#include <termios.h>

namespace qmxplay {

// Width of the terminal on standard error; 80 when it has none.
int terminal_columns();

// Standard input in key-at-a-time mode without echo while enabled; the saved
// mode comes back when the object goes.
class Terminal {
public:
    Terminal() = default;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();
    // False when standard input is no terminal or its mode cannot be set.
    bool enable();
    bool on() const { return on_; }

private:
    termios saved_{};
    bool on_ = false;
};

}  // namespace qmxplay
