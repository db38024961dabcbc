// INI reader: one read into one buffer, cut into tokens in place; values are
// pointers into that buffer.
//
// Two rules keep every key token paired with exactly one value token, which
// is what lookup relies on:
//  - a line whose key is empty ("=value") is dropped, so no value stands
//    without its key;
//  - a NUL byte inside the file ends the key, the value or the section name
//    it falls into, and the rest of that line is dropped, so no token is
//    split in two.
#include "support/ini.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qmxrtsp/qmxrtsp.h"

namespace qmx {

namespace {

// Safety bound on the document: the configuration file is a few dozen
// lines, so anything above 1 MiB is not one and is refused rather than
// read into memory.
constexpr long kMaxDocumentBytes = 1L << 20;

// Size of the document behind `f`, or -1 for what is no document. A regular
// file has the size its end position gives. A character device (/dev/null,
// or a link to it) is an empty document: it is not read at all. Everything
// else is refused, folders first among them (their end position is absurd,
// LONG_MAX on some file systems).
long document_size(std::FILE* f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return -1;
    if (S_ISCHR(st.st_mode)) return 0;
    if (!S_ISREG(st.st_mode) || std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(f);
    if (size < 0 || size > kMaxDocumentBytes || std::fseek(f, 0, SEEK_SET) != 0) return -1;
    return size;
}

bool is_blank(char c) { return c == '\t' || c == '\r' || c == ' '; }

char* find_lf(char* p, char* end) {
    while (p < end && *p != '\n') ++p;
    return p;
}

void wipe(char* from, char* to) {
    if (from < to) std::memset(from, 0, static_cast<std::size_t>(to - from));
}

// Wipes from `from` to the end of its line; scanning goes on at the line feed.
char* drop_to_eol(char* from, char* end) {
    char* lf = find_lf(from, end);
    wipe(from, lf);
    return lf;
}

// ';' up to the line feed.
char* scan_comment(char* p, char* end) { return drop_to_eol(p, end); }

// '[' name, closed by ']' or the line's end.
char* scan_section(char* p, char* end) {
    char* s = p + 1;
    while (s < end && *s != ']' && *s != '\n' && *s != '\0') ++s;
    if (s == end) return s;
    if (*s == '\0') return drop_to_eol(s, end);
    // Whatever follows ']' on this line is scanned as a fresh line.
    *s = '\0';
    return s;
}

// Decodes the quoted value whose opening quote is at `q` in place, writing
// from the quote onwards while reading ahead of it.
char* scan_quoted(char* key, char* q, char* end) {
    char* w = q;
    char* r = q + 1;
    while (r < end) {
        char c = *r;
        if (c == '\\') {
            char n = (r + 1 < end) ? r[1] : '\0';
            if (n == '\0' || n == '\n' || n == '\r') break;
            *w++ = (n == 'r') ? '\r' : (n == 't') ? '\t' : (n == 'n') ? '\n' : n;
            r += 2;
            continue;
        }
        if (c == '"' || c == '\r' || c == '\n' || c == '\0') break;
        *w++ = c;
        ++r;
    }
    // The line feed is looked for from the read position: a line feed
    // stored through an escape is value, not a line end.
    char* lf = find_lf(r, end);
    wipe(w == q ? key : w, lf);
    return lf;
}

// A line that starts with a key.
char* scan_entry(char* key, char* end) {
    char* eq = key;
    while (eq < end && *eq != '=' && *eq != '\n' && *eq != '\0') ++eq;
    if (eq == end || *eq != '=' || eq == key) return drop_to_eol(key, end);

    char* k = eq;
    while (k > key && is_blank(k[-1])) --k;
    wipe(k, eq + 1);

    char* v = eq + 1;
    while (v < end && is_blank(*v)) *v++ = '\0';
    if (v == end || *v == '\n' || *v == '\0') return drop_to_eol(key, end);
    if (*v == '"') return scan_quoted(key, v, end);

    char* e = v;
    while (e < end && *e != '\n' && *e != '\0') ++e;
    char* lf = drop_to_eol(e, end);
    char* t = e;
    while (t > v && is_blank(t[-1])) --t;
    wipe(t, e);
    return lf;
}

char* skip_nuls(char* p, char* end) {
    while (p < end && *p == '\0') ++p;
    return p;
}

char* token_end(char* p, char* end) {
    const void* nul = std::memchr(p, '\0', static_cast<std::size_t>(end - p));
    return nul ? static_cast<char*>(const_cast<void*>(nul)) : end;
}

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

bool same_name(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char ca = fold(static_cast<unsigned char>(*a));
        unsigned char cb = fold(static_cast<unsigned char>(*b));
        if (ca != cb) return false;
        if (ca == '\0') return true;
    }
}

}  // namespace

void ini_tokenise(char* text, char* end) {
    char* p = text;
    while (p < end) {
        switch (*p) {
        case '\0':
            ++p;
            break;
        case '\t':
        case '\n':
        case '\r':
        case ' ':
            *p++ = '\0';
            break;
        case ';':
            p = scan_comment(p, end);
            break;
        case '[':
            p = scan_section(p, end);
            break;
        default:
            p = scan_entry(p, end);
            break;
        }
    }
}

char* ini_lookup(char* text, char* end, const char* section, const char* key) {
    if (text == nullptr || end == nullptr || key == nullptr) return nullptr;
    const char* current = "";
    char* p = skip_nuls(text, end);
    while (p < end) {
        char* tok = p;
        p = skip_nuls(token_end(tok, end), end);
        if (*tok == '[') {
            current = tok + 1;
            continue;
        }
        if (p >= end) break;  // a key without value cannot come from the tokeniser
        char* value = p;
        p = skip_nuls(token_end(value, end), end);
        if ((section == nullptr || same_name(section, current)) && same_name(key, tok)) return value;
    }
    return nullptr;
}

void ini_walk(const char* text, const char* end, IniVisit fn, void* ctx) {
    if (text == nullptr || end == nullptr || fn == nullptr) return;
    const char* section = "";
    const char* p = text;
    auto skip = [end](const char* q) {
        while (q < end && *q == '\0') ++q;
        return q;
    };
    auto after = [end](const char* q) {
        const void* nul = std::memchr(q, '\0', static_cast<std::size_t>(end - q));
        return nul ? static_cast<const char*>(nul) : end;
    };
    for (p = skip(p); p < end; p = skip(p)) {
        const char* tok = p;
        p = after(tok);
        if (*tok == '[') {
            section = tok + 1;
            fn(section, nullptr, ctx);
            continue;
        }
        fn(section, tok, ctx);
        p = skip(p);
        if (p >= end) break;
        p = after(p);  // its value
    }
}

}  // namespace qmx

