#include "tlsconfig/roots.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <map>
#include <mutex>
#include <unordered_set>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/context.h"

namespace tlsconfig {
namespace {

// Where one set of roots comes from, and what names it in error texts.
struct Sources {
  std::string what;  // "trusted certificates from SSL_CERT_FILE", ...
  std::string file;  // a PEM bundle, or none
  bool file_named = false;  // named by a setting: it must be there and hold a certificate
  std::string dirs_what;
  std::vector<std::string> dirs;  // hashed certificate directories
};

// What a file or directory looked like when a set was read.
struct Stamp {
  int err = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const Stamp& o) const {
    return err == o.err && dev == o.dev && ino == o.ino && size == o.size && mtime_s == o.mtime_s &&
           mtime_ns == o.mtime_ns && ctime_s == o.ctime_s && ctime_ns == o.ctime_ns;
  }
};

Stamp StampOf(const std::string& path) {
  Stamp s;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    s.err = errno;
    return s;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_s = st.st_mtim.tv_sec;
  s.mtime_ns = st.st_mtim.tv_nsec;
  s.ctime_s = st.st_ctim.tv_sec;
  s.ctime_ns = st.st_ctim.tv_nsec;
  return s;
}

// OpenSSL's name for a certificate in a hashed directory: the subject's
// hash in eight lower-case hex digits, a dot and a number.
bool IsHashedName(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (size_t i = 9; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The kind and the SHA-256 digest of data, as a key.
std::string Digest(std::string_view kind, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return std::string(kind) + std::string(data);  // the data itself, then
  }
  return std::string(kind) + std::string(reinterpret_cast<char*>(md), n);
}

// Gathers certificates, each once.
struct Collector {
  std::vector<X509Ptr> certs;
  // The blocks taken, by the SHA-256 digest of their kind and DER: small
  // keys, so that the set read leaves no holes of certificate size between
  // the certificates it keeps.
  std::unordered_set<std::string> seen;
  size_t bytes = 0;
  // The directory entries looked at, as they were before they were read.
  std::vector<std::pair<std::string, Stamp>> entries;

  // Takes the certificates of text (every CERTIFICATE and TRUSTED
  // CERTIFICATE block; other blocks are passed over). A certificate seen
  // before (the system's bundle and directory hold the same ones) is not
  // parsed again. Returns how many the text held, or an OpenSSL error text
  // for a damaged block.
  base::Result<size_t> Add(const std::string& text) {
    std::shared_ptr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    if (!bio) return base::New(OpenSSLErrors());
    size_t n = 0;
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        unsigned long e = ERR_peek_last_error();
        if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
          ERR_clear_error();
          return n;
        }
        return base::New(OpenSSLErrors());
      }
      std::string type = name;
      std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      const bool trusted = type == PEM_STRING_X509_TRUSTED;
      if (!trusted && type != PEM_STRING_X509 && type != PEM_STRING_X509_OLD) continue;
      ++n;
      if (!seen.insert(Digest(trusted ? "T" : "C", der)).second) continue;
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* x = trusted ? d2i_X509_AUX(nullptr, &p, static_cast<long>(der.size()))
                        : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      if (x == nullptr) return base::New(OpenSSLErrors());
      certs.push_back(AdoptX509(x));
    }
  }
};

base::Error ReadFileInto(const std::string& what, const std::string& path, bool named, Collector* c) {
  auto text = base::ReadRegularFile(path, kMaxRootsFileBytes);
  if (!text.ok()) {
    if (!named && base::Is(text.error(), base::ErrNotExist)) return nullptr;
    return base::Errorf("%s: %w", what, text.error());
  }
  c->bytes += text->size();
  if (c->bytes > kMaxRootsBytes) {
    return base::New(base::Sprintf("%s: more than %d bytes of certificates", what, kMaxRootsBytes));
  }
  auto n = c->Add(*text);
  if (!named) return nullptr;  // what OpenSSL cannot read there, it does not trust either
  if (!n.ok()) {
    return base::Errorf("%s: %w", what,
                        base::Error(std::make_shared<base::PathError>("read", path, "bad certificate: " + n.error().Message())));
  }
  if (*n == 0) {
    return base::Errorf("%s: %w",
                        what, base::Error(std::make_shared<base::PathError>("read", path, "no certificate found")));
  }
  return nullptr;
}

