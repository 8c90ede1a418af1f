// Checks the shape of the shipped program file: one executable that loads no
// shared library but the C library's, with its debug information and symbol
// table in a separate file that its debug link names.
#include <elf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "cmd/tresk-secrets-gateway/program_runner.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A 64-bit little-endian ELF file held in memory; every read is bounds-checked
// so a damaged file fails the test instead of crashing it.
class Elf {
 public:
  explicit Elf(std::string bytes) : b_(std::move(bytes)) {
    if (b_.size() < sizeof(Elf64_Ehdr) || std::memcmp(b_.data(), ELFMAG, SELFMAG) != 0 ||
        b_[EI_CLASS] != ELFCLASS64) {
      return;
    }
    std::memcpy(&eh_, b_.data(), sizeof eh_);
    for (unsigned i = 0; i < eh_.e_shnum; ++i) {
      Elf64_Shdr sh;
      if (!Read(eh_.e_shoff + i * sizeof sh, &sh)) return;
      shdrs_.push_back(sh);
    }
    for (unsigned i = 0; i < eh_.e_phnum; ++i) {
      Elf64_Phdr ph;
      if (!Read(eh_.e_phoff + i * sizeof ph, &ph)) return;
      phdrs_.push_back(ph);
    }
    ok_ = eh_.e_shstrndx < shdrs_.size();
  }

  bool ok() const { return ok_; }
  const std::string& bytes() const { return b_; }
  const std::vector<Elf64_Phdr>& segments() const { return phdrs_; }

  // The named section, or nullptr.
  const Elf64_Shdr* Section(const std::string& name) const {
    for (const auto& sh : shdrs_) {
      if (Str(shdrs_[eh_.e_shstrndx], sh.sh_name) == name) return &sh;
    }
    return nullptr;
  }

  // The section's bytes (empty for sections that occupy no file space).
  std::string Contents(const Elf64_Shdr& sh) const {
    if (sh.sh_type == SHT_NOBITS || sh.sh_offset > b_.size() || sh.sh_size > b_.size() - sh.sh_offset) return {};
    return b_.substr(sh.sh_offset, sh.sh_size);
  }

  // The text at offset off of a string table section.
  std::string Str(const Elf64_Shdr& table, uint64_t off) const {
    std::string t = Contents(table);
    if (off >= t.size()) return {};
    return std::string(t.c_str() + off);
  }

  // The libraries the dynamic section asks the loader for.
  std::vector<std::string> Needed() const {
    std::vector<std::string> out;
    const Elf64_Shdr* dyn = Section(".dynamic");
    const Elf64_Shdr* str = Section(".dynstr");
    if (dyn == nullptr || str == nullptr) return out;
    std::string d = Contents(*dyn);
    for (size_t off = 0; off + sizeof(Elf64_Dyn) <= d.size(); off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn e;
      std::memcpy(&e, d.data() + off, sizeof e);
      if (e.d_tag == DT_NULL) break;
      if (e.d_tag == DT_NEEDED) out.push_back(Str(*str, e.d_un.d_val));
      if (e.d_tag == DT_RPATH || e.d_tag == DT_RUNPATH) out.push_back("<search path " + Str(*str, e.d_un.d_val) + ">");
    }
    return out;
  }

 private:
  template <typename T>
  bool Read(uint64_t off, T* out) const {
    if (off > b_.size() || sizeof(T) > b_.size() - off) return false;
    std::memcpy(out, b_.data() + off, sizeof(T));
    return true;
  }

  std::string b_;
  Elf64_Ehdr eh_{};
  std::vector<Elf64_Shdr> shdrs_;
  std::vector<Elf64_Phdr> phdrs_;
  bool ok_ = false;
};

// CRC-32 (ISO 3309), the checksum a debug link carries.
uint32_t Crc32(const std::string& data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : data) c = table[(c ^ ch) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

TEST(StaticProgram, LoadsOnlyTheCLibrary) {
  Elf elf(ReadFile(programtest::Binary()));
  ASSERT_TRUE(elf.ok()) << programtest::Binary();
  // The C library stays shared: its name service modules are loaded at run
  // time for host name and user look-ups.
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"};
  std::vector<std::string> needed = elf.Needed();
  EXPECT_FALSE(needed.empty());
  for (const auto& lib : needed) EXPECT_TRUE(allowed.count(lib)) << "loads " << lib;
  const Elf64_Shdr* interp = elf.Section(".interp");
  ASSERT_NE(interp, nullptr);
  EXPECT_EQ(std::string(elf.Contents(*interp).c_str()), "/lib64/ld-linux-x86-64.so.2");
  // Position independent (ET_DYN with an interpreter), so the whole image is
  // placed at a random address.
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.bytes().data(), sizeof eh);
  EXPECT_EQ(eh.e_type, ET_DYN);
}

TEST(StaticProgram, DebugInformationIsInItsOwnFile) {
  const std::string program = programtest::Binary();
  Elf elf(ReadFile(program));
  ASSERT_TRUE(elf.ok());
  for (const char* gone : {".debug_info", ".debug_line", ".symtab"}) {
    EXPECT_EQ(elf.Section(gone), nullptr) << "the program still holds " << gone;
  }
  const Elf64_Shdr* link = elf.Section(".gnu_debuglink");
  ASSERT_NE(link, nullptr);
  std::string l = elf.Contents(*link);
  std::string name(l.c_str());
  EXPECT_EQ(name, "tresk-secrets-gateway.debug");
  // The name, NUL padded to four bytes, then the CRC-32 of the debug file.
  size_t crc_at = (name.size() + 4) & ~size_t{3};
  ASSERT_EQ(l.size(), crc_at + 4);
  uint32_t crc;
  std::memcpy(&crc, l.data() + crc_at, 4);

  std::string dir = program.substr(0, program.rfind('/') + 1);
  Elf debug(ReadFile(dir + name));
  ASSERT_TRUE(debug.ok()) << dir + name;
  EXPECT_EQ(Crc32(debug.bytes()), crc) << "the debug link names another build's file";
  for (const char* kept : {".debug_info", ".debug_line", ".symtab"}) {
    const Elf64_Shdr* s = debug.Section(kept);
    ASSERT_NE(s, nullptr) << "the debug file lacks " << kept;
    EXPECT_GT(s->sh_size, 0u) << kept;
  }
}

}  // namespace
