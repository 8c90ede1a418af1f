// The fetch client: detection, getter choice, checksums, unpacking and subdirectories.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/fmt.h"
#include "base/json.h"
#include "sourcefetch/getters.h"
#include "sourcefetch/internal.h"
#include "sourcefetch/sourcefetch.h"
#include "tempdirs/tempdirs.h"

namespace sourcefetch {
namespace {

// Only these spellings count. Another word, such as "no", is not false here, and Get then looks it
// up as an archive format.
bool IsFalseWord(const std::string& v) {
  return v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False";
}

// Works on the text of the path and does not resolve links. Only a relative path needs the working
// directory, so only that branch can fail.
base::Result<std::string> AbsPath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return CleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return PathErr("getwd", ".", errno);
  return JoinPath(buf, p);
}

// Removes a path when it goes out of scope.
struct RemoveOnExit {
  // Empty means there is nothing to remove. Get clears it once the file has been renamed into
  // place.
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// Empty pieces are dropped, so "/a//b/" gives "a" and "b". The leading slash is lost too, so
// RelPath compares rootedness before it splits.
std::vector<std::string> Pieces(const std::string& clean) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    if (j > i) out.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The lexical path from base to target, or "" when there is none.
std::string RelPath(const std::string& base_in, const std::string& target_in) {
  std::string base = CleanPath(base_in), target = CleanPath(target_in);
  if ((base[0] == '/') != (target[0] == '/')) return "";
  if (base == target) return ".";
  // "." stands for no pieces at all; kept as a piece, it would be counted as a directory to climb
  // out of.
  auto b = Pieces(base == "." ? "" : base), t = Pieces(target == "." ? "" : target);
  size_t i = 0;
  while (i < b.size() && i < t.size() && b[i] == t[i]) i++;
  // A ".." left in the base cannot be undone without knowing the name of the directory it left, so
  // there is no lexical answer.
  for (size_t k = i; k < b.size(); k++)
    if (b[k] == "..") return "";
  std::string out;
  // Each remaining base piece costs one step up. From "/a/b" to "/a/c/d", "a" is shared, "b" turns
  // into "..", and the result is "../c/d".
  for (size_t k = i; k < b.size(); k++) out += out.empty() ? ".." : "/..";
  for (size_t k = i; k < t.size(); k++) {
    if (!out.empty()) out += "/";
    out += t[k];
  }
  return out.empty() ? "." : out;
}

// realpath fails unless the whole path exists, so Get can call this only after the tree has
// arrived.
base::Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return PathErr("lstat", p, errno);
  return std::string(buf);
}

// The byte after the root must be a slash, or "/tmp/ab" would count as inside "/tmp/a". The root
// "/" already ends in its slash and needs its own case. Both arguments should be resolved paths,
// since the comparison is purely textual.
bool Inside(const std::string& root, const std::string& p) {
  if (root == "/") return true;
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

// Prints the URL as stored; Get redacts the userinfo before it builds this error.
std::string DownloadError::Message() const {
  return base::Sprintf("error downloading '%s': %s", base::QuoteBody(url_), cause_.Message());
}

std::string RedirectLimitError::Message() const {
  return base::Sprintf("too many X-Gravelith-Get redirects: %d", count_);
}

std::string RedirectChainError::Message() const {
  return base::Sprintf("after %d X-Gravelith-Get redirect%s, error downloading '%s': %s", hops_, hops_ == 1 ? "" : "s",
                       base::QuoteBody(url_), cause_.Message());
}

// The option holds its own copy of the context. Configure runs it after setting the background
// default, so it replaces that default.
ClientOption WithContext(base::Context ctx) {
  return [ctx](Client& c) -> base::Error {
    c.Ctx = ctx;
    return nullptr;
  };
}

ClientOption WithGetters(GetterTable getters) {
  return [getters](Client& c) -> base::Error {
    c.Getters = getters;
    return nullptr;
  };
}

// Getters are shared and can outlive this client, so their pointers back to it are cleared. A
// getter that has since been attached to another client is left alone.
Client::~Client() {
  if (!Getters) return;
  for (auto& [key, g] : *Getters) {
    auto* b = dynamic_cast<GetterBase*>(g.get());
    if (b != nullptr && b->client() == this) b->SetClient(nullptr);
  }
}

// Options run before the default tables are filled in, so a table set by an option wins and
// defaults are made only for what is still unset. Getters are attached last, when the table is
// final. Taking opts by value matters because Get passes Options itself.
base::Error Client::Configure(std::vector<ClientOption> opts) {
  if (!Ctx) Ctx = base::Context::Background();
  Options = std::move(opts);
  for (const ClientOption& o : Options) {
    if (o) RETURN_IF_ERROR(o(*this));
  }
  if (!Decompressors) Decompressors = DefaultDecompressors();
  if (!Detectors) Detectors = DefaultDetectors();
  if (!Getters) Getters = DefaultGetters();
  for (auto& [key, g] : *Getters) {
    if (g) g->SetClient(this);
  }
  return nullptr;
}

// The work is done in stages: detect the source, split off a forced getter and a subdirectory,
// choose a decompressor, read the expected checksum, then download. dst and mode are redirected on
// the way. With a subdirectory, dst becomes a temporary tree; with an archive, it becomes a file
// in a second temporary directory, and unpack_dst keeps the earlier value. With both, the archive
// is unpacked into the temporary tree and the subdirectory is copied from there to Dst.
base::Error Client::Get() {
  // Removed when the fetch ends, the archive directory first.
  std::unique_ptr<tempdirs::PathCloser> subdir_tmp;
  std::unique_ptr<tempdirs::PathCloser> archive_tmp;

  RETURN_IF_ERROR(Configure(Options));
  base::Context ctx = context();
  if (ctx.Done()) return ctx.Err();

  sourcefetch::ClientMode mode = Mode;
  if (mode == ModeUnset) mode = Dir ? ModeDir : ModeFile;

  ASSIGN_OR_RETURN(std::string src, Detect(ctx, Src, Pwd, *Detectors));
  auto [forced, rest] = getForcedGetter(src);
  auto [source, subdir] = SourceDirSubdir(rest);
  std::string dst = Dst;
  std::string real_dst;
  if (!subdir.empty()) {
    if (containsDotDot(CleanPath(subdir))) {
      return base::New("subdirectory component contain path traversal out of the repository");
    }
    ASSIGN_OR_RETURN(tempdirs::TempPath tp, tempdirs::Dir("", "getter"));
    subdir_tmp = std::move(tp.closer);
    // The caller's path is put aside here and stays untouched until the whole tree has been
    // fetched.
    real_dst = Dst;
    dst = tp.path;
  }

  ASSIGN_OR_RETURN(neturl::URL u, neturl::Parse(source));
  std::string key = forced.empty() ? u.scheme : forced;
  auto git = Getters->find(key);
  if (git == Getters->end() || !git->second) {
    return base::New(base::Sprintf("download not supported for scheme '%s'", key));
  }
  Getter& getter = *git->second;

  neturl::Values q = ParseQueryLenient(u.raw_query);
  // The getter receives u, and q is only a parsed copy, so a parameter deleted from q is still
  // sent until this has run.
  auto write_back = [&] { u.raw_query = q.Encode(); };

  std::string archive_key = q.Get("archive");
  if (!archive_key.empty()) {
    q.Del("archive");
    write_back();
    // "-" is not empty, so the suffix search below is skipped, and the lookup finds nothing unless
    // the table has an entry of that name.
    if (IsFalseWord(archive_key)) archive_key = "-";
  }
  if (archive_key.empty()) {
    // The longest matching suffix wins whatever the order of the table: if it holds both "gz" and
    // "tar.gz", "pkg.tar.gz" is unpacked as "tar.gz".
    for (const auto& [k, d] : *Decompressors) {
      std::string suffix = "." + k;
      if (u.path.size() >= suffix.size() && u.path.compare(u.path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          k.size() > archive_key.size()) {
        archive_key = k;
      }
    }
  }
  std::shared_ptr<Decompressor> decompressor;
  if (auto d = Decompressors->find(archive_key); d != Decompressors->end()) decompressor = d->second;

  std::string unpack_dst;
  bool unpack_dir = false;
  if (decompressor) {
    auto tp = tempdirs::Dir("", "getter");
    if (!tp.ok()) return base::Errorf("Error creating temporary directory for archive: %w", tp.error());
    archive_tmp = std::move(tp->closer);
    unpack_dst = dst;
    // Has to be read before mode is overwritten below: the download is now one file, but what
    // comes out of it may still be a directory.
    unpack_dir = mode != ModeFile;
    dst = archive_tmp->Path() + "/archive";
    mode = ModeFile;
  }

  // Must come before the parameter is deleted, because extractChecksum reads it from the query of
  // u.
  auto expected = extractChecksum(u);
  if (!expected.ok()) return base::Errorf("invalid checksum: %w", expected.error());
  q.Del("checksum");
  write_back();

  // Here dst is a directory, and if the getter reports a single file, its name is appended: "out"
  // and "/a/b.bin" give "out/b.bin". Archives never get here, as their mode is already ModeFile.
  if (mode == ModeAny) {
    ASSIGN_OR_RETURN(mode, getter.ClientMode(u));
    if (mode == ModeFile) {
      std::string filename = q.Get("filename");
      if (!filename.empty()) {
        q.Del("filename");
        write_back();
      } else {
        filename = BaseName(u.path);
      }
      if (containsDotDot(filename)) return base::New("filename query parameter contain path traversal");
      dst = JoinPath(dst, filename);
    }
  }

  // A subdirectory names part of a tree; a fetch that ends in one file has none.
  if (!subdir.empty() && mode == ModeFile && (!decompressor || !unpack_dir)) {
    return base::New(base::Sprintf("subdirectory %q cannot be taken from a single-file download", subdir));
  }

  if (mode == ModeFile) {
    // checksum fails for a missing file as well as for a different one, and either leads to a
    // download. Without an expected checksum the getter is called every time.
    bool have = expected->has_value() && !(*expected)->checksum(dst);
    if (!have) {
      if (!expected->has_value()) {
        RETURN_IF_ERROR(getter.GetFile(dst, u));
      } else {
        // Verified under a temporary name next to the destination, and moved
        // into place only when it matches. The temporary file is made as the
        // destination would have been (0666 less the umasks), so the file in
        // place ends with the permissions of an unverified download.
        RETURN_IF_ERROR(MkdirAll(DirName(dst), 0755 & ~Umask));
        ASSIGN_OR_RETURN(std::string part, createTempFile(DirName(dst), "." + BaseName(dst) + ".part", 0666 & ~Umask));
        RemoveOnExit cleanup{part};
        RETURN_IF_ERROR(getter.GetFile(part, u));
        if (base::Error err = (*expected)->checksum(part)) {
          // The mismatch is reported for the file the caller asked for (or,
          // for an archive, the destination it was to be unpacked into).
          if (auto mismatch = base::As<ChecksumError>(err)) {
            return base::Error(std::make_shared<ChecksumError>(mismatch->hash(), mismatch->actual(),
                                                               mismatch->expected(), decompressor ? Dst : dst));
          }
          return err;
        }
        // rename replaces an existing destination in one step but works only within one
        // filesystem, hence the temporary file in the same directory.
        if (::rename(part.c_str(), dst.c_str()) != 0) return PathErr("rename " + part, dst, errno);
        cleanup.path.clear();
      }
    }
    if (!decompressor) return nullptr;
    RETURN_IF_ERROR(decompressor->Decompress(unpack_dst, dst, unpack_dir, Umask));
    // From here dst is the unpacked tree, which the subdirectory step reads. Without a
    // subdirectory this is already the caller's destination and nothing is left to do.
    dst = unpack_dst;
    if (!unpack_dir) return nullptr;
  } else {
    if (expected->has_value()) return base::New("checksum cannot be specified for directory download");
    if (base::Error err = getter.Get(dst, u)) {
      return base::Error(std::make_shared<DownloadError>(RedactUserinfo(&u), err));
    }
  }

  if (subdir.empty()) return nullptr;

  // The old tree goes first so that the copy is not mixed with files from an earlier fetch.
  RETURN_IF_ERROR(RemoveAll(real_dst));
  RETURN_IF_ERROR(MkdirAll(real_dst, 0755 & ~Umask));
  ASSIGN_OR_RETURN(std::string found, SubdirGlob(dst, subdir));
  // The subdirectory must lie inside the fetched tree once links are resolved.
  ASSIGN_OR_RETURN(std::string tree_root, RealPath(dst));
  ASSIGN_OR_RETURN(std::string found_real, RealPath(found));
  if (!Inside(tree_root, found_real)) {
    return base::New(base::Sprintf("subdir %q resolves outside the fetched tree", subdir));
  }
  // A tree unpacked from an archive is copied under the same byte limit.
  int64_t limit = 0;
  // The cast gives null for a fetch without a decompressor and for one of another type, and the
  // limit then stays 0.
  if (auto* archive = dynamic_cast<const ArchiveDecompressor*>(decompressor.get())) limit = archive->FileSizeLimit;
  return copyDir(ctx, real_dst, found, DisableSymlinks, Umask, dst, limit);
}

// No checksum parameter gives an empty optional, which is not an error. Otherwise the value is
// "file:" with a location, an algorithm name with digits, or digits alone.
base::Result<std::optional<FileChecksum>> Client::extractChecksum(const neturl::URL& u) {
  std::string value = ParseQueryLenient(u.raw_query).Get("checksum");
  if (value.empty()) return std::optional<FileChecksum>();
  std::string filename = BaseName(u.EscapedPath());
  auto colon = value.find(':');
  if (colon != std::string::npos) {
    std::string kind = value.substr(0, colon), rest = value.substr(colon + 1);
    if (kind == "file") {
      ASSIGN_OR_RETURN(FileChecksum c, ChecksumFromFile(rest, u));
      return std::optional<FileChecksum>(std::move(c));
    }
    ASSIGN_OR_RETURN(FileChecksum c, newChecksumFromType(kind, rest, filename));
    return std::optional<FileChecksum>(std::move(c));
  }
  ASSIGN_OR_RETURN(FileChecksum c, newChecksumFromValue(value, filename));
  return std::optional<FileChecksum>(std::move(c));
}

// Fetches the checksum file with a nested client into a temporary file, then returns the first
// line that fits src. As the nested fetch is a full Get, a compressed list is unpacked on the way.
base::Result<FileChecksum> Client::ChecksumFromFile(const std::string& checksum_url, const neturl::URL& src) {
  ASSIGN_OR_RETURN(neturl::URL cu, neturl::Parse(checksum_url));
  ASSIGN_OR_RETURN(std::string tmp, tmpFile("", BaseName(cu.path)));
  RemoveOnExit cleanup{tmp};

  Client nested;
  nested.Ctx = Ctx;
  nested.Getters = Getters;
  nested.Decompressors = Decompressors;
  nested.Detectors = Detectors;
  nested.Pwd = Pwd;
  nested.ProgressListener = ProgressListener;
  nested.Dir = false;
  nested.Src = checksum_url;
  nested.Dst = tmp;
  base::Error err = nested.Get();
  // The nested client shares the getter objects, and its Configure attached them to itself. They
  // are taken back here, before the error check, so that even a failed fetch leaves none pointing
  // at a client about to be destroyed.
  if (Getters) {
    for (auto& [k, g] : *Getters)
      if (g) g->SetClient(this);
  }
  if (err) return base::Errorf("Error downloading checksum file: %w", err);

  std::string base = BaseName(src.path);
  ASSIGN_OR_RETURN(std::string abs, AbsPath(src.path));
  std::string rel = RelPath(DirName(cu.path), abs);
  // These are the names a line may use. With the list at /d/SUMS and the source at /d/src/pkg.zip,
  // rel is "src/pkg.zip". rel is empty when no relative path exists, and the comparison below
  // skips empty candidates.
  std::vector<std::string> candidates = {base, "*" + base, "?" + base, rel, "./" + rel, abs};

  std::ifstream in(tmp, std::ios::binary);
  if (!in) return base::New(base::Sprintf("Error opening downloaded file: open %s: %s", tmp, std::strerror(errno)));
  // Lines are read in bounded pieces: a line longer than any checksum line can be is skipped.
  constexpr size_t kMaxLine = 64 * 1024;
  std::string line;
  bool overlong = false;
  char buf[8192];
  // Lines that do not parse are passed over, so comments in the list do no harm. A digest without
  // a name is accepted at once, ahead of any later line.
  auto consider = [&](const std::string& l) -> std::optional<FileChecksum> {
    auto parsed = parseChecksumLine(l);
    if (!parsed.ok() || !parsed->has_value()) return std::nullopt;
    FileChecksum c = std::move(**parsed);
    if (c.Filename.empty()) return c;
    for (const std::string& cand : candidates) {
      if (!cand.empty() && cand == c.Filename) return c;
    }
    return std::nullopt;
  };
  for (;;) {
    in.read(buf, sizeof buf);
    // A short last block sets the stream's fail state although it delivered bytes, so the count
    // decides whether to go on, and only bad() marks a read error.
    std::streamsize n = in.gcount();
    if (n <= 0) {
      if (in.bad()) return base::New(base::Sprintf("Error reading checksum file: read %s: input/output error", tmp));
      break;
    }
    // A line may cross two blocks; line and overlong carry its state from one read to the next.
    for (std::streamsize i = 0; i < n; i++) {
      char c = buf[i];
      if (c == '\n') {
        if (!overlong) {
          if (auto r = consider(line)) return std::move(*r);
        }
        line.clear();
        overlong = false;
        continue;
      }
      if (overlong) continue;
      // A line of exactly 65536 bytes is kept. One more byte discards it, and the rest is ignored
      // up to the newline.
      if (line.size() >= kMaxLine) {
        overlong = true;
        line.clear();
        continue;
      }
      line.push_back(c);
    }
  }
  // The last line may lack a newline, and the loop above would then not have looked at it.
  if (!overlong && !line.empty()) {
    if (auto r = consider(line)) return std::move(*r);
  }
  return base::New(base::Sprintf("no checksum found in: %s", base::QuoteBody(RedactSource(checksum_url))));
}

}  // namespace sourcefetch
