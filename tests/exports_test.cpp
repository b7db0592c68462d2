// The names the built nporx.so offers to the browser process: its dynamic
// symbol table, read with the ELF types of the architecture the test runs on
// (32-bit on armhf, 64-bit on x86-64), must define exactly the plug-in's
// entry points, functions and data objects, under plain C names.

#include <elf.h>
#include <link.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

#if defined(__arm__)
constexpr int RUNNING_MACHINE = EM_ARM;
#elif defined(__x86_64__)
constexpr int RUNNING_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr int RUNNING_MACHINE = EM_AARCH64;
#elif defined(__i386__)
constexpr int RUNNING_MACHINE = EM_386;
#else
#error "no ELF machine number known for this architecture"
#endif
// The class follows the pointer size of the test itself, which is also what ElfW() selects, so the
// structures used for reading always agree with the class that is accepted.
constexpr unsigned char RUNNING_CLASS = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;

struct ExportedSymbol {
    int type = 0;     // STT_*
    int bind = 0;     // STB_*
    size_t size = 0;  // st_size
};

// Either error is empty and defined is complete, or error says why reading stopped. After an error
// defined may hold some of the symbols, so error has to be looked at first.
struct DynamicSymbols {
    std::string error; // empty when the table was read
    ElfW(Ehdr) header{};
    std::map<std::string, ExportedSymbol> defined; // global and weak definitions
};

// A range [offset, offset + count * size) that lies inside the file.
bool inside(const std::vector<char> &file, uint64_t offset, uint64_t count, uint64_t size)
{
    // Tests by division that the sum below cannot wrap. With an offset of UINT64_MAX - 10, one
    // item of 64 bytes would wrap round to 53 and seem to fit; here 10 / 64 is 0, and 1 > 0
    // rejects it. A size of 0 skips the division.
    if (size != 0 && count > (UINT64_MAX - offset) / size)
        return false;
    return offset + count * size <= file.size();
}

DynamicSymbols read_dynamic_symbols(const std::string &path)
{
    DynamicSymbols result;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened leaves the stream failed without end-of-file. An empty file
    // passes this check and is turned away by the size check that follows.
    if (!in.good() && !in.eof()) {
        result.error = "cannot read " + path;
        return result;
    }
    if (file.size() < sizeof(ElfW(Ehdr)) || memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        result.error = path + " is not an ELF file";
        return result;
    }
    // Headers, sections and symbols are copied out with memcpy, because the byte buffer gives no
    // guarantee of alignment for these structures.
    memcpy(&result.header, file.data(), sizeof result.header);
    const ElfW(Ehdr) &eh = result.header;
    // Only the identification bytes are laid out alike in both classes, so this has to come before
    // any other header field is trusted.
    if (eh.e_ident[EI_CLASS] != RUNNING_CLASS) {
        result.error = "ELF class differs from the running architecture";
        return result;
    }
    if (eh.e_shentsize != sizeof(ElfW(Shdr)) || !inside(file, eh.e_shoff, eh.e_shnum, sizeof(ElfW(Shdr)))) {
        result.error = "section headers lie outside the file";
        return result;
    }
    std::vector<ElfW(Shdr)> sections(eh.e_shnum);
    memcpy(sections.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(ElfW(Shdr)));

    for (const ElfW(Shdr) &section : sections) {
        if (section.sh_type != SHT_DYNSYM)
            continue;
        // For a dynamic symbol table sh_link is the index of the section holding its strings. It
        // is checked here because the next statement uses it to index the sections.
        if (section.sh_entsize != sizeof(ElfW(Sym)) || section.sh_link >= sections.size()) {
            result.error = "malformed .dynsym header";
            return result;
        }
        const ElfW(Shdr) &strings = sections[section.sh_link];
        // The division rounds down, so an incomplete entry at the end of the section is not read.
        size_t count = section.sh_size / sizeof(ElfW(Sym));
        if (!inside(file, section.sh_offset, count, sizeof(ElfW(Sym))) ||
            !inside(file, strings.sh_offset, strings.sh_size, 1)) {
            result.error = ".dynsym or its strings lie outside the file";
            return result;
        }
        for (size_t i = 0; i < count; i++) {
            ElfW(Sym) symbol; // st_info packs binding and type alike in both classes
            memcpy(&symbol, file.data() + section.sh_offset + i * sizeof symbol, sizeof symbol);
            int bind = ELF32_ST_BIND(symbol.st_info);
            // Undefined symbols are what the library imports, and local ones are not visible to
            // the browser. The reserved first entry of the table is undefined as well and drops
            // out here.
            if (symbol.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK))
                continue;
            if (symbol.st_name >= strings.sh_size) {
                result.error = "a symbol name lies outside its string table";
                return result;
            }
            const char *name = file.data() + strings.sh_offset + symbol.st_name;
            // The search for the terminator stops at the end of the string table, so a last name
            // without one cannot lead the read outside it.
            size_t length = strnlen(name, strings.sh_size - symbol.st_name);
            result.defined[std::string(name, length)] =
                ExportedSymbol{ELF32_ST_TYPE(symbol.st_info), bind, symbol.st_size};
        }
        return result;
    }
    result.error = path + " has no .dynsym section";
    return result;
}

