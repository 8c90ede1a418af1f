// Fetching a file or a directory tree from a source text.
//
//     sourcefetch::Client c;
//     c.Src = "./modules//app";           // a URL, a forced getter ("file::..."), or a shorthand
//     c.Pwd = "/work";
//     c.Dst = "/tmp/out";
//     c.Mode = sourcefetch::ModeDir;
//     RETURN_IF_ERROR(c.Get());
//
// A source is turned into a URL by the detectors, the getter is picked by the
// forced name ("git::...") or the URL's scheme, an expected checksum (query key
// "checksum") is verified, an archive (by file-name suffix or the query key
// "archive") is unpacked, and a subdirectory ("source//sub") is copied alone.
//
// Unpacking never writes outside its destination: entry names with ".." are
// refused, names (absolute ones too) are walked from the destination without
// following symbolic links, link entries become regular files, permissions
// are limited to 0777, and the bytes written are counted against the
// caller's limits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/io.h"
#include "neturl/neturl.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace sourcefetch {

class Client;
struct FileChecksum;

// What a fetch brings: decided by Dir, by the getter, a single file or a tree.
enum class ClientMode : uint32_t { Unset = 0, Any = 1, File = 2, Dir = 3 };
inline constexpr ClientMode ModeUnset = ClientMode::Unset;
inline constexpr ClientMode ModeAny = ClientMode::Any;
inline constexpr ClientMode ModeFile = ClientMode::File;
inline constexpr ClientMode ModeDir = ClientMode::Dir;

// A function that changes a client before a fetch (applied by Configure).
using ClientOption = std::function<base::Error(Client&)>;
ClientOption WithContext(base::Context ctx);

// Told of download progress by getters that support it; returns the stream
// the getter reads instead of the one given.
class ProgressTracker {
 public:
  virtual ~ProgressTracker() = default;
  virtual std::unique_ptr<base::Reader> TrackProgress(const std::string& src, int64_t current_size,
                                                      int64_t total_size, std::unique_ptr<base::Reader> stream) = 0;
};

// A protocol getter.
class Getter {
 public:
  virtual ~Getter() = default;
  // Whether the URL names a single file or a directory.
  virtual base::Result<sourcefetch::ClientMode> ClientMode(const neturl::URL& u) = 0;
  // Downloads a directory into dst.
  virtual base::Error Get(const std::string& dst, const neturl::URL& u) = 0;
  // Downloads a single file to dst.
  virtual base::Error GetFile(const std::string& dst, const neturl::URL& u) = 0;
  // Binds the getter to the client it serves (not owned; may be null).
  virtual void SetClient(Client* c) = 0;
};

// The part every getter shares: the client it serves.
class GetterBase : public Getter {
 public:
  void SetClient(Client* c) override { client_ = c; }
  // The client's context, or a background context without a client.
  base::Context Context() const;
  // The client the getter serves, or null.
  Client* client() const { return client_; }

 protected:
  Client* client_ = nullptr;
};

// Turns a source text into URL text. Returns nullopt when the source is not
// of this detector's kind; an error ends the whole detection.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual base::Result<std::optional<std::string>> Detect(const base::Context& ctx, const std::string& src,
                                                          const std::string& pwd) = 0;
};

// Unpacks the file at src into dst: a directory to fill when dir is true,
// else the one file to write. umask bits are removed from every permission.
class Decompressor {
 public:
  virtual ~Decompressor() = default;
  virtual base::Error Decompress(const std::string& dst, const std::string& src, bool dir, uint32_t umask) = 0;
};

using DetectorList = std::vector<std::shared_ptr<Detector>>;
using DecompressorTable = std::map<std::string, std::shared_ptr<Decompressor>>;
using GetterTable = std::map<std::string, std::shared_ptr<Getter>>;

ClientOption WithGetters(GetterTable getters);

// One fetch request. The caller owns it and may reuse it; one fetch at a time.
class Client {
 public:
  Client() = default;
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;
  Client(Client&&) = default;
  Client& operator=(Client&&) = default;
  // Getters of the table still bound to this client are unbound, so that a
  // table that outlives the client never points at it.
  ~Client();

  std::optional<base::Context> Ctx;  // background when absent
  std::string Src;
  std::string Dst;
  std::string Pwd;  // directory relative local paths are taken against
  sourcefetch::ClientMode Mode = ModeUnset;
  uint32_t Umask = 0;
  std::optional<DetectorList> Detectors;          // DefaultDetectors() when absent
  std::optional<DecompressorTable> Decompressors;  // DefaultDecompressors() when absent
  std::optional<GetterTable> Getters;              // DefaultGetters() when absent
  bool Dir = false;                                // with ModeUnset: a directory when true
  std::shared_ptr<ProgressTracker> ProgressListener;
  bool Insecure = false;
  bool DisableSymlinks = false;
  std::vector<ClientOption> Options;

  // Stores and applies the options, fills the defaults, binds the getters.
  base::Error Configure(std::vector<ClientOption> opts);
  // Runs the whole fetch.
  base::Error Get();

