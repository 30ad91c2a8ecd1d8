// A burst of rows over TCP syslog into a collector that reads and into one that accepts the
// connection and never reads: what the callers' longest calls are. A broken output must not
// slow the program down: the second burst should have no call longer than the first.
//
//   collector_burst [ROWS]    (300000 by default)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillon/appenders/SyslogAppender.h"
#include "quillon/core/Quillon.h"
#include "quillon/core/WriterOptions.h"

using namespace quillon;

namespace {

/// A TCP collector on 127.0.0.1 with a small receive buffer, so that one that never reads is
/// full after a few hundred rows.
class TCollector {
public:
    // Binds port 0, so the kernel chooses the port, and listens before returning: a client can
    // connect at once, even while the thread has not reached accept.
    explicit TCollector(bool aReads) : fReads(aReads) {
        fListen = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set on the listening socket, before listen, because accepted connections inherit it.
        const int small = 16 * 1024;
        ::setsockopt(fListen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fListen, 4) != 0 ||
            ::getsockname(fListen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("collector");
            std::exit(2);
        }
        fPort = ntohs(address.sin_port);
        fThread = std::thread([this] {
            const int connection = ::accept(fListen, nullptr, nullptr);
            fConnection.store(connection);
            std::vector<char> buffer(64 * 1024);
            while (!fStop.load()) {
                // The collector that never reads stays in the other branch with the connection
                // open, so the sender sees no error, just buffers that fill up. A failed accept
                // leads there too and waits for fStop.
                if (fReads && connection >= 0) {
                    // 0 or less means that the sender closed, the call failed or the destructor
                    // shut the connection down.
                    if (::recv(connection, buffer.data(), buffer.size(), 0) <= 0) {
                        break;
                    }
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
    }
    TCollector(const TCollector&) = delete;
    TCollector& operator=(const TCollector&) = delete;
    ~TCollector() {
        // fStop goes first so that the thread finds it set when a shutdown wakes it. The
        // descriptors are closed after the join, when the thread no longer uses them.
        fStop.store(true);
        const int connection = fConnection.load();
        if (connection >= 0) {
            ::shutdown(connection, SHUT_RDWR);
        }
        ::shutdown(fListen, SHUT_RDWR);
        fThread.join();
        if (connection >= 0) {
            ::close(connection);
        }
        ::close(fListen);
    }
    int Port() const { return fPort; }

private:
    bool fReads;
    int fListen = -1;
    int fPort = 0;
    // -1 until accept returns; atomic because the thread sets it and the destructor reads it.
    std::atomic<int> fConnection{-1};
    std::atomic<bool> fStop{false};
    std::thread fThread;
};

struct TBurst {
    double MaxMs = 0;
    double P999Ms = 0;
    int Over11Ms = 0;
    double TotalS = 0;
};

// aRows must be at least 1, as the figures are read from the sorted calls. The total covers just
// the loop of calls; the release of the logger comes after it.
TBurst Burst(bool aReads, int aRows) {
    TCollector collector(aReads);
    TSyslogAppenderOptions options;
    options.Transport = TSyslogTransport::Tcp;
    options.Port = collector.Port();
    auto log = BuildLogWriter({std::make_shared<TQuillonSyslogAppender>(options)},
                              TWriterOptions{});
    // Sized up front so that the vector does not grow between the timed calls.
    std::vector<double> calls(static_cast<std::size_t>(aRows));
    const auto begin = std::chrono::steady_clock::now();
    for (int r = 0; r < aRows; ++r) {
        const auto start = std::chrono::steady_clock::now();
        log->Info("burst row %d of the collector benchmark", {r}, "BURST");
        calls[static_cast<std::size_t>(r)] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
    }
    TBurst result;
    result.TotalS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    result.Over11Ms = static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [](double aMs) { return aMs > 11.0; }));
    std::sort(calls.begin(), calls.end());
    result.MaxMs = calls.back();
    // For 300,000 calls the index is 299,700, which leaves 299 calls above it that took as long or
    // longer.
    result.P999Ms = calls[calls.size() * 999 / 1000];
    // Released while the collector is still alive, so that rows still queued meet the same
    // collector as the burst did.
    log.reset();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 300000;
    std::printf("%-22s %10s %10s %10s %8s\n", "collector", "max ms", "p99.9 ms", "> 11 ms",
                "burst s");
    for (const bool reads : {true, false}) {
        const TBurst burst = Burst(reads, rows);
        std::printf("%-22s %10.2f %10.3f %10d %8.2f\n", reads ? "reads" : "never reads",
                    burst.MaxMs, burst.P999Ms, burst.Over11Ms, burst.TotalS);
        // Shows the first row while the second burst is still running, even when stdout is a pipe.
        std::fflush(stdout);
    }
    return 0;
}
