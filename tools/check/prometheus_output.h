#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "check/check_report.h"

namespace veltrano::tools {

// What one product's check came to, for the Prometheus text format.
struct ProductOutcome {
    std::string product;  // empty for a reply file checked without a product
    int status = 0;       // veltrano-check's exit status for it
    bool replyUsable = false;
    CheckReport report;  // what the check found (little when the reply is unusable)
};

// The outcomes in the Prometheus text exposition format, as node_exporter's
// textfile collector reads it: per product whether the reply is usable, its
// status, the days until the reply expires and until the endpoint's
// certificate does; per mirror whether it would serve an installer, its
// certificate's days and its throughput; and when the run ended.
std::string prometheusText(const std::vector<ProductOutcome>& outcomes,
                           std::chrono::system_clock::time_point end);

}  // namespace veltrano::tools
