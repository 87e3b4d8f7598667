// The library file's version record: an ELF note owned by "Ostrel".

#include "loaded_extension.h"

#include <elf.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::testing {
namespace {

struct Note {
    std::string owner;
    std::uint32_t type;
    std::string text;
};

// The notes of the named section of an ELF file.
std::vector<Note> NotesOfSection(const std::filesystem::path &file, const std::string &sectionName) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = [&](std::size_t offset, std::size_t size) {
        if (offset + size > bytes.size())
            throw std::runtime_error("outside the file");
        return bytes.data() + offset;
    };
    Elf64_Ehdr header;
    std::memcpy(&header, at(0, sizeof header), sizeof header);
    auto section = [&](std::size_t index) {
        Elf64_Shdr s;
        std::memcpy(&s, at(header.e_shoff + index * header.e_shentsize, sizeof s), sizeof s);
        return s;
    };
    Elf64_Shdr names = section(header.e_shstrndx);
    std::vector<Note> notes;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr s = section(i);
        if (std::string(at(names.sh_offset + s.sh_name, 1)) != sectionName)
            continue;
        EXPECT_EQ(s.sh_type, static_cast<Elf64_Word>(SHT_NOTE));
        std::size_t pos = s.sh_offset, end = s.sh_offset + s.sh_size;
        while (pos + sizeof(Elf64_Nhdr) <= end) {
            Elf64_Nhdr n;
            std::memcpy(&n, at(pos, sizeof n), sizeof n);
            pos += sizeof n;
            std::string owner(at(pos, n.n_namesz), n.n_namesz);
            pos += (n.n_namesz + 3) / 4 * 4;
            std::string text(at(pos, n.n_descsz), n.n_descsz);
            pos += (n.n_descsz + 3) / 4 * 4;
            notes.push_back({owner, n.n_type, text});
        }
    }
    return notes;
}

TEST(VersionResource, LibraryFileCarriesVersion1000InUSEnglishAndCodePage1252) {
    LoadedExtension extension;
    std::vector<Note> notes = NotesOfSection(extension.LibraryPath(), ".note.ostrel.version");
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].owner, std::string("Ostrel\0", 7));
    EXPECT_EQ(notes[0].type, static_cast<std::uint32_t>(NT_VERSION));
    EXPECT_EQ(notes[0].text, std::string("FileVersion=1.0.0.0\0ProductVersion=1.0.0.0\0Translation=040904E4\0", 64));
}

} // namespace
} // namespace ostrel::testing
