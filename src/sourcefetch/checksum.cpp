// Expected checksums: parsing digests and checksum-file lines, verifying files.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fmt.h"
#include "sourcefetch/sourcefetch.h"

namespace sourcefetch {
namespace {

// One supported digest: the name as written in checksum lines, its length in raw bytes rather than
// hex digits, and the type name shown in mismatch errors.
struct Algo {
  const char* name;
  size_t len;
  HashKind kind;
  const char* type_name;
};

// The lengths all differ, which lets newChecksumFromValue tell the kind from the digest alone. A
// further entry with an already used length would not be found that way, since the first match
// wins.
constexpr Algo kAlgos[] = {
    {"md5", 16, HashKind::MD5, "*md5.digest"},
    {"sha1", 20, HashKind::SHA1, "*sha1.digest"},
    {"sha256", 32, HashKind::SHA256, "*sha256.digest"},
    {"sha512", 64, HashKind::SHA512, "*sha512.digest"},
};

const Algo& AlgoOf(HashKind k) {
  for (const Algo& a : kAlgos)
    if (a.kind == k) return a;
  // Index 2 is sha256, the same fallback MdOf uses; reordering the table would make the two
  // disagree.
  return kAlgos[2];
}

const EVP_MD* MdOf(HashKind k) {
  switch (k) {
    case HashKind::MD5: return EVP_md5();
    case HashKind::SHA1: return EVP_sha1();
    case HashKind::SHA256: return EVP_sha256();
    case HashKind::SHA512: return EVP_sha512();
  }
  return EVP_sha256();
}

std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  // Reading the bytes as unsigned keeps the shift in range: 0xab indexes 10 and 11, whereas a
  // negative char would index before the table.
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs from the left, so the first bad character is the one reported. With an odd length
// the loop leaves i on the last character, which is checked before the length is blamed: "abg"
// reports the "g", "abc" the odd length.
base::Result<std::string> DecodeHex(std::string_view s) {
  std::string out;
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = HexVal(s[i]), lo = HexVal(s[i + 1]);
    if (hi < 0) return base::New(base::Sprintf("encoding/hex: invalid byte: %q", std::string(1, s[i])));
    if (lo < 0) return base::New(base::Sprintf("encoding/hex: invalid byte: %q", std::string(1, s[i + 1])));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (s.size() % 2 == 1) {
    if (HexVal(s[i]) < 0) return base::New(base::Sprintf("encoding/hex: invalid byte: %q", std::string(1, s[i])));
    return base::New("encoding/hex: odd length hex string");
  }
  return out;
}

// The words are views into s, so they are valid only while the caller's text is. Runs of blanks
// yield no empty words.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !space(s[j])) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::string ChecksumError::Message() const {
  return base::Sprintf("Checksums did not match for %s.\nExpected: %s\nGot: %s\n%s", file_, Hex(expected_),
                       Hex(actual_), AlgoOf(hash_).type_name);
}

// Decodes the digest and stores the name only. Type and Hash are left for the two functions below
// to fill in.
base::Result<FileChecksum> newChecksum(std::string_view hex, std::string filename) {
  auto v = DecodeHex(hex);
  if (!v.ok()) return base::Errorf("invalid checksum: %w", v.error());
  FileChecksum c;
  c.Value = std::move(*v);
  c.Filename = std::move(filename);
  return c;
}

base::Result<FileChecksum> newChecksumFromType(std::string_view type, std::string_view hex, std::string filename) {
  // The digest is decoded before the type is looked up, so a line wrong in both reports the
  // digest.
  ASSIGN_OR_RETURN(FileChecksum c, newChecksum(hex, std::move(filename)));
  std::string lower(type);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const Algo& a : kAlgos) {
    if (lower == a.name) {
      c.Type = a.name;
      c.Hash = a.kind;
      return c;
    }
  }
  return base::New(base::Sprintf("unsupported checksum type: %s", std::string(type)));
}

base::Result<FileChecksum> newChecksumFromValue(std::string_view hex, std::string filename) {
  ASSIGN_OR_RETURN(FileChecksum c, newChecksum(hex, std::move(filename)));
  for (const Algo& a : kAlgos) {
    // Compares decoded bytes: 40 hex digits make 20 bytes, hence sha1. A length outside the table
    // is an error.
    if (c.Value.size() == a.len) {
      c.Type = a.name;
      c.Hash = a.kind;
      return c;
    }
  }
  return base::New(base::Sprintf("Unknown type for checksum %s", std::string(hex)));
}

// The number of words decides the format. Two are a digest and a file name, four are the BSD style
// "SHA256 (a.iso) = <digest>", and for other counts the first word is taken as a digest without a
// name. A blank line is a success holding no checksum, which callers must tell apart from an
// error.
base::Result<std::optional<FileChecksum>> parseChecksumLine(std::string_view line) {
  auto parts = Fields(line);
  switch (parts.size()) {
    case 0:
      return std::optional<FileChecksum>();
    case 2: {
      ASSIGN_OR_RETURN(FileChecksum c, newChecksumFromValue(parts[0], std::string(parts[1])));
      return std::optional<FileChecksum>(std::move(c));
    }
    case 4: {
      std::string_view name = parts[1];
      // More than two characters means at least one between the parentheses; "(a.iso)" has seven,
      // and the substr below keeps the middle five.
      if (name.size() <= 2 || name.front() != '(' || name.back() != ')') {
        return base::New(base::Sprintf("Unexpected BSD-style-checksum filename format: %s", std::string(line)));
      }
      ASSIGN_OR_RETURN(FileChecksum c,
                       newChecksumFromType(parts[0], parts[3], std::string(name.substr(1, name.size() - 2))));
      return std::optional<FileChecksum>(std::move(c));
    }
    default: {
      ASSIGN_OR_RETURN(FileChecksum c, newChecksumFromValue(parts[0], ""));
      return std::optional<FileChecksum>(std::move(c));
    }
  }
}

// Hashes the file in 64 KiB pieces, so its size does not affect memory use. Hash must already be
// set to the right kind. A mismatch comes back as a ChecksumError, while open and read failures
// are plain errors.
base::Error FileChecksum::checksum(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::New(base::Sprintf("Failed to open file for checksum: open %s: %s", path, std::strerror(errno)));
  // The context frees itself on every return, but the descriptor does not: each exit after the
  // open has to close it.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), MdOf(Hash), nullptr) != 1) {
    ::close(fd);
    return base::New("Failed to hash: digest not available");
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has failed at nothing and is simply repeated.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::New(base::Sprintf("Failed to hash: read %s: %s", path, std::strerror(e)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  // Takes only the len bytes the digest filled, since the buffer is sized for the largest one. The
  // comparison is on raw bytes, so the case of the expected hex text plays no part.
  std::string actual(reinterpret_cast<char*>(out), len);
  if (actual != Value) {
    return base::Error(std::make_shared<ChecksumError>(Hash, std::move(actual), Value, path));
  }
  return nullptr;
}

}  // namespace sourcefetch
