/*
 * Adds the ids of a trace span to a logger, written as decimal numbers.
 */
#include "service-support/log/tracelog/tracelog.h"

#include <string>

namespace servicesupport::tracelog {
namespace {

uint64_t BigEndian(const uint8_t* b) {
  uint64_t v = 0;
  // The first byte is the most significant: six zero bytes, then 1 and 2, give 258.
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

}  // namespace

zeftlog::LoggerIfacePtr Annotate(zeftlog::LoggerIfacePtr log, const tracing::SpanContext& sc) {
  if (sc.IsEmpty() || !log) return log;
  // Starts at byte 8 of the trace id, so only those eight bytes are logged.
  return log->With("dd.span_id", std::to_string(BigEndian(sc.span_id.data())), "dd.trace_id",
                   std::to_string(BigEndian(sc.trace_id.data() + 8)), "trace_sampled", sc.IsSampled());
}

}  // namespace servicesupport::tracelog