base::Error ReadDirInto(const std::string& what, const std::string& dir, Collector* c) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return nullptr;  // as in OpenSSL: nothing trusted from there
    return base::Errorf("%s: %w", what, base::PathErr("open", dir, errno));
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (IsHashedName(name)) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = dir + (dir.empty() || dir.back() != '/' ? "/" : "") + name;
    // A dangling link finds nothing, as OpenSSL's look-up does; what is not
    // a regular file is an error rather than a wait. Stamped before it is
    // read: a change during the read shows at the next look.
    c->entries.emplace_back(path, StampOf(path));
    RETURN_IF_ERROR(ReadFileInto(what, path, false, c));
  }
  return nullptr;
}

std::string PEMOf(const std::vector<X509Ptr>& certs) {
  std::shared_ptr<BIO> bio(BIO_new(BIO_s_mem()), BIO_free);
  for (const auto& x : certs) {
    if (X509_trusted(x.get())) PEM_write_bio_X509_AUX(bio.get(), x.get());
    else PEM_write_bio_X509(bio.get(), x.get());
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The set of c's certificates, with the store connections share.
base::Result<TrustedRootsPtr> SetOf(Collector* c) {
  auto roots = std::make_shared<TrustedRoots>();
  roots->store = std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free);
  if (!roots->store) return base::New("trusted certificates: " + OpenSSLErrors());
  // X509_STORE_add_cert sorts the store's whole list for every certificate
  // it adds (to look for the same one): thousands of roots would take
  // seconds. The store is nobody else's yet: its list takes each certificate
  // once (the first of the same encoding, as X509_STORE_add_cert keeps it)
  // and is sorted once, as the look-ups want it.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(roots->store.get());
  std::unordered_set<std::string> added;
  for (const auto& x : c->certs) {
    unsigned char* der = nullptr;
    int len = i2d_X509(x.get(), &der);
    if (len <= 0) continue;
    bool fresh = added.insert(Digest("", std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)))).second;
    OPENSSL_free(der);
    if (!fresh) continue;
    X509_OBJECT* obj = X509_OBJECT_new();
    if (obj == nullptr || X509_OBJECT_set1_X509(obj, x.get()) != 1 || sk_X509_OBJECT_push(objects, obj) <= 0) {
      X509_OBJECT_free(obj);
      return base::New("trusted certificates: " + OpenSSLErrors());
    }
  }
  sk_X509_OBJECT_sort(objects);
  // The verification flags libcurl sets on the store of every context it
  // makes, after its SSL context callback has handed it this one: set here
  // already, so that libcurl's setting them again changes nothing that
  // other connections read. Any trusted certificate anchors a chain (as in
  // libcurl), and trusted issuers are tried before those the peer sent.
  X509_STORE_set_flags(roots->store.get(), kSharedStoreFlags);
  roots->pem = PEMOf(c->certs);
  roots->certs = std::move(c->certs);
  return TrustedRootsPtr(roots);
}

// A set read so far, with what its files and directories looked like then.
struct Kept {
  std::vector<Stamp> stamps;                            // the bundle and the directories
  std::vector<std::pair<std::string, Stamp>> entries;  // the directories' certificate files
  base::TimePoint entries_checked;
  base::Clock::duration check_took{0};  // the last look at the entries
  TrustedRootsPtr roots;
};

// The certificate files of directories are looked at no more often than
// once a second, and, when there are so many of them that looking takes
// long, after a hundred times as long as the last look took: looking at
// thousands of files on every new connection would cost more than the
// connection.
constexpr auto kEntryCheckInterval = std::chrono::seconds(1);
constexpr int kEntryCheckShare = 100;

bool EntriesUnchanged(const Kept& k) {
  for (const auto& [path, stamp] : k.entries) {
    if (!(StampOf(path) == stamp)) return false;
  }
  return true;
}

std::mutex g_kept_mu;
std::map<std::string, Kept>& KeptSets() {
  static auto* kept = new std::map<std::string, Kept>;  // outlives every connection
  return *kept;
}

