// Adds the identifiers of a trace to a levelled logger.
#pragma once

#include "service-support/tracing/trace.h"
#include "zeftlog/iface/iface.h"

namespace servicesupport::tracelog {

// The logger with "dd.span_id" (the span id as a big-endian unsigned number,
// in decimal), "dd.trace_id" (the last 8 bytes of the trace id, likewise)
// and "trace_sampled" added; the empty span context returns log itself.
zeftlog::LoggerIfacePtr Annotate(zeftlog::LoggerIfacePtr log, const tracing::SpanContext& sc);

}  // namespace servicesupport::tracelog