const char *const EXPORTED_FUNCTIONS[] = {
    // entry points
    "NP_GetMIMEDescription", "NP_GetValue", "NP_Initialize", "NP_Shutdown",
    // plug-in side
    "NPP_GetMIMEDescription", "NPP_Initialize", "NPP_Shutdown", "NPP_GetValue", "NPP_New",
    "NPP_Destroy", "NPP_SetWindow", "NPP_NewStream", "NPP_WriteReady", "NPP_Write",
    "NPP_DestroyStream", "NPP_StreamAsFile", "NPP_Print", "NPP_URLNotify",
    // forwarders of the plug-in table
    "Private_New", "Private_Destroy", "Private_SetWindow", "Private_NewStream",
    "Private_DestroyStream", "Private_StreamAsFile", "Private_WriteReady", "Private_Write",
    "Private_Print",
    // browser call wrappers
    "NPN_GetValue", "NPN_SetValue", "NPN_Status", "NPN_UserAgent", "NPN_MemAlloc", "NPN_MemFree",
    "NPN_GetStringIdentifier", "NPN_CreateObject", "NPN_Evaluate", "NPN_ReleaseObject",
    "NPN_ReleaseVariantValue", "NPN_Version", "CopyVersionInfo",
    // checksum, window binding, settings, page scripting
    "CRC32Init", "StartCRC32", "ContinueCRC32", "FinishCRC32", "get_constrasting_color",
    "Get_config", "Release_config", "PX_is_fullscreen",
    // session registry, re-embedding command, local address
    "ConnectionList_Load", "ConnectionList_GetConnection", "ConnectionList_UpdateButton",
    "xicc_client_reparent", "GetIfInfo", "GetLocalIPAddress", "Os_getLocalIPAddress",
    // engine install information, scriptable object
    "get_client_version", "get_client_language", "get_client_package_type", "get_script_object",
};

// The size matters for data, because a program that uses the object relies on its extent. Sizes
// given through sizeof follow the test's own architecture, so plugin_param_values is 8 bytes on
// 32-bit and 16 on 64-bit.
struct ExportedObject {
    const char *name;
    size_t size;
};
const ExportedObject EXPORTED_OBJECTS[] = {
    {"STREAMBUFSIZE", sizeof(int)},
    {"lockfile", sizeof(int)},
    {"tempfile", 64},
    {"plugin_param_values", 2 * sizeof(char *)},
    {"version_info", sizeof(char *)},
};

class ExportsTest : public ::testing::Test {
protected:
    // The library is read and parsed once for the whole suite, and the tests share the result
    // read-only through symbols().
    static void SetUpTestSuite() { symbols_ = new DynamicSymbols(read_dynamic_symbols(nporx_so_path())); }
    static void TearDownTestSuite()
    {
        delete symbols_;
        symbols_ = nullptr;
    }
    // A fatal failure in SetUp keeps the test body from running, so the tests below can use the
    // symbols without checking for a read error themselves.
    void SetUp() override { ASSERT_EQ(symbols_->error, "") << nporx_so_path(); }
    static const DynamicSymbols &symbols() { return *symbols_; }

private:
    static DynamicSymbols *symbols_;
};
DynamicSymbols *ExportsTest::symbols_ = nullptr;

TEST(ExportsFileTest, IsNamedWithoutLibPrefix)
{
    std::string path = nporx_so_path();
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is then taken
    // as the file name.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "nporx.so");
}

TEST_F(ExportsTest, IsASharedObjectOfTheRunningArchitecture)
{
    EXPECT_EQ(symbols().header.e_type, ET_DYN);
    EXPECT_EQ(symbols().header.e_machine, RUNNING_MACHINE);
}

TEST_F(ExportsTest, DefinesExactlyTheListedNames)
{
    std::set<std::string> expected(std::begin(EXPORTED_FUNCTIONS), std::end(EXPORTED_FUNCTIONS));
    for (const ExportedObject &object : EXPORTED_OBJECTS)
        expected.insert(object.name);
    std::set<std::string> actual;
    for (const auto &entry : symbols().defined)
        actual.insert(entry.first);

    // The sets are compared in both directions with one expectation per name, so a failing run
    // lists every missing and every surplus name instead of just saying that the sets differ.
    for (const std::string &name : expected)
        EXPECT_TRUE(actual.count(name)) << "not exported: " << name;
    for (const std::string &name : actual)
        EXPECT_TRUE(expected.count(name)) << "exported but not listed: " << name;
}

TEST_F(ExportsTest, FunctionsAreExportedAsFunctions)
{
    for (const char *name : EXPORTED_FUNCTIONS) {
        auto found = symbols().defined.find(name);
        if (found == symbols().defined.end())
            continue; // reported by DefinesExactlyTheListedNames
        EXPECT_EQ(found->second.type, STT_FUNC) << name;
    }
}

TEST_F(ExportsTest, DataObjectsAreObjectsOfTheirSize)
{
    for (const ExportedObject &object : EXPORTED_OBJECTS) {
        auto found = symbols().defined.find(object.name);
        if (found == symbols().defined.end())
            continue; // reported by DefinesExactlyTheListedNames
        EXPECT_EQ(found->second.type, STT_OBJECT) << object.name;
        EXPECT_EQ(found->second.size, object.size) << object.name;
    }
}

} // namespace