void Keep(const std::string& key, Kept k) {
  auto& kept = KeptSets();
  if (kept.size() >= 16) kept.clear();  // settings name a handful of sets at most
  kept[key] = std::move(k);
}

// Sets read so far, by their sources; a set is read again once a file or
// directory it came from has changed.
base::Result<TrustedRootsPtr> Load(const Sources& s) {
  std::string key = "files\n" + s.what + '\n' + s.file + '\n' + base::Join(s.dirs, "\n");
  // Stamped before reading: a change during the read shows at the next call.
  std::vector<Stamp> stamps;
  if (!s.file.empty()) stamps.push_back(StampOf(s.file));
  for (const auto& d : s.dirs) stamps.push_back(StampOf(d));
  std::lock_guard<std::mutex> lock(g_kept_mu);
  auto& kept = KeptSets();
  if (auto it = kept.find(key); it != kept.end() && it->second.stamps == stamps) {
    Kept& k = it->second;
    auto now = base::Clock::now();
    if (now - k.entries_checked < std::max<base::Clock::duration>(kEntryCheckInterval, kEntryCheckShare * k.check_took)) {
      return k.roots;
    }
    const bool unchanged = EntriesUnchanged(k);
    k.check_took = base::Clock::now() - now;
    k.entries_checked = now;
    if (unchanged) return k.roots;
    kept.erase(it);  // read again now, and again at the next call should that fail
  }
  Collector c;
  if (!s.file.empty()) RETURN_IF_ERROR(ReadFileInto(s.what, s.file, s.file_named, &c));
  for (const auto& dir : s.dirs) RETURN_IF_ERROR(ReadDirInto(s.dirs_what, dir, &c));
  Kept k;
  k.stamps = std::move(stamps);
  k.entries = std::move(c.entries);
  k.entries_checked = base::Clock::now();
  ASSIGN_OR_RETURN(k.roots, SetOf(&c));
  auto roots = k.roots;
  Keep(key, std::move(k));
  return roots;
}

}  // namespace

base::Result<TrustedRootsPtr> SystemRoots() {
  Sources s;
  std::string file, dirs;
  if (base::LookupEnv("SSL_CERT_FILE", &file) && !file.empty()) {
    s.what = "trusted certificates from SSL_CERT_FILE";
    s.file = file;
    s.file_named = true;
  } else {
    s.what = "system trusted certificates";
    s.file = X509_get_default_cert_file();
  }
  if (base::LookupEnv("SSL_CERT_DIR", &dirs) && !dirs.empty()) {
    s.dirs_what = "trusted certificates from SSL_CERT_DIR";
    for (const auto& d : base::Split(dirs, ":"))
      if (!d.empty()) s.dirs.push_back(d);
  } else {
    s.dirs_what = "system trusted certificates";
    s.dirs.push_back(X509_get_default_cert_dir());
  }
  return Load(s);
}

base::Result<TrustedRootsPtr> RootsFromFile(const std::string& path) {
  Sources s;
  s.what = "trusted certificates";
  s.file = path;
  s.file_named = true;
  return Load(s);
}

base::Result<TrustedRootsPtr> RootsFromPEM(std::string_view pem) {
  std::string key = "text\n";
  key.append(pem);
  std::lock_guard<std::mutex> lock(g_kept_mu);
  auto& kept = KeptSets();
  if (auto it = kept.find(key); it != kept.end()) return it->second.roots;
  Collector c;
  auto n = c.Add(std::string(pem));
  if (!n.ok()) return base::Errorf("reading root certificates: %w", n.error());
  if (*n == 0) return base::New("no root certificates in the given PEM text");
  Kept k;
  ASSIGN_OR_RETURN(k.roots, SetOf(&c));
  auto roots = k.roots;
  Keep(key, std::move(k));
  return roots;
}

base::Result<TrustedRootsPtr> Roots(std::string_view own_pem, const std::string& own_file) {
  if (!own_pem.empty()) return RootsFromPEM(own_pem);
  if (!own_file.empty()) return RootsFromFile(own_file);
  return SystemRoots();
}

void UseRoots(SSL_CTX* ctx, const TrustedRoots& roots) { SSL_CTX_set1_cert_store(ctx, roots.store.get()); }

}  // namespace tlsconfig
