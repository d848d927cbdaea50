#pragma once
// The CPU device's side of korvane_sim/issue_trace.h: each runtime entry
// point reports what it ran; nothing is kept unless a trace is active.

#include "korvane_sim/issue_trace.h"
#include "korvane_sim/kernel_launch.h"

namespace korvane::sim {

void trace_issue(IssuedKind kind, cudaStream_t stream, cudaEvent_t event = nullptr, std::size_t bytes = 0);
void trace_launch(const KernelLaunch& launch);

}  // namespace korvane::sim
