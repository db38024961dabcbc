/*
 * Checks the configuration reader on real files: each text is written out byte for byte, loaded as
 * a document and queried by section and key. A table covers the grammar, and separate tests cover
 * where values live, which paths are refused and the scanning lookup. Values are pointers into the
 * loaded document, so it has to stay loaded while they are compared.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "qmxrtsp/qmxrtsp.h"

namespace {

using namespace std::string_literals;

// Returns the path of a new file holding exactly these bytes. The process number and a counter
// make the name unique, both between processes and between documents open together in one test.
// Binary mode keeps CR, LF and NUL as given.
std::string write_temp(const std::string& bytes) {
    static int serial = 0;
    std::string path = testing::TempDir() + "qmx_ini_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Owns one temporary file and the document loaded from it. The path is set, and the file written,
// before the constructor body loads it. A refused file leaves ini null, so each test checks it
// before a lookup.
struct Doc {
    qmx_ini* ini = nullptr;
    std::string path;
    explicit Doc(const std::string& bytes) : path(write_temp(bytes)) { ini = qmx_ini_load(path.c_str()); }
    ~Doc() {
        // The null check covers documents that the loader refused; the file is removed in either
        // case.
        if (ini) qmx_ini_free(ini);
        std::remove(path.c_str());
    }
};

// One lookup and its expected answer. The text is a std::string because some rows hold NUL bytes,
// which a plain C string would end at; those rows use the s suffix to keep their full length.
struct Case {
    const char* what;
    std::string doc;
    const char* section;  // nullptr: any section
    const char* key;
    const char* want;     // nullptr: not found
};

// Rows sharing a text look at it from two sides, for example the value itself and the line after
// it. In "k=\nk=later\n" the empty first entry does not count as a duplicate, so k gives "later",
// whereas "k=1\nk=2\n" gives "1". In "=v\nk=1\n" the value v goes together with its empty key;
// were only the key dropped, v could be taken for a key and k for its value.
const Case kCases[] = {
    {"key and section ignore case", "[GLOVAL]\nfilelog=1\n", "Gloval", "FileLog", "1"},
    {"names are whole strings", "[Glo]\nk=1\nkey=2\n", "Gloval", "k", nullptr},
    {"key is not a prefix match", "[S]\nkeys=1\n", "S", "key", nullptr},
    {"blanks around '=' dropped", "k \t=  \tvalue\n", "", "k", "value"},
    {"inner blanks kept, trailing dropped", "my key = a b  c \t \n", "", "my key", "a b  c"},
    {"CRLF line ends", "[S]\r\nk = v \r\nj=w\r\n", "S", "j", "w"},
    {"';' inside an unquoted value", "k=a;b ; c\n", "", "k", "a;b ; c"},
    {"'=' '\"' '[' inside an unquoted value", "k=x=\"[y\n", "", "k", "x=\"[y"},
    {"comment after closing quote dropped", "k=\"x y\" ; note\n", "", "k", "x y"},
    {"comment lines, leading blanks", "; k=1\n  \t;k=2\nk=3\n", "", "k", "3"},
    {"'#' line with '=' is a key", "#k=1\n", "", "#k", "1"},
    {"'#' line without '=' ignored", "#note\nk=2\n", "", "k", "2"},
    {"line without '=' ignored", "junk here\nk=1\n", "", "k", "1"},
    {"empty value disappears", "k=\nk=later\n", "", "k", "later"},
    {"blank value disappears", "k=  \t\r\n", "", "k", nullptr},
    {"quoted value keeps blanks", "k=\"  a  \"\n", "", "k", "  a  "},
    {"empty quotes disappear", "k=\"\"\nk=b\n", "", "k", "b"},
    {"quote as last byte", "k=\"", "", "k", nullptr},
    {"escapes", "k=\"a\\nb\\\"c\\\\d\\te\\rf\\q\"\n", "", "k", "a\nb\"c\\d\te\rfq"},
    {"escaped line feed is not rescanned", "k=\"x\\n[S]\"\nj=1\n", "", "j", "1"},
    {"escaped line feed stays in value", "k=\"x\\n[S]\"\nj=1\n", "", "k", "x\n[S]"},
    {"unterminated quote ends at line end", "k=\"abc\nj=2\n", "", "j", "2"},
    {"unterminated quote value", "k=\"abc  \nj=2\n", "", "k", "abc  "},
    {"backslash before line feed ends value", "k=\"ab\\\nj=2\n", "", "k", "ab"},
    {"quoted value up to end of file", "k=\"ab", "", "k", "ab"},
    {"leading blanks before '['", "  [S]\n\t k=1\n", "S", "k", "1"},
    {"first duplicate wins", "[S]\nk=1\nk=2\n", "S", "k", "1"},
    {"NULL section matches any", "[A]\nx=1\n[B]\nk=2\n", nullptr, "k", "2"},
    {"section restricts", "[A]\nx=1\n[B]\nk=2\n", "A", "k", nullptr},
    {"empty section before any header", "k=0\n[A]\nk=1\n", "", "k", "0"},
    {"header with empty name", "[A]\nk=1\n[]\nk=5\n", "", "k", "5"},
    {"header without ']'", "[Sec\nk=1\n", "Sec", "k", "1"},
    {"header without ']' keeps CR", "[Sec\r\nk=1\r\n", "Sec", "k", nullptr},
    {"header without ']' name with CR", "[Sec\r\nk=1\r\n", "Sec\r", "k", "1"},
    {"text after ']' is a new line", "[S] k=1\n", "S", "k", "1"},
    {"comment after ']'", "[S] ; c=3\nk=2\n", "S", "c", nullptr},
    {"value starting with '[' is no section", "[A]\nk=[B]\nj=1\n", "A", "j", "1"},
    {"value at end of file without line feed", "k=v", "", "k", "v"},
    {"empty key dropped, pairing kept", "=v\nk=1\n", "", "k", "1"},
    {"blank then empty key dropped", "  = [X]\nk=1\n", "", "k", "1"},
    {"empty key value not a key", "=k\nj=1\n", "", "k", nullptr},
    {"NUL ends unquoted value", "k=a\0b=c\nj=1\n"s, "", "k", "a"},
    {"NUL: rest of line dropped", "k=a\0b=c\nj=1\n"s, "", "b", nullptr},
    {"NUL: next line intact", "k=a\0b=c\nj=1\n"s, "", "j", "1"},
    {"NUL inside key drops line", "ke\0y=1\nj=2\n"s, "", "y", nullptr},
    {"NUL inside key, next line", "ke\0y=1\nj=2\n"s, "", "j", "2"},
    {"NUL inside quoted value", "k=\"a\0b\"\nj=3\n"s, "", "k", "a"},
    {"NUL inside section name", "[S\0x=1]\nk=1\n"s, "S", "k", "1"},
    {"NUL inside section name, rest dropped", "[S\0x=1]\nk=1\n"s, nullptr, "x", nullptr},
    {"NUL right after '='", "k=\0v\nj=1\n"s, "", "j", "1"},
    {"NUL as last byte after key", "j=1\nk\0"s, "", "j", "1"},
    {"escape then NUL", "k=\"a\\\0b\"\nj=4\n"s, "", "k", "a"},
};

TEST(IniReader, LookupTable) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each row gets a file and a document of its own, freed at the end of the round, so no row
        // can affect another.
        Doc d(c.doc);
        ASSERT_NE(d.ini, nullptr);
        const char* got = qmx_ini_get(d.ini, c.section, c.key);
        if (c.want == nullptr) {
            EXPECT_EQ(got, nullptr) << "got [" << got << "]";
        } else {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.want);
        }
    }
}

TEST(IniReader, ValuesPointIntoTheDocument) {
    const std::string text = "[TestServer]\nTestURL = rtsp://h/x\n";
    Doc d(text);
    ASSERT_NE(d.ini, nullptr);
    char* v = qmx_ini_get(d.ini, "testserver", "testurl");
    ASSERT_NE(v, nullptr);
    // The value lies between text and end and is no separate allocation: callers must not free it,
    // and it is gone once qmx_ini_free has run.
    EXPECT_GE(v, d.ini->text);
    EXPECT_LT(v, d.ini->end);
    // The distance from text to end is the full file size, here with no bytes added or lost, and
    // the NUL sits just behind it at end.
    EXPECT_EQ(static_cast<size_t>(d.ini->end - d.ini->text), text.size());
    EXPECT_EQ(*d.ini->end, '\0');
}

TEST(IniReader, EmptyAndMissingFiles) {
    Doc empty("");
    ASSERT_NE(empty.ini, nullptr);
    EXPECT_EQ(qmx_ini_get(empty.ini, nullptr, "k"), nullptr);
    // An empty key finds nothing here, even with the empty section that stands for lines before
    // any header.
    EXPECT_EQ(qmx_ini_get(empty.ini, "", ""), nullptr);
    // A missing file gives a null document, which lets callers tell it apart from an empty one.
    EXPECT_EQ(qmx_ini_load((testing::TempDir() + "no_such_qmx.conf").c_str()), nullptr);
}

TEST(IniReader, CharacterDevicesReadAsEmptyDocuments) {
    // A configuration path pointed at /dev/null (directly or through a
    // link) is an empty document, as an empty file is; no lookup finds
    // anything and nothing is read from the device.
    const std::string link = testing::TempDir() + "qmx_ini_null_link_" + std::to_string(getpid());
    // A link left by an earlier run with the same process number would make create_symlink throw.
    std::remove(link.c_str());
    std::filesystem::create_symlink("/dev/null", link);
    // /dev/zero never reports an end of file, so a loader that read until the end would not come
    // back.
    for (const std::string& path : {"/dev/null"s, link, "/dev/zero"s}) {
        SCOPED_TRACE(path);
        qmx_ini* ini = qmx_ini_load(path.c_str());
        ASSERT_NE(ini, nullptr);
        EXPECT_EQ(ini->end, ini->text);
        EXPECT_EQ(*ini->end, '\0');
        EXPECT_EQ(qmx_ini_get(ini, nullptr, "k"), nullptr);
        qmx_ini_free(ini);
    }
    std::remove(link.c_str());
}

TEST(IniReader, RefusesFoldersAndFilesAboveTheCap) {
    // A folder is no document (its end position is absurd), and neither is
    // a file above the 1 MiB safety bound.
    EXPECT_EQ(qmx_ini_load(testing::TempDir().c_str()), nullptr);
    // Four bytes of text and 1 MiB of blanks make 1048580 bytes, four above the bound. The cut
    // copy below has exactly 1048576 and must load, so the bound itself is still allowed.
    std::string big = "k=v\n" + std::string(1 << 20, ' ');
    Doc too_big(big);
    EXPECT_EQ(too_big.ini, nullptr);
    Doc fits(big.substr(0, 1 << 20));
    ASSERT_NE(fits.ini, nullptr);
    // The text after "k=v\n" is one long line of blanks without '=', which is ignored and leaves
    // the value as it was.
    EXPECT_STREQ(qmx_ini_get(fits.ini, "", "k"), "v");
}

TEST(IniReader, Sget) {
    Doc d("[S]\nn = 42\ns = text\n");
    ASSERT_NE(d.ini, nullptr);
    int n = -1;
    // The result tells whether the key was found, and is not the number of conversions as with
    // sscanf.
    EXPECT_EQ(qmx_ini_sget(d.ini, "S", "n", "%d", &n), 1);
    EXPECT_EQ(n, 42);
    // Found even when the conversion fails; the target keeps its value.
    n = -7;
    EXPECT_EQ(qmx_ini_sget(d.ini, "S", "s", "%d", &n), 1);
    EXPECT_EQ(n, -7);
    char* p = nullptr;
    // With a null format nothing is converted: the argument is a char* variable that receives a
    // pointer to the value text.
    EXPECT_EQ(qmx_ini_sget(d.ini, "S", "s", nullptr, &p), 1);
    EXPECT_STREQ(p, "text");
    // Only a missing key gives 0, so a caller who needs a valid number has to preset the target
    // and check it afterwards.
    EXPECT_EQ(qmx_ini_sget(d.ini, "S", "missing", "%d", &n), 0);
}

}  // namespace
