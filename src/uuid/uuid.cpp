/*
 * Fills buffers with random bytes from the kernel or from a reader the caller supplies. Both loops
 * ask again until the full count has arrived, so a caller gets all its bytes or an error.
 */
#include "uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.h"

namespace uuid {
namespace {

class OSRandReader : public base::Reader {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t got = 0;
    while (got < n) {
      // getrandom may return fewer bytes than asked, or be interrupted by a signal, so each pass
      // asks only for the rest.
      ssize_t r = getrandom(buf + got, n - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("getrandom: %s", std::strerror(errno));
      }
      got += static_cast<size_t>(r);
    }
    return got;
  }
};

}  // namespace

base::Reader& RandReader() {
  static OSRandReader reader;
  return reader;
}

base::Result<std::string> GenerateRandomBytesWithReader(size_t n, base::Reader* source) {
  if (source == nullptr) return base::New("provided reader is nil");
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = source->Read(out.data() + got, n - got);
    if (!r.ok()) {
      // With n at 16, an end after 10 bytes becomes ErrUnexpectedEOF, while an end before the
      // first byte stays ErrEOF.
      base::Error cause = r.error();
      // A stream that ends part way is a short read, as io.ReadFull reports it.
      if (got > 0 && base::Is(cause, base::ErrEOF)) cause = base::ErrUnexpectedEOF;
      return base::New(base::Sprintf("failed to read random bytes: %v", cause.Message()));
    }
    // A source that gives neither bytes nor an error would otherwise keep this loop running
    // forever.
    if (*r == 0) return base::New("failed to read random bytes: no progress");
    got += *r;
  }
  return out;
}

}  // namespace uuid
