/*
 * Turns the outcomes of a run into one text of gauge metrics. prometheusText walks the outcomes
 * afresh for each metric, because the samples of a family have to stand together under its HELP
 * and TYPE lines. Exposition gathers the text and remembers the current family's name, so add and
 * addPlain belong inside the callback handed to family. A getter that returns no value leaves out
 * that one sample, while the family's two header lines are written all the same.
 */
#include "check/prometheus_output.h"

#include <cstdio>
#include <functional>
#include <optional>

namespace veltrano::tools {

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string labelValue(const std::string& text) {
    // Each character is looked at once and the result goes to a second string, so a backslash
    // added here is never escaped again: a"b becomes a\"b, and a lone backslash becomes two.
    std::string escaped;
    for (char c : text) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string number(double value) {
    // Seventeen significant digits are enough to read the same double back. Whole numbers come out
    // without a point (1 gives "1"), and a timestamp such as 1700000000 keeps all its digits,
    // where plain %g would round it to six. The longest result is about 24 characters, so the
    // buffer has room to spare.
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

struct Family {
    const char* name;
    const char* help;
};

class Exposition {
public:
    // One family: its HELP and TYPE lines, then a sample per call of `add`.
    void family(const Family& family, const std::function<void()>& samples) {
        text_ += std::string("# HELP ") + family.name + ' ' + family.help + '\n';
        text_ += std::string("# TYPE ") + family.name + " gauge\n";
        // Set before samples() runs, since add and addPlain put this name in front of each value.
        name_ = family.name;
        samples();
    }

    // A null server makes a sample for the product alone, and the label is then left out rather
    // than written empty. With both, a line reads name{product="p",server="s"} 1.
    void add(const std::string& product, const std::string* server, double value) {
        text_ += name_ + "{product=\"" + labelValue(product) + '"';
        if (server) text_ += ",server=\"" + labelValue(*server) + '"';
        text_ += "} " + number(value) + '\n';
    }

    void addPlain(double value) { text_ += name_ + ' ' + number(value) + '\n'; }

    const std::string& text() const { return text_; }

private:
    std::string text_;
    std::string name_;
};

}  // namespace

std::string prometheusText(const std::vector<ProductOutcome>& outcomes,
                           std::chrono::system_clock::time_point end) {
    Exposition out;
    // The inner callback captures by reference, which holds because family calls it before
    // returning and does not keep it.
    auto perProduct = [&](const Family& family,
                          const std::function<std::optional<double>(const ProductOutcome&)>& of) {
        out.family(family, [&] {
            for (const ProductOutcome& outcome : outcomes) {
                if (const std::optional<double> value = of(outcome))
                    out.add(outcome.product, nullptr, *value);
            }
        });
    };
    // Gives one sample per product and mirror. A product whose report has no mirrors adds nothing.
    auto perMirror = [&](const Family& family,
                         const std::function<std::optional<double>(const MirrorReport&)>& of) {
        out.family(family, [&] {
            for (const ProductOutcome& outcome : outcomes) {
                for (const MirrorReport& mirror : outcome.report.mirrors) {
                    if (const std::optional<double> value = of(mirror))
                        out.add(outcome.product, &mirror.server, *value);
                }
            }
        });
    };

    perProduct({"veltrano_check_status",
                "veltrano-check's exit status: 0 every mirror serves, 1 some fails or the "
                "reply expired, 2 the reply is unusable."},
               [](const ProductOutcome& o) { return static_cast<double>(o.status); });
    perProduct({"veltrano_check_reply_usable",
                "1 when an installer can use the reply, 0 when it stops before "
                "downloading."},
               [](const ProductOutcome& o) { return o.replyUsable ? 1.0 : 0.0; });
    perProduct({"veltrano_check_reply_expires_in_days",
                "Whole days until the signed reply expires (negative once "
                "expired)."},
               [](const ProductOutcome& o) -> std::optional<double> {
                   // No sample rather than 0, which would read as a reply on its last day.
                   if (!o.report.expiresInDays) return std::nullopt;
                   return *o.report.expiresInDays;
               });
    perProduct({"veltrano_check_endpoint_certificate_days_left",
                "Whole days the distribution endpoint's TLS "
                "certificate has left."},
               [](const ProductOutcome& o) -> std::optional<double> {
                   if (!o.report.endpointCertificateDaysLeft) return std::nullopt;
                   return *o.report.endpointCertificateDaysLeft;
               });
    perProduct({"veltrano_check_mirrors_failing", "Mirrors of the reply that would fail an installer."},
               [](const ProductOutcome& o) -> std::optional<double> {
                   // Without a usable reply no mirror was checked, and a 0 here would look as if
                   // all of them were well.
                   if (!o.replyUsable) return std::nullopt;
                   double failing = 0;
                   for (const MirrorReport& mirror : o.report.mirrors) failing += mirror.ok() ? 0 : 1;
                   return failing;
               });
    perMirror(
        {"veltrano_check_mirror_ok", "1 when the mirror would serve an installer, 0 when it would fail one."},
        [](const MirrorReport& m) { return m.ok() ? 1.0 : 0.0; });
    perMirror(
        {"veltrano_check_mirror_certificate_days_left", "Whole days the mirror's TLS certificate has left."},
        [](const MirrorReport& m) -> std::optional<double> {
            if (!m.certificateDaysLeft) return std::nullopt;
            return *m.certificateDaysLeft;
        });
    perMirror({"veltrano_check_mirror_throughput_bytes_per_second",
               "Bytes per second of the mirror's block "
               "requests."},
              [](const MirrorReport& m) { return m.throughput(); });
    out.family({"veltrano_check_last_run_timestamp_seconds", "When the check ended, in seconds since 1970."},
               [&] {
                   // Cast to whole seconds, dropping the fraction. This family has one value for
                   // the whole run, hence no labels.
                   out.addPlain(static_cast<double>(
                       std::chrono::duration_cast<std::chrono::seconds>(end.time_since_epoch()).count()));
               });
    return out.text();
}

}  // namespace veltrano::tools