  // The expected checksum named by the URL's query key "checksum", or none.
  base::Result<std::optional<FileChecksum>> extractChecksum(const neturl::URL& u);
  // Fetches the checksum file at checksum_url and takes the line for the download at src.
  base::Result<FileChecksum> ChecksumFromFile(const std::string& checksum_url, const neturl::URL& src);

  // Ctx, or a background context when absent.
  base::Context context() const { return Ctx ? *Ctx : base::Context::Background(); }
};

// ---- Checksums ----

enum class HashKind { MD5, SHA1, SHA256, SHA512 };

// One expected checksum.
struct FileChecksum {
  std::string Type;      // "md5", "sha1", "sha256" or "sha512"
  HashKind Hash = HashKind::SHA256;
  std::string Value;     // expected digest bytes
  std::string Filename;  // the file the checksum belongs to (picks a checksum-file line)

  // No error when the file at path has the expected digest; a ChecksumError
  // on a mismatch.
  base::Error checksum(const std::string& path) const;
};

// A mismatch between a file's digest and the expected one.
class ChecksumError : public base::ErrorImpl {
 public:
  ChecksumError(HashKind hash, std::string actual, std::string expected, std::string file)
      : hash_(hash), actual_(std::move(actual)), expected_(std::move(expected)), file_(std::move(file)) {}
  std::string Message() const override;
  HashKind hash() const { return hash_; }
  const std::string& actual() const { return actual_; }
  const std::string& expected() const { return expected_; }
  const std::string& file() const { return file_; }

 private:
  HashKind hash_;
  std::string actual_, expected_, file_;
};

base::Result<FileChecksum> newChecksum(std::string_view hex, std::string filename);
base::Result<FileChecksum> newChecksumFromType(std::string_view type, std::string_view hex, std::string filename);
base::Result<FileChecksum> newChecksumFromValue(std::string_view hex, std::string filename);
// One line of a checksum file ("digest  name", "digest *name",
// "SHA256 (name) = digest", or a digest alone). nullopt for a blank line.
base::Result<std::optional<FileChecksum>> parseChecksumLine(std::string_view line);

// ---- Decompressors ----

// The ten kinds; a limit of 0 or less means none.
enum class ArchiveKind { Bzip2, Gzip, Xz, Zstd, Tar, TarBzip2, TarGzip, TarXz, TarZstd, Zip };

class ArchiveDecompressor : public Decompressor {
 public:
  ArchiveDecompressor(ArchiveKind kind, int64_t file_size_limit, int64_t files_limit)
      : kind_(kind), FileSizeLimit(file_size_limit), FilesLimit(files_limit) {}
  base::Error Decompress(const std::string& dst, const std::string& src, bool dir, uint32_t umask) override;
  ArchiveKind kind() const { return kind_; }

 private:
  ArchiveKind kind_;

 public:
  const int64_t FileSizeLimit;  // single files: bytes written; archives: sum of entry sizes
  const int64_t FilesLimit;     // archives: number of entries
};

// A table of every archive key ("gz", "tar.gz", "tgz", "zip", ...) with the
// given entry-count and byte limits.
DecompressorTable LimitedDecompressors(int64_t files_limit, int64_t file_size_limit);
// Every kind without limits.
const DecompressorTable& DefaultDecompressors();

// ---- Detectors ----

// The hosts the shorthands stand for. Tests point the Bitbucket API elsewhere.
struct ForgeHosts {
  std::string github = "github.com";
  std::string gitlab = "gitlab.com";
  std::string bitbucket = "bitbucket.org";
  std::string bitbucket_api = "https://api.bitbucket.org";  // scheme and host
  std::string s3_domain = "amazonaws.com";
  std::string gcs_domain = "googleapis.com";
  std::string gcs_api_host = "www.googleapis.com";
};

class GitHubDetector : public Detector {
 public:
  base::Result<std::optional<std::string>> Detect(const base::Context& ctx, const std::string& src,
                                                  const std::string& pwd) override;
};
class GitLabDetector : public Detector {
 public:
  base::Result<std::optional<std::string>> Detect(const base::Context& ctx, const std::string& src,
                                                  const std::string& pwd) override;
};
class GitDetector : public Detector {
 public:
  base::Result<std::optional<std::string>> Detect(const base::Context& ctx, const std::string& src,
                                                  const std::string& pwd) override;
};
class BitBucketDetector : public Detector {
 public:
  BitBucketDetector() = default;
  // api_base: scheme and host of the repository API ("https://api.bitbucket.org").
  explicit BitBucketDetector(std::string api_base) : api_base_(std::move(api_base)) {}
  base::Result<std::optional<std::string>> Detect(const base::Context& ctx, const std::string& src,
                                                  const std::string& pwd) override;

 private:
  std::string api_base_;
};
class S3Detector : public Detector {
 public:
  base::Result<std::optional<std::string>> Detect(const base::Context& ctx, const std::string& src,
                                                  const std::string& pwd) override;
};
class GCSDetector : public Detector {
 public:
  base::Result<std::optional<std::string>> Detect(const base::Context& ctx, const std::string& src,
                                                  const std::string& pwd) override;
};
class FileDetector : public Detector {
 public:
  base::Result<std::optional<std::string>> Detect(const base::Context& ctx, const std::string& src,
                                                  const std::string& pwd) override;
};

