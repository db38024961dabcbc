// INI tokeniser and lookup over arbitrary bytes, laid out as qmx_ini_load
// lays out a file: the bytes, then one NUL, in a buffer of exactly that size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/ini.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// A returned value is a non-empty token inside the document.
void check_value(const char* v, const char* text, const char* end) {
    if (v == nullptr) return;
    require(v >= text && v < end);
    require(*v != '\0');
    require(std::memchr(v, '\0', static_cast<size_t>(end - v) + 1) != nullptr);
}

struct Walk {
    char* text;
    char* end;
    int keys;
};

// What the walk names is a token of the document, and every key it names is
// found again under its own section.
void visit(const char* section, const char* key, void* ctx) {
    auto* w = static_cast<Walk*>(ctx);
    require(section != nullptr);
    require(*section == '\0' || (section > w->text && section <= w->end && section[-1] == '['));
    if (key == nullptr || w->keys >= 64) return;
    ++w->keys;
    require(key >= w->text && key < w->end && *key != '\0' && *key != '[');
    check_value(qmx::ini_lookup(w->text, w->end, section, key), w->text, w->end);
    require(qmx::ini_lookup(w->text, w->end, section, key) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<char[]> buf(new char[size + 1]);
    if (size) std::memcpy(buf.get(), data, size);
    buf[size] = '\0';
    char* text = buf.get();
    char* end = text + size;
    qmx::ini_tokenise(text, end);
    require(*end == '\0');

    const char* kSections[] = {nullptr, "", "Gloval", "TestServer"};
    const char* kKeys[] = {"FileLog", "PauseTime", "Monitoring", "TestURL", "TestServerIP", "k"};
    for (const char* s : kSections)
        for (const char* k : kKeys) check_value(qmx::ini_lookup(text, end, s, k), text, end);

    // Every key the tokeniser kept is found again, with a value.
    char* p = text;
    int tokens = 0;
    while (p < end && tokens < 64) {
        while (p < end && *p == '\0') ++p;
        if (p >= end) break;
        char* tok = p;
        p += std::strlen(p);
        if (*tok == '[') continue;
        ++tokens;
        char* v = qmx::ini_lookup(text, end, nullptr, tok);
        require(v != nullptr);
        check_value(v, text, end);
        while (p < end && *p == '\0') ++p;  // skip the value token
        require(p < end);
        p += std::strlen(p);
    }
    Walk w{text, end, 0};
    qmx::ini_walk(text, end, visit, &w);
    return 0;
}
