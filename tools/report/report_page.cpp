/*
 * Turns the counted rows into one HTML page in two steps: what the funnel and the chart need is
 * first summed up in memory, then the page goes to the stream from top to bottom. Partner totals,
 * counts per day and the list of causes are filled in one pass over the rows; bars, legend and
 * colours read from these sums, while the table reads the rows themselves. Texts from the rows
 * pass through html() on their way out. The state of the stream is not tested here, so that is
 * left to the caller.
 */
#include "report/report_page.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace veltrano::tools {

namespace {

// Goes through the text once, so an ampersand it has just written is not escaped again. Both kinds
// of quote are replaced too, which makes the result fit for a quoted attribute as well as for
// element text.
std::string html(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Keeps a heading or table cell from standing blank when a row has no partner or product.
std::string orDash(const std::string& text) { return text.empty() ? "-" : text; }

// Colours of the failure causes, in the order the causes first appear.
constexpr const char* kColours[] = {"#d62728", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
                                    "#7f7f7f", "#bcbd22", "#17becf", "#1f77b4", "#2ca02c"};

// Sums of one partner over its days and products. The zeros matter: the map creates an entry on
// first use and the row's counts are added straight onto it.
struct Totals {
    int64_t started = 0, launched = 0, failed = 0, stopped = 0, unreported = 0;
};

// Draws one line of the funnel, its fill being the share of `scale` in percent: 30 of 40 gives
// width:75.0%. A scale of zero gives an empty bar instead of a division by zero, and a value above
// the scale is cut to the full track while its true number is still printed.
void funnelBar(std::ostream& out, const char* label, int64_t value, int64_t scale, const char* colour) {
    const double width = scale > 0 ? 100.0 * static_cast<double>(value) / static_cast<double>(scale) : 0.0;
    char style[64];
    std::snprintf(style, sizeof style, "width:%.1f%%;background:%s", std::min(width, 100.0), colour);
    out << "<div class=\"step\"><span class=\"label\">" << label
        << "</span><span class=\"track\"><span class=\"fill\" style=\"" << style
        << "\"></span></span><span class=\"count\">" << value << "</span></div>\n";
}

}  // namespace

void writeHtmlPage(const std::vector<FunnelRow>& rows, std::ostream& out) {
    std::map<std::string, Totals> partners;
    std::map<std::string, std::map<std::string, int64_t>> failuresByDay;
    std::vector<std::string> causes;
    for (const FunnelRow& row : rows) {
        Totals& t = partners[row.partner];
        t.started += row.started;
        t.launched += row.launched;
        t.failed += row.failed;
        t.stopped += row.stopped;
        t.unreported += row.unreported;
        // Creates the day even when the row has no failures, so that such a day still gets its
        // column and label in the chart.
        auto& day = failuresByDay[row.day];
        for (const auto& [cause, count] : row.failures) {
            day[cause] += count;
            if (std::find(causes.begin(), causes.end(), cause) == causes.end()) causes.push_back(cause);
        }
    }
    // Sorted before any colour is asked for, so a colour depends on which causes occur and not on
    // the order of the rows.
    std::sort(causes.begin(), causes.end());
    const auto colourOf = [&](const std::string& cause) {
        const size_t at =
            static_cast<size_t>(std::find(causes.begin(), causes.end(), cause) - causes.begin());
        // Colours start over when they run out: with ten of them, the eleventh cause shares the
        // colour of the first.
        return kColours[at % (sizeof kColours / sizeof kColours[0])];
    };

    // The policy has to allow inline styles, because the bars and the legend carry their widths
    // and colours in style attributes as well as in the style block.
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
           "'unsafe-inline'\">\n"
           "<title>Installs per partner</title>\n<style>\n"
           "body{font-family:sans-serif;margin:2em;color:#222}\n"
           "h2{margin-top:1.5em}\n"
           ".partner{margin-bottom:1em}\n"
           ".step{display:flex;align-items:center;margin:2px 0}\n"
           ".label{width:7em}\n"
           ".track{width:24em;height:1em;background:#eee;display:inline-block}\n"
           ".fill{height:1em;display:block}\n"
           ".count{margin-left:.5em}\n"
           "table{border-collapse:collapse}\n"
           "th,td{border:1px solid #ccc;padding:2px 6px;text-align:right}\n"
           "td.text,th.text{text-align:left}\n"
           ".legend span{display:inline-block;width:.8em;height:.8em;margin:0 .3em 0 1em}\n"
           "</style>\n</head>\n<body>\n<h1>Installs per partner</h1>\n";
    // The first row's day is taken as the start, so the rows must come with their earliest day in
    // front; the last day is searched for. Days compare as text, which is date order for
    // YYYY-MM-DD.
    if (!rows.empty())
        out << "<p>From " << html(rows.front().day) << " to "
            << html(std::max_element(rows.begin(), rows.end(),
                                     [](const FunnelRow& a, const FunnelRow& b) { return a.day < b.day; })
                        ->day)
            << ".</p>\n";

    out << "<h2>Funnel per partner</h2>\n<div id=\"funnel\">\n";
    for (const auto& [partner, t] : partners) {
        // One scale for the partner's five bars, so their lengths compare. Reported runs can
        // outnumber the started ones: 80 started with 70 launched, 15 failed and 5 stopped gives
        // 90, and the started bar fills 88.9%. The 1 keeps a partner without runs off a zero
        // scale.
        const int64_t scale = std::max({t.started, t.launched + t.failed + t.stopped, int64_t{1}});
        out << "<div class=\"partner\"><h3>" << html(orDash(partner)) << "</h3>\n";
        funnelBar(out, "started", t.started, scale, "#1f77b4");
        funnelBar(out, "launched", t.launched, scale, "#2ca02c");
        funnelBar(out, "failed", t.failed, scale, "#d62728");
        funnelBar(out, "stopped", t.stopped, scale, "#7f7f7f");
        funnelBar(out, "unreported", t.unreported, scale, "#bbbbbb");
        out << "</div>\n";
    }
    out << "</div>\n";

    out << "<h2>Failure causes per day</h2>\n";
    // The largest daily sum sets the height of the chart. Beginning at 1 keeps the later divisor
    // above zero.
    int64_t most = 1;
    for (const auto& [day, counts] : failuresByDay) {
        int64_t sum = 0;
        for (const auto& [cause, count] : counts) sum += count;
        most = std::max(most, sum);
    }
    const int barWidth = 28, gap = 8, height = 200, top = 10, bottom = 40;
    // Each day takes 36 units and 40 are left for the margins: ten days give 400, while three
    // would give 148 and are widened to 200.
    const int width = std::max(200, static_cast<int>(failuresByDay.size()) * (barWidth + gap) + 40);
    out << "<svg id=\"failure-chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width
        << "\" height=\"" << height + top + bottom
        << "\" role=\"img\" aria-label=\"failure causes per day\">\n"
        << "<line x1=\"30\" y1=\"" << top + height << "\" x2=\"" << width << "\" y2=\"" << top + height
        << "\" stroke=\"#999\"/>\n<text x=\"0\" y=\"" << top + 10 << "\" font-size=\"10\">" << most
        << "</text>\n";
    int x = 36;
    for (const auto& [day, counts] : failuresByDay) {
        // SVG counts y downwards, so a column starts at the base line, 210, and each piece moves y
        // up by its height before it is drawn there. With a largest sum of 20, counts of 5 and 15
        // become 50 and 150 high, at y 160 and 10.
        double y = top + height;
        // Walks the shared list and not the day's own counts, so pieces stack in the order of the
        // legend.
        for (const std::string& cause : causes) {
            const auto found = counts.find(cause);
            if (found == counts.end() || found->second == 0) continue;
            const double h =
                static_cast<double>(height) * static_cast<double>(found->second) / static_cast<double>(most);
            y -= h;
            char rect[160];
            std::snprintf(rect, sizeof rect,
                          "<rect class=\"bar\" x=\"%d\" y=\"%.1f\" width=\"%d\" height=\"%.1f\" fill=\"%s\">",
                          x, y, barWidth, h, colourOf(cause));
            out << rect << "<title>" << html(day) << " " << html(cause) << ": " << found->second
                << "</title></rect>\n";
        }
        // Drops the year and its dash, leaving MM-DD, which fits under a narrow bar.
        out << "<text x=\"" << x << "\" y=\"" << top + height + 14 << "\" font-size=\"9\">"
            << html(day.substr(5)) << "</text>\n";
        x += barWidth + gap;
    }
    out << "</svg>\n<p class=\"legend\">";
    for (const std::string& cause : causes)
        out << "<span style=\"background:" << colourOf(cause) << "\"></span>" << html(cause);
    if (causes.empty()) out << "No failures.";
    out << "</p>\n";

    out << "<h2>Per day, partner and product</h2>\n<table id=\"rows\">\n<thead><tr><th "
           "class=\"text\">day</th>"
           "<th class=\"text\">partner</th><th class=\"text\">product</th><th>started</th><th>launched</th>"
           "<th>failed</th><th>stopped</th><th>unreported</th><th>median download ms</th><th>resumed</th>"
           "<th class=\"text\">failures</th></tr></thead>\n<tbody>\n";
    for (const FunnelRow& row : rows) {
        // Joined as plain text and escaped once when the cell is written.
        std::string failures;
        for (const auto& [cause, count] : row.failures)
            failures += (failures.empty() ? "" : ", ") + cause + " " + std::to_string(count);
        // The dash stays when the row has no share; otherwise a fraction such as 0.25 is printed
        // as 25%.
        char share[16] = "-";
        if (row.resumedShare) std::snprintf(share, sizeof share, "%.0f%%", *row.resumedShare * 100.0);
        out << "<tr><td class=\"text\">" << html(row.day) << "</td><td class=\"text\">"
            << html(orDash(row.partner)) << "</td><td class=\"text\">" << html(orDash(row.product))
            << "</td><td>" << row.started << "</td><td>" << row.launched << "</td><td>" << row.failed
            << "</td><td>" << row.stopped << "</td><td>" << row.unreported << "</td><td>"
            << (row.medianDownloadMs ? std::to_string(*row.medianDownloadMs) : "-") << "</td><td>" << share
            << "</td><td class=\"text\">" << html(failures) << "</td></tr>\n";
    }
    out << "</tbody>\n</table>\n</body>\n</html>\n";
}

}  // namespace veltrano::tools
