#include "driver/session_streams.h"

#include "driver/mining_session.h"

namespace korvane {

void create_streams_and_events(MiningSession& s) {
  if (s.gpu.overlap.priority_overlap) {
    create_low_priority_stream(s.gpu.mining_stream.slot(), "create mining stream");
    create_low_priority_stream(s.gpu.aux_stream.slot(), "create aux stream");
  } else {
    create_stream(s.gpu.mining_stream.slot(), "create mining stream");
    create_stream(s.gpu.aux_stream.slot(), "create aux stream");
  }
  create_low_priority_stream(s.gpu.proof_stream.slot(), "create proof stream");
  create_blocking_event(s.gpu.setup_event, "create setup event");
  create_blocking_event(s.gpu.hash_b_event, "create hash B event");
  create_blocking_event(s.gpu.noise_event, "create noise event");
  create_blocking_event(s.gpu.sparse_b_event, "create sparse B event");
}

}  // namespace korvane
