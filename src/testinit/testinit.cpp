// Runs before a test program's main.
#include <openssl/crypto.h>

namespace testinit {
namespace {

// OpenSSL starts without its clean-up at exit, as the gateway does
// (tlsconfig::StartTLSLibrary). Otherwise a gRPC thread that ends after that
// clean-up loses its error queue, and the leak checker of the sanitizer
// build reports it; without the clean-up the thread frees its queue itself.
// Linking tlsconfig into every test program for one call is not worth it.
[[maybe_unused]] const bool started = [] { return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1; }();

}  // namespace
}  // namespace testinit
