/*
 * Renders status details as single-line protobuf text through reflection. Each type URL is cut to
 * a message name, looked up among the generated types, parsed into a fresh message and printed. A
 * detail that fails a step is dropped, so positions in the result need not match those in the
 * status.
 */
#include "service-support/grpc/statusfmt/statusfmt.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <memory>

namespace servicesupport::statusfmt {

std::vector<std::string> DetailStrings(const base::StatusError& status) {
  namespace pb = google::protobuf;
  std::vector<std::string> out;
  for (const base::StatusDetail& d : status.details()) {
    std::string_view url = d.type_url;
    size_t slash = url.rfind('/');
    // "type.googleapis.com/google.rpc.ErrorInfo" becomes "google.rpc.ErrorInfo"; a URL without a
    // slash is used whole.
    std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
    const pb::Descriptor* desc = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
    if (!desc) continue;
    const pb::Message* proto = pb::MessageFactory::generated_factory()->GetPrototype(desc);
    if (!proto) continue;
    // The factory owns the prototype, so parsing goes into a new message owned here.
    std::unique_ptr<pb::Message> m(proto->New());
    if (!m->ParseFromString(d.value)) continue;
    pb::TextFormat::Printer p;
    p.SetSingleLineMode(true);
    std::string text;
    if (!p.PrintToString(*m, &text)) continue;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace servicesupport::statusfmt
