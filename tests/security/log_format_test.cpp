// Every log and printf-style call in the library passes a string literal as
// its format, so no text from a server can ever be read as one. The compiler
// checks the calls it sees (-Wformat-security); this
// scan also covers code of other platforms (the Android log) that a desk
// build never compiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Call name and the index of its format argument.
struct FormatCall {
    const char* name;
    int format_arg;
};
constexpr FormatCall kCalls[] = {
    {"vxlog", 0},    {"printf", 0},  {"fprintf", 1}, {"dprintf", 1},
    {"sprintf", 1},  {"snprintf", 2}, {"syslog", 1},  {"__android_log_print", 2},
};

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Blanks comments out (keeping line numbers), leaving string literals alone.
std::string strip_comments(const std::string& s) {
    std::string out = s;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '"' || out[i] == '\'') {
            const char q = out[i];
            for (++i; i < out.size() && out[i] != q; ++i)
                if (out[i] == '\\') ++i;
        } else if (out.compare(i, 2, "//") == 0) {
            while (i < out.size() && out[i] != '\n') out[i++] = ' ';
        } else if (out.compare(i, 2, "/*") == 0) {
            const size_t end = out.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? out.size() : end + 2;
            for (; i < stop; ++i)
                if (out[i] != '\n') out[i] = ' ';
            --i;
        }
    }
    return out;
}

// Start of argument `k` of the call whose '(' is at `open`, or npos.
size_t arg_start(const std::string& s, size_t open, int k) {
    int depth = 0;
    size_t i = open + 1;
    for (int seen = 0; seen < k && i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            for (++i; i < s.size() && s[i] != c; ++i)
                if (s[i] == '\\') ++i;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth-- == 0) return std::string::npos;  // fewer arguments: not a call we know
        } else if (c == ',' && depth == 0) {
            ++seen;
        }
    }
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return i < s.size() ? i : std::string::npos;
}

// A string literal, or a line of the catalogue (support/log_lines.h), whose
// entries are constant arrays made from literals.
bool literal_at(const std::string& s, size_t i) {
    if (s[i] == '"') return true;
    for (const char* catalogue : {"qmx::log_lines::k", "log_lines::k"})
        if (s.compare(i, std::char_traits<char>::length(catalogue), catalogue) == 0) return true;
    for (const char* prefix : {"R\"", "u8\"", "u8R\"", "L\"", "LR\""})
        if (s.compare(i, std::char_traits<char>::length(prefix), prefix) == 0) return true;
    return false;
}

// "line: text" of every call in `text` whose format is not a string literal.
// Declarations and definitions (a parameter list) are not calls.
std::vector<std::string> nonliteral_formats(const std::string& raw) {
    const std::string s = strip_comments(raw);
    std::vector<std::string> found;
    for (const FormatCall& fc : kCalls) {
        const std::string name = fc.name;
        for (size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + 1)) {
            if (at > 0 && ident_char(s[at - 1])) continue;
            size_t open = at + name.size();
            while (open < s.size() && std::isspace(static_cast<unsigned char>(s[open]))) ++open;
            if (open >= s.size() || s[open] != '(') continue;
            const size_t arg = arg_start(s, open, fc.format_arg);
            if (arg == std::string::npos) continue;
            if (literal_at(s, arg)) continue;
            if (s.compare(arg, 5, "const") == 0 || s.compare(arg, 4, "char") == 0) continue;  // parameter list
            const size_t line = static_cast<size_t>(std::count(s.begin(), s.begin() + at, '\n')) + 1;
            const size_t eol = raw.find('\n', at);
            found.push_back(std::to_string(line) + ": " + raw.substr(at, eol == std::string::npos ? eol : eol - at));
        }
    }
    return found;
}

TEST(LogFormat, ScanFindsPlantedNonLiteralFormats) {
    // The checker itself: each of these must be reported ...
    const char* bad[] = {
        "void f(char* t) { vxlog(t); }",
        "void f(qmxrtsp_player* p) {\n  vxlog(\n    p->rx_buf);\n}",
        "void f(const char* t) { vxlog(t, 1); }",
        "void f() { std::snprintf(buf, sizeof buf, p->rx_buf); }",
        "void f() { __android_log_print(prio, tag, text); }",
        "void f() { std::fprintf(out, line); }",
        "void f(const char* t) { vxlog(qmx::log_lines_of(t)); }",
    };
    for (const char* b : bad) EXPECT_EQ(nonliteral_formats(b).size(), 1u) << b;
    // ... and none of these.
    const char* good[] = {
        "void f(char* t) { vxlog(\"%s\", t); }",
        "void f() { vxlog(\n  \"a %d\"\n  \"b\", 1); }",
        "void f() { std::snprintf(buf, sizeof buf, \"%s\", p->rx_buf); }",
        "void f() { __android_log_print(prio, tag, \"%s\", text); }",
        "extern \"C\" void vxlog(const char* fmt, ...) {",
        "// vxlog(text) in a comment\n/* printf(x) */",
        "void f() { my_vxlog(t); vxlogger(t); }",
        "void f(int c) { vxlog(qmx::log_lines::kSetupFailedCode, c); }",
    };
    for (const char* g : good) EXPECT_TRUE(nonliteral_formats(g).empty()) << g;
}

TEST(LogFormat, LibrarySourcesPassOnlyLiteralFormats) {
    namespace fs = std::filesystem;
    const fs::path root = QMX_SOURCE_DIR;
    ASSERT_TRUE(fs::is_directory(root)) << root;
    int files = 0;
    int calls = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const auto ext = e.path().extension();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".c")) continue;
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string text = ss.str();
        ++files;
        for (size_t at = text.find("vxlog("); at != std::string::npos; at = text.find("vxlog(", at + 1)) ++calls;
        for (const std::string& f : nonliteral_formats(text))
            ADD_FAILURE() << fs::relative(e.path(), root).string() << ":" << f;
    }
    // The scan saw the library: many files and many log calls.
    EXPECT_GT(files, 20);
    EXPECT_GT(calls, 50);
}

}  // namespace