extern "C" QMXRTSP_API qmx_ini* qmx_ini_load(const char* path) {
    if (path == nullptr) return nullptr;
    auto* ini = static_cast<qmx_ini*>(std::calloc(1, sizeof(qmx_ini)));
    if (ini == nullptr) return nullptr;
    ini->text = nullptr;
    ini->end = nullptr;

    // Binary mode: the tokeniser sees carriage returns as they are.
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::free(ini);
        return nullptr;
    }
    const long size = qmx::document_size(f);
    if (size < 0) {
        std::fclose(f);
        std::free(ini);
        return nullptr;
    }
    std::size_t n = static_cast<std::size_t>(size);
    char* text = static_cast<char*>(std::malloc(n + 1));
    if (text == nullptr) {
        std::fclose(f);
        std::free(ini);
        return nullptr;
    }
    text[n] = '\0';
    if (n > 0 && std::fread(text, 1, n, f) != n) {
        std::fclose(f);
        std::free(text);
        std::free(ini);
        return nullptr;
    }
    std::fclose(f);
    ini->text = text;
    ini->end = text + n;
    qmx::ini_tokenise(ini->text, ini->end);
    return ini;
}

extern "C" QMXRTSP_API char* qmx_ini_get(qmx_ini* ini, const char* section, const char* key) {
    if (ini == nullptr) return nullptr;
    return qmx::ini_lookup(ini->text, ini->end, section, key);
}

extern "C" QMXRTSP_API int qmx_ini_sget(qmx_ini* ini, const char* section, const char* key, const char* fmt,
                                        void* out) {
    char* value = qmx_ini_get(ini, section, key);
    if (value == nullptr) return 0;
    if (fmt != nullptr) {
        // Found is found: a value the format cannot convert still counts.
        std::sscanf(value, fmt, out);
    } else if (out != nullptr) {
        *static_cast<char**>(out) = value;
    }
    return 1;
}

extern "C" QMXRTSP_API void qmx_ini_free(qmx_ini* ini) {
    if (ini == nullptr) return;
    std::free(ini->text);
    std::free(ini);
}
