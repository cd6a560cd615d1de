/*
 * Renders a finished CheckReport as a text table or as JSON and derives the exit status from it.
 * Small helpers turn single values into table cells or JSON fragments, and the two report
 * functions join these in a fixed order. Both reports and the exit status take their list of
 * failing mirrors from one helper, so they agree on which mirrors failed. A run whose reply could
 * not be used has no CheckReport to show and gets a short JSON object of its own.
 */
#include "check/check_report.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/json_text.h"
#include "support/text.h"

namespace veltrano::tools {

namespace {

// The result carries its own quotes, so callers append it as a complete JSON value. Text passes
// through printable() first, as it does in the table.
std::string json(std::string_view text) { return jsonString(printable(text)); }

// An empty optional becomes null, which keeps "not known" apart from false and from 0. The bool
// case is separate because std::to_string would turn true into 1.
template <class T>
std::string jsonOptional(const std::optional<T>& value) {
    if (!value) return "null";
    if constexpr (std::is_same_v<T, bool>) {
        return *value ? "true" : "false";
    } else {
        return std::to_string(*value);
    }
}

std::string jsonBool(bool value) { return value ? "true" : "false"; }

// The indent is that of the line holding the key: with two spaces, items start at four and the
// closing bracket returns to two. An empty list stays on one line as [].
std::string jsonList(const std::vector<std::string>& items, const std::string& indent) {
    if (items.empty()) return "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "\n" : ",\n") + indent + "  " + json(items[i]);
    }
    return out + "\n" + indent + "]";
}

std::string rate(std::optional<double> bytesPerSecond) {
    if (!bytesPerSecond) return "-";
    char text[32];
    const double mib = *bytesPerSecond / (1024.0 * 1024.0);
    if (mib >= 1) {
        std::snprintf(text, sizeof text, "%.1f MiB/s", mib);
    } else {
        std::snprintf(text, sizeof text, "%.1f KiB/s", *bytesPerSecond / 1024.0);
    }
    return text;
}

// A question mark means the mirror's file size is not known, which is different from a wrong size.
std::string sizeCell(const MirrorReport& mirror) {
    if (!mirror.fileSize) return "?";
    return mirror.sizeMatches ? "ok" : "wrong";
}

// Measured against the blocks planned, not those checked, so a mirror given up early still shows
// what it lacks.
std::string blocksCell(const MirrorReport& mirror, bool sampled) {
    return std::to_string(mirror.blocksGood) + " of " + std::to_string(mirror.blocksPlanned) +
           (sampled ? " sampled" : "");
}

std::string days(int count) { return std::to_string(count) + (count == 1 ? " day" : " days"); }

// The expiry text and the day count are separate optionals: a reply with an expiry but no count
// gets the date without brackets. A count of 0 reads "in less than a day", and -1 reads "expired".
std::string expiryText(const CheckReport& report) {
    if (!report.expires) return report.signedReply ? "signed, no expiry" : "unsigned, no expiry";
    std::string text =
        std::string(report.signedReply ? "signed" : "unsigned") + ", expires " + printable(*report.expires);
    if (report.expiresInDays) {
        text += *report.expiresInDays < 0    ? " (expired)"
                : *report.expiresInDays == 0 ? " (in less than a day)"
                                             : " (in " + days(*report.expiresInDays) + ")";
    }
    return text;
}

std::string tlsCell(const MirrorReport& mirror) {
    if (!mirror.https) return "-";
    // Comparing the optional with false holds only when it has a value and that value is false; an
    // empty one goes on to the next line and shows as "?".
    if (mirror.certificateVerified == false) return "fails";
    if (!mirror.certificateVerified) return "?";
    if (!mirror.certificateDaysLeft) return "ok";
    return "ok, " + days(*mirror.certificateDaysLeft);
}

// Accepted over opened: 3 accepted of 4 opened shows as "3/4".
std::string connectionsCell(const MirrorReport& mirror) {
    if (!mirror.reachable) return "-";
    return std::to_string(mirror.connections.accepted) + "/" + std::to_string(mirror.connections.opened);
}

// Names come back in report order and as received, so callers pass them through printable() or
// json() before output.
std::vector<std::string> failingServers(const CheckReport& report) {
    std::vector<std::string> failing;
    for (const MirrorReport& mirror : report.mirrors) {
        if (!mirror.ok()) failing.push_back(mirror.server);
    }
    return failing;
}

}  // namespace

// Reply failures count as much as mirror failures, while reply warnings do not change the status.
// With no mirrors and no reply failures the result is kEveryMirrorServes.
int exitStatus(const CheckReport& report) {
    return failingServers(report).empty() && report.replyFailures.empty() ? kEveryMirrorServes
                                                                          : kSomeMirrorFails;
}