// GitHub, GitLab, Git, Bitbucket, S3, GCS, File, in this order.
const DetectorList& DefaultDetectors();
// The scp-like address the Git detector reads ("user@host:path"): user,
// host and path groups, matched on bytes.
const re2::RE2& ScpPattern();

// Turns src into URL text: a source with a scheme comes back unchanged,
// otherwise the first detector that claims it decides.
base::Result<std::string> Detect(const base::Context& ctx, const std::string& src, const std::string& pwd,
                                 const DetectorList& detectors);

// ---- Getters and source texts ----

// The getter for local files: Get links the directory; GetFile links the
// file, or copies it when copy is set.
class FileGetter : public GetterBase {
 public:
  explicit FileGetter(bool copy = false) : Copy(copy) {}
  base::Result<sourcefetch::ClientMode> ClientMode(const neturl::URL& u) override;
  base::Error Get(const std::string& dst, const neturl::URL& u) override;
  base::Error GetFile(const std::string& dst, const neturl::URL& u) override;

  bool Copy = false;
};

// The getters by key ("file", "git", "hg", "http", "https", "s3", "gcs"); other schemes fail with
// "download not supported for scheme ...".
GetterTable DefaultGetters();

// Returned when a copy meets a symbolic link while links are disabled.
extern const base::Error ErrSymlinkCopyDisabled;

// "name::rest" -> (name, rest); ("", src) when src has no forced getter.
std::pair<std::string, std::string> getForcedGetter(const std::string& src);
// "source//sub?q" -> ("source?q", "sub").
std::pair<std::string, std::string> SourceDirSubdir(const std::string& src);
// The one path under dir matching the glob pattern sub.
base::Result<std::string> SubdirGlob(const std::string& dir, const std::string& sub);
// The URL's text with its password and credential query values replaced.
std::string RedactURL(const neturl::URL* u);
// True when a piece of the path (split at "/" and "\") is exactly "..".
bool containsDotDot(std::string_view path);

// An outside program for getRunCommand.
struct Command {
  std::string program = {};                          // a name found on the search path, or a path
  std::vector<std::string> args = {};                // without the program itself
  std::string dir = {};                              // working directory; the current one when empty
  std::optional<std::vector<std::string>> env = {};  // "KEY=value" entries; the process's own when absent
};
// Runs cmd to its end with standard output and error collected together. No
// error on exit status 0; otherwise "<path> exited with <status>: <output>"
// (status -1 when a signal ended it, as when ctx ends and the program is
// killed) or "error running <path>: <output>" when it could not start.
base::Error getRunCommand(const base::Context& ctx, const Command& cmd);

// Fills the URL's user information from the netrc file (NETRC, else
// ~/.netrc) when the URL has no user name: the entry for the URL's host (with
// its port), else the default entry. A missing file is no error.
base::Error addAuthFromNetrc(neturl::URL& u);

// Copies r to w, checking ctx before every read.
base::Result<int64_t> Copy(const base::Context& ctx, base::Writer& w, base::Reader& r);
// Writes r to a new (truncated) file at dst, at most limit bytes when limit > 0,
// and sets its permissions to mode less umask.
base::Error copyReader(const std::string& dst, base::Reader& r, uint32_t mode, uint32_t umask, int64_t limit);
// Copies the file at src to dst (refusing a symbolic link when
// disable_symlinks); a regular file's holes stay holes.
base::Result<int64_t> copyFile(const base::Context& ctx, const std::string& dst, const std::string& src,
                               bool disable_symlinks, uint32_t mode, uint32_t umask);
// Copies the tree under src into dst (an empty directory). src lies in the
// fetched tree `tree` (src itself when empty): a symbolic link that stays
// inside src is copied as a link, one to a file elsewhere in the tree as a
// copy of that file; one that leaves the tree, names a directory or special
// file outside src, or leads into repository metadata (".git", ".hg") is
// refused. The tree is walked from directory descriptors, so an entry
// swapped for a link meanwhile is never followed and any depth is copied;
// holes of sparse files stay holes, and when limit is above 0 the blocks the
// copy allocates may not exceed it. A copy that fails removes what it made.
base::Error copyDir(const base::Context& ctx, const std::string& dst, const std::string& src, bool disable_symlinks,
                    uint32_t umask, const std::string& tree = "", int64_t limit = 0);
// Creates an empty file named prefix plus a random part in dir (0600).
base::Result<std::string> tmpFile(const std::string& dir, const std::string& prefix);

// Removes path and everything under it, refusing "", "/" and the home directory.
base::Error RemoveAll(const std::string& path);
// Creates path and its missing parents with mode.
using base::MkdirAll;

// The lexically cleaned path ("a//b/./c/.." -> "a/b").
std::string CleanPath(std::string_view p);

}  // namespace sourcefetch
