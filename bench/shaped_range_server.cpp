// Serves one file the way a server across a real network answers one
// client: every connection capped at the same throughput, and every answer
// waiting a round-trip time before its first byte. bench/download runs our
// downloader, aria2c and curl against it.
//
//   shaped_range_server --file FILE --path /bench.bin --rate BYTES_PER_SECOND --delay-ms MS
//
// Prints the port on the first line of standard output, then serves on
// 127.0.0.1 until SIGTERM or SIGINT, and then prints on standard error how
// many requests it answered and how many body bytes it sent.
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "testsupport/fixtures/temp_dir.h"
#include "testsupport/servers/range_server.h"

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    for (const char* name : {"--file", "--path", "--rate", "--delay-ms"}) {
        if (!options.count(name)) {
            std::fprintf(stderr, "shaped_range_server: missing %s\n", name);
            return 2;
        }
    }
    // Blocked here, so the server's threads inherit the mask and only the
    // wait below takes the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string content = veltrano::test::readFile(options["--file"]);
    if (content.empty()) {
        std::fprintf(stderr, "shaped_range_server: cannot read %s\n", options["--file"].c_str());
        return 1;
    }
    veltrano::test::RangeServer server(std::move(content), options["--path"]);
    server.setRateLimit(std::stoll(options["--rate"]));
    server.setAnswerDelay(std::chrono::milliseconds(std::stoll(options["--delay-ms"])));
    std::cout << server.port() << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.stop();
    // What the clients cost: more than the file times the downloads is
    // bytes sent twice (or sent and refused).
    std::fprintf(stderr, "shaped_range_server: %d requests, %lld body bytes sent\n", server.requestCount(),
                 static_cast<long long>(server.bodyBytesSent()));
    return 0;
}