std::string tableReport(const CheckReport& report) {
    std::string out = "Reply from " + printable(report.source);
    if (!report.product.empty()) out += " for product " + printable(report.product);
    out += ": version " + printable(utf16ToUtf8(report.info.version)) + ", " +
           printable(report.info.fileUrl) + ", " + std::to_string(report.info.fileSize) + " bytes in " +
           std::to_string(report.blockCount) + " blocks of " + std::to_string(report.info.blockSize) +
           " (numbered from 1), checked by " + (report.info.blockSha256s.empty() ? "SHA-1" : "SHA-256") +
           "; " + expiryText(report) + "\n";
    if (report.endpointHttps) {
        out +=
            "The endpoint's TLS certificate: " +
            (report.endpointCertificateDaysLeft ? days(*report.endpointCertificateDaysLeft) + " left" : "?") +
            "\n";
    }
    // Zero blocksSampled stands for a full check; the same test decides the "sampled" suffix in
    // the rows and the "sample" object in the JSON.
    if (report.blocksSampled > 0) {
        out += "Checked " + std::to_string(report.blocksSampled) + " of " +
               std::to_string(report.blockCount) + " blocks on each mirror (--sample): " + kSampleNote +
               ".\n";
    }
    for (const std::string& failure : report.replyFailures) out += "fails: " + printable(failure) + "\n";
    for (const std::string& warning : report.replyWarnings) out += "warning: " + printable(warning) + "\n";
    out += "\n";

    const std::vector<std::string> header{"MIRROR",      "VERDICT", "BLOCKS GOOD", "SIZE",
                                          "CONNECTIONS", "TLS",     "THROUGHPUT"};
    // One row per mirror in the order of report.mirrors; the output loop below uses the same index
    // for both to place failures and warnings under their row.
    std::vector<std::vector<std::string>> rows;
    for (const MirrorReport& mirror : report.mirrors) {
        rows.push_back({printable(mirror.server), mirror.ok() ? "ok" : "would fail",
                        blocksCell(mirror, report.blocksSampled > 0), sizeCell(mirror),
                        connectionsCell(mirror), tlsCell(mirror), rate(mirror.throughput())});
    }
    std::vector<std::size_t> widths(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) {
        widths[c] = header[c].size();
        // Width is counted in UTF-16 units, not UTF-8 bytes, so a letter such as "ü", two bytes
        // long, takes one column.
        for (const auto& row : rows) widths[c] = std::max(widths[c], utf8ToUtf16(row[c]).size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            text += cells[c];
            // Each column is padded to its widest cell plus two spaces: with a width of 20,
            // "MIRROR" gets 16. The subtraction is unsigned and cannot wrap, because widths
            // already covers the header and every row. The last column gets no padding, so lines
            // have no trailing spaces.
            if (c + 1 < cells.size()) text += std::string(widths[c] + 2 - utf8ToUtf16(cells[c]).size(), ' ');
        }
        return text + "\n";
    };
    out += line(header);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += line(rows[i]);
        for (const std::string& failure : report.mirrors[i].failures)
            out += "    fails: " + printable(failure) + "\n";
        for (const std::string& warning : report.mirrors[i].warnings)
            out += "    warning: " + printable(warning) + "\n";
    }

    const std::vector<std::string> failing = failingServers(report);
    out += "\n";
    // Printed apart from the mirror verdict, since a reply can fail while every mirror serves; the
    // exit status then still reports a failure.
    if (!report.replyFailures.empty())
        out += "The reply itself fails: installers built with keys refuse it.\n";
    if (failing.empty()) {
        out += "Every mirror would serve an installer (" + std::to_string(report.mirrors.size()) +
               " checked).\n";
    } else {
        out += std::to_string(failing.size()) + " of " + std::to_string(report.mirrors.size()) +
               " mirrors would fail an installer:";
        for (const std::string& server : failing) out += " " + printable(server);
        out += "\n";
    }
    return out;
}

