// The encryption service held in the framework configuration.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace servicesupport::transit {

// DerivedContext and Value hold raw bytes that may include zeros, so handle them by size and not
// as C strings.
struct WrappedValue {
  std::string EncryptionKey;
  std::string EncryptionMount;
  std::string DerivedContext;  // bytes
  std::string Value;           // bytes
};

// Every operation returns a base::Result, so failures come back as errors. A batch call has a
// single Result for the whole batch and so cannot report an error for one item alone.
class Encryptor {
 public:
  virtual ~Encryptor() = default;
  virtual base::Result<std::string> Decrypt(const WrappedValue& v) = 0;
  virtual base::Result<std::vector<std::string>> DecryptBatch(const std::vector<WrappedValue>& vs) = 0;
  virtual base::Result<WrappedValue> Encrypt(const std::string& plaintext, const std::string& key,
                                             const std::string& mount) = 0;
  // Plaintexts and contexts are separate lists, while key and mount are given once and so apply to
  // the whole batch.
  virtual base::Result<std::vector<WrappedValue>> EncryptBatchWithDerivedContext(
      const std::vector<std::string>& plaintexts, const std::vector<std::string>& contexts, const std::string& key,
      const std::string& mount) = 0;
  virtual base::Result<WrappedValue> EncryptWithDerivedContext(const std::string& plaintext,
                                                               const std::string& context, const std::string& key,
                                                               const std::string& mount) = 0;
};

}  // namespace servicesupport::transit
