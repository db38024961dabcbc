// INI tokeniser and lookup over a byte range. qmx_ini_load() reads a file
// and hands its buffer to these; tests and fuzzers call them directly.
#pragma once

namespace qmx {

// Cuts [text, end) into NUL-separated tokens in place: section tokens
// ("[name"), and key tokens each followed by exactly one value token.
// *end must be NUL (the byte after the document); nothing at or past `end`
// is read or written except that terminator, which is read only.
void ini_tokenise(char* text, char* end);

// First value of `key` in `section` (NULL: any section) among the tokens in
// [text, end), comparing names without regard to ASCII case. NULL when absent.
char* ini_lookup(char* text, char* end, const char* section, const char* key);

// Walks the tokens of [text, end) in order: fn(section, nullptr, ctx) for
// each section token, fn(section, key, ctx) for each key ("" as the section
// of keys before the first section token).
using IniVisit = void (*)(const char* section, const char* key, void* ctx);
void ini_walk(const char* text, const char* end, IniVisit fn, void* ctx);

}  // namespace qmx
