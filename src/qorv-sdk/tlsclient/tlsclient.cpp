#include "qorv-sdk/tlsclient/tlsclient.h"

namespace qorvsdk::tlsclient {

void ApplyTo(const ConfigPtr& c, pooledhttp::Transport& t) {
  if (!c) return;
  if (!c->root_ca_pem.empty()) t.tls_ca_pem = c->root_ca_pem;
  if (!c->root_ca_file.empty()) t.tls_ca_file = c->root_ca_file;
}

}  // namespace qorvsdk::tlsclient
