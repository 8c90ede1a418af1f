#include "qorv-sdk/tlsclient/tlsclient.h"

namespace qorvsdk::tlsclient {

void ApplyTo(const ConfigPtr& c, pooledhttp::Transport& t) {
  if (!c) return;
  if (!c->root_ca_pem.empty()) t.tls_ca_pem = c->root_ca_pem;
  if (!c->root_ca_file.empty()) t.tls_ca_file = c->root_ca_file;
  t.tls_insecure_skip_verify = c->insecure_skip_verify;
  if (!c->server_name.empty()) t.tls_server_name = c->server_name;
}

ConfigPtr FromTransport(const pooledhttp::Transport& t) {
  auto c = New();
  c->root_ca_pem = t.tls_ca_pem;
  c->root_ca_file = t.tls_ca_file;
  c->insecure_skip_verify = t.tls_insecure_skip_verify;
  c->server_name = t.tls_server_name;
  return c;
}

}  // namespace qorvsdk::tlsclient
