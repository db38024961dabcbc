/*
 * Turns the comma-separated command text into a list ordered by time, which the player then walks
 * with a single index. Each entry is split at its last '@' and then at the first '=', and parsing
 * stops with a message at the first bad entry. Entries accepted before that one stay in the output
 * list.
 */
#include "command_script.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace qmxplay {

bool parse_commands(const std::string& text, std::vector<Command>& out, std::string& err) {
    static const char* const kNames[] = {"pause", "continue", "seek", "ff", "rw", "slow", "fast", "normal", "quit"};
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? text.size() : comma + 1;
        if (item.empty()) continue;
        std::size_t at = item.rfind('@');
        if (at == std::string::npos) {
            err = "missing @TIME in '" + item + "'";
            return false;
        }
        Command c;
        std::string head = item.substr(0, at);
        char* end = nullptr;
        std::string t = item.substr(at + 1);
        c.at_s = std::strtod(t.c_str(), &end);
        // For an empty string strtod leaves end at the terminator, which looks like success, so
        // emptiness is tested separately.
        if (t.empty() || *end || c.at_s < 0) {
            err = "bad time in '" + item + "'";
            return false;
        }
        // For "seek=20@9" the head is "seek=20", giving name "seek" and value 20; without '='
        // substr takes the whole head.
        std::size_t eq = head.find('=');
        c.name = head.substr(0, eq);
        if (eq != std::string::npos) {
            std::string v = head.substr(eq + 1);
            c.value = std::strtod(v.c_str(), &end);
            if (v.empty() || *end) {
                err = "bad value in '" + item + "'";
                return false;
            }
            c.has_value = true;
        }
        if (std::find_if(std::begin(kNames), std::end(kNames), [&](const char* n) { return c.name == n; }) ==
            std::end(kNames)) {
            err = "unknown command '" + c.name + "'";
            return false;
        }
        if (c.name == "seek" && (!c.has_value || c.value < 0)) {
            err = "seek needs a position: seek=SECONDS@TIME";
            return false;
        }
        out.push_back(c);
    }
    // The stable sort keeps commands with equal times in their written order.
    std::stable_sort(out.begin(), out.end(), [](const Command& a, const Command& b) { return a.at_s < b.at_s; });
    return true;
}

}  // namespace qmxplay