// Builds the object by hand, so each piece brings its own comma and a new field has to keep the
// commas right. Text goes through json(), numbers through std::to_string, and a value that is
// absent or does not apply is written as null, so the keys are the same in every report.
std::string jsonReport(const CheckReport& report) {
    std::string out = "{\n";
    out += "  \"source\": " + json(report.source) + ",\n";
    out += "  \"product\": " + (report.product.empty() ? std::string("null") : json(report.product)) + ",\n";
    out += "  \"reply\": {\"version\": " + json(utf16ToUtf8(report.info.version)) +
           ", \"fileurl\": " + json(report.info.fileUrl) +
           ", \"filesize\": " + std::to_string(report.info.fileSize) +
           ", \"sha1_block_size\": " + std::to_string(report.info.blockSize) +
           ", \"blocks\": " + std::to_string(report.blockCount) +
           ", \"block_digest\": " + (report.info.blockSha256s.empty() ? "\"sha1\"" : "\"sha256\"") +
           ", \"servers\": " + std::to_string(report.info.servers.size()) +
           ", \"signed\": " + jsonBool(report.signedReply) +
           ", \"expires\": " + (report.expires ? json(*report.expires) : std::string("null")) +
           ", \"expires_in_days\": " + jsonOptional(report.expiresInDays) + "},\n";
    out += "  \"endpoint_tls\": " +
           (report.endpointHttps ? "{\"days_left\": " + jsonOptional(report.endpointCertificateDaysLeft) + "}"
                                 : std::string("null")) +
           ",\n";
    out += "  \"sample\": " +
           (report.blocksSampled > 0 ? "{\"blocks_checked\": " + std::to_string(report.blocksSampled) +
                                           ", \"blocks\": " + std::to_string(report.blockCount) +
                                           ", \"note\": " + json(kSampleNote) + "}"
                                     : std::string("null")) +
           ",\n";
    out += "  \"failures\": " + jsonList(report.replyFailures, "  ") + ",\n";
    out += "  \"warnings\": " + jsonList(report.replyWarnings, "  ") + ",\n";
    out += "  \"mirrors\": [";
    // The separator is written before each mirror, not after it, so none trails the last one. With
    // no mirrors the array closes at once as [].
    for (std::size_t i = 0; i < report.mirrors.size(); ++i) {
        const MirrorReport& m = report.mirrors[i];
        const ConnectionProbe& c = m.connections;
        out += i == 0 ? "\n" : ",\n";
        out += "    {\n";
        out += "      \"server\": " + json(m.server) + ",\n";
        out += "      \"url\": " + json(m.url) + ",\n";
        out += "      \"verdict\": " + std::string(m.ok() ? "\"ok\"" : "\"fail\"") + ",\n";
        out += "      \"failures\": " + jsonList(m.failures, "      ") + ",\n";
        out += "      \"warnings\": " + jsonList(m.warnings, "      ") + ",\n";
        out += "      \"reachable\": " + jsonBool(m.reachable) + ",\n";
        out += "      \"blocks_planned\": " + std::to_string(m.blocksPlanned) +
               ", \"blocks_checked\": " + std::to_string(m.blocksChecked) +
               ", \"blocks_good\": " + std::to_string(m.blocksGood) + ",\n";
        out += "      \"file_size\": " + jsonOptional(m.fileSize) +
               ", \"size_matches\": " + jsonBool(m.sizeMatches) + ",\n";
        // A refusedStatus of 0 means no status was recorded and becomes null.
        out +=
            "      \"connections\": {\"opened\": " + std::to_string(c.opened) +
            ", \"accepted\": " + std::to_string(c.accepted) + ", \"refused\": " + std::to_string(c.refused) +
            ", \"refused_status\": " + (c.refusedStatus ? std::to_string(c.refusedStatus) : "null") + "},\n";
        out += "      \"etag\": " + (m.etag ? json(*m.etag) : std::string("null")) +
               ", \"last_modified\": " + (m.lastModified ? json(*m.lastModified) : std::string("null")) +
               ",\n";
        // Null stands for a mirror without HTTPS. With HTTPS there is an object whose "verified"
        // may itself be null, the case the table shows as "?".
        out += "      \"tls\": " +
               (m.https ? "{\"verified\": " + jsonOptional(m.certificateVerified) +
                              ", \"days_left\": " + jsonOptional(m.certificateDaysLeft) + "}"
                        : std::string("null")) +
               ",\n";
        const std::optional<double> throughput = m.throughput();
        // Cast to a whole number, dropping the fraction, because std::to_string on a double would
        // add six decimals.
        out += "      \"bytes_per_second\": " +
               (throughput ? std::to_string(static_cast<int64_t>(*throughput)) : std::string("null")) + "\n";
        out += "    }";
    }
    out += report.mirrors.empty() ? "],\n" : "\n  ],\n";
    out += "  \"failing\": " + jsonList(failingServers(report), "  ") + ",\n";
    // Calls exitStatus(), so the number in the JSON follows the same rule as the function's other
    // callers.
    out += "  \"exit_status\": " + std::to_string(exitStatus(report)) + "\n}\n";
    return out;
}

// Shares "source" and "exit_status" with the full report but has "error" in place of the reply and
// mirrors, so a reader can tell the two apart by that key.
std::string jsonUnusableReport(const std::string& source, const std::string& error) {
    return "{\n  \"source\": " + json(source) + ",\n  \"error\": " + json(error) +
           ",\n  \"exit_status\": " + std::to_string(kReplyUnusable) + "\n}\n";
}

}  // namespace veltrano::tools
