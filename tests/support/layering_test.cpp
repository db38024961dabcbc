// The library's floors include one way only: a file of src/<floor>/ includes
// headers of its own floor and the floors below it, never one above.
// platform stands in for the Android calls and is the floor of all; the
// public headers (include/qmxrtsp/) are every floor's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

const std::map<std::string, int> kFloors = {
    {"platform", 0}, {"support", 1}, {"buffer", 2}, {"engine", 3}, {"client", 4},
};

// The floor an include names ("engine/engine.h" -> "engine"), or "" when it
// names none (a public header, a system header, a file of the same folder).
std::string included_floor(const std::string& line) {
    const std::string kInclude = "#include \"";
    if (line.compare(0, kInclude.size(), kInclude) != 0) return "";
    const size_t start = kInclude.size();
    const size_t slash = line.find('/', start);
    const size_t quote = line.find('"', start);
    if (slash == std::string::npos || quote == std::string::npos || slash > quote) return "";
    const std::string floor = line.substr(start, slash - start);
    return kFloors.count(floor) != 0 ? floor : "";
}

TEST(Layering, IncludesRunDownTheFloorsOnly) {
    std::vector<std::string> upward;
    int files = 0;
    for (const auto& [floor, rank] : kFloors) {
        const std::filesystem::path dir = std::filesystem::path(QMX_SOURCE_DIR) / floor;
        ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                const std::string to = included_floor(line);
                if (!to.empty() && kFloors.at(to) > rank)
                    upward.push_back(floor + "/" + entry.path().filename().string() + ":" + std::to_string(n) +
                                     ": " + line);
            }
        }
    }
    EXPECT_GT(files, 20) << "the scan found too few sources under " << QMX_SOURCE_DIR;
    std::string list;
    for (const auto& u : upward) list += "\n  " + u;
    EXPECT_TRUE(upward.empty()) << "includes that run up a floor:" << list;
}

TEST(Layering, FloorOfAnInclude) {
    struct Row {
        const char* line;
        const char* floor;
    };
    const Row rows[] = {
        {"#include \"engine/engine.h\"", "engine"},
        {"#include \"support/locks.h\"  // why", "support"},
        {"#include \"qmxrtsp/qmxrtsp.h\"", ""},
        {"#include <sys/socket.h>", ""},
        {"#include \"local.h\"", ""},
        {"// #include \"client/internal.h\"", ""},
    };
    for (const Row& r : rows) EXPECT_EQ(included_floor(r.line), r.floor) << r.line;
}

}  // namespace
