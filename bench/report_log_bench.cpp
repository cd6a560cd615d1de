// Writes an access log of many installer runs, as veltrano-serve and nginx
// write it, for bench/report-log: per run a distribution request, the range
// requests of its download and its report; partners, products, days and
// outcomes vary as in the field, in a fixed pseudo-random order.
//
//   report_log_bench RUNS FILE
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

// Generates a synthetic access log, one JSON object per line, by a single loop over the run
// number. Day, time and client address are computed from that number, while partner, product,
// outcome and timings are drawn from one seeded generator. The lines of a run share its time and
// address, and the outcome drawn first decides whether range requests are written. Since later
// draws depend on how many came before, adding or moving one changes the rest of the log.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: report_log_bench RUNS FILE\n");
        return 2;
    }
    const long runs = std::strtol(argv[1], nullptr, 10);
    std::FILE* out = std::fopen(argv[2], "wb");
    // A RUNS that is not a number parses as 0 and stops here, so the division by runs below never
    // sees zero.
    if (!out || runs <= 0) {
        std::fprintf(stderr, "report_log_bench: cannot write %s\n", argv[2]);
        return 1;
    }
    // Static because the stream uses this buffer until fclose.
    static char buffer[1 << 20];
    std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
    std::mt19937_64 random(42);
    const char* products[] = {"vs", "dm", "sr", "fx", "pc", "orveknavigator"};
    // Repeats act as weights: six entries of ten make about 60% of runs "launched".
    const char* outcomes[] = {"launched", "launched", "launched",        "launched",     "launched",
                              "launched", "stopped",  "download-failed", "server-error", "download-error"};
    const char* emptyQuery =
        R"({"run":"","partner":"","product":"","vid":"","version":"","outcome":"","code":"","bytes":"","resumed":"","proxy":"","mirror":"","ms":"","ms_download":""})";
    for (long run = 0; run < runs; ++run) {
        // Spreads the runs evenly over days 1 to 28: of 1000 runs, run 500 gives 14 + 1 = 15.
        const unsigned day = 1 + static_cast<unsigned>(run * 28 / runs);
        const unsigned partner = static_cast<unsigned>(random() % 200);
        const char* product = products[random() % 6];
        const char* outcome = outcomes[random() % 10];
        char time[40];
        std::snprintf(time, sizeof time, "2027-02-%02uT%02lu:%02lu:%02lu+00:00", day, (run / 3600) % 24,
                      (run / 60) % 60, run % 60);
        const char* agent = (random() % 50 == 0) ? "veltrano-check" : "Veltrano Downloader";
        std::fprintf(
            out,
            R"({"time":"%s","client":"198.51.100.%lu","method":"GET","path":"/program_downloader.php","query":%s,"status":200,"bytes":1480,"partnerId":"p%u","product":"%s","user_agent":"%s"})"
            "\n",
            time, run % 250, emptyQuery, partner, product, agent);
        // The order matters: index 9 lies past the end of "launched" and "stopped", which the
        // first two tests already accept.
        const bool downloads = outcome[0] == 'l' || outcome[0] == 's' || outcome[9] == 'f';
        if (downloads) {
            // Two blocks of 8388608 bytes add up to the 16777216 in the report.
            for (int block = 0; block < 2; ++block)
                std::fprintf(
                    out,
                    R"({"time":"%s","client":"198.51.100.%lu","method":"GET","path":"/%s/2.0/Setup.exe","query":%s,"status":206,"bytes":8388608,"partnerId":"","product":"","user_agent":"Veltrano Downloader"})"
                    "\n",
                    time, run % 250, product, emptyQuery);
        }
        if (random() % 25 == 0) continue;  // killed: no report
        const unsigned long long id = random();
        const unsigned msDownload = downloads ? 2000 + static_cast<unsigned>(random() % 60000) : 0;
        // Only one argument draws from the generator, so the unspecified evaluation order cannot
        // change the output.
        std::fprintf(
            out,
            R"({"time":"%s","client":"198.51.100.%lu","method":"GET","path":"/report","query":{"run":"%016llx%016llx","partner":"p%u","product":"%s","vid":"7","version":"2.0","outcome":"%s","code":"0","bytes":"16777216","resumed":"%d","proxy":"0","mirror":"1","ms":"%u","ms_download":"%u"},"status":204,"bytes":0,"partnerId":"","product":"","user_agent":"Veltrano Downloader"})"
            "\n",
            time, run % 250, id, id ^ 0x9e3779b97f4a7c15ULL, partner, product, outcome,
            static_cast<int>(random() % 5 == 0), msDownload + 800, msDownload);
    }
    // Buffered lines may reach the disk only here, so a failed close means an incomplete log.
    return std::fclose(out) == 0 ? 0 : 1;
}
