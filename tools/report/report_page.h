#pragma once

#include <ostream>
#include <vector>

#include "report/funnel_table.h"

namespace veltrano::tools {

// One self-contained HTML page of the rows: the funnel per partner (all days
// and products together), the failure causes per day as a chart, and the
// table of rows. Styles and the chart (SVG) are inside the page; it loads
// nothing and runs no script.
void writeHtmlPage(const std::vector<FunnelRow>& rows, std::ostream& out);

}  // namespace veltrano::tools
