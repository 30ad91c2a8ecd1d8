#pragma once

// A private rsyslog for the syslog tests: TCP and UDP inputs on 127.0.0.1 only, a local socket
// in its own folder (never /dev/log), no kernel input, every parsed field of every message
// written to a file.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/ProcessSupport.h"

namespace quillon::test {

/// One message as rsyslog parsed it.
struct SyslogLine {
    std::string Pri, TimeStamp, HostName, AppName, ProcId, MsgId, StructuredData, Msg;
};

/// Splits "PRI TIMESTAMP HOST APP PROCID MSGID SD MSG"; SD may hold spaces inside quotes.
inline bool ParseSyslogLine(const std::string& aLine, SyslogLine& aOut) {
    std::size_t at = 0;
    auto word = [&](std::string& aField) {
        const std::size_t end = aLine.find(' ', at);
        if (end == std::string::npos) {
            return false;
        }
        aField = aLine.substr(at, end - at);
        at = end + 1;
        return true;
    };
    if (!word(aOut.Pri) || !word(aOut.TimeStamp) || !word(aOut.HostName) || !word(aOut.AppName) ||
        !word(aOut.ProcId) || !word(aOut.MsgId)) {
        return false;
    }
    const std::size_t sdStart = at;
    if (aLine.compare(at, 1, "-") == 0) {
        ++at;
    } else {
        while (at < aLine.size() && aLine[at] == '[') {
            bool quoted = false;
            for (++at; at < aLine.size(); ++at) {
                if (aLine[at] == '\\') {
                    ++at;
                } else if (aLine[at] == '"') {
                    quoted = !quoted;
                } else if (aLine[at] == ']' && !quoted) {
                    ++at;
                    break;
                }
            }
        }
    }
    aOut.StructuredData = aLine.substr(sdStart, at - sdStart);
    if (at >= aLine.size() || aLine[at] != ' ') {
        return false;
    }
    aOut.Msg = aLine.substr(at + 1);
    return true;
}

/// A port on 127.0.0.1 that was free a moment ago.
inline int FreeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

/// A TCP port on 127.0.0.1 that was free a moment ago (for inputs that cannot name theirs).
inline int FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

/// Whether something accepts TCP connections on 127.0.0.1:aPort.
inline bool TcpListening(int aPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(aPort));
    const bool ready = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ready;
}

/// rsyslogd in the foreground, with its configuration, pid file and output in a folder of
/// its own. Started by Start, stopped by its pid.
class Rsyslog {
public:
    /// Further configuration (modules, inputs) before the rules, set before Start; the
    /// daemon counts as up once each of ExtraPorts accepts connections.
    std::string ExtraConfig;
    std::vector<int> ExtraPorts;

    /// SIGKILL: the daemon ends at once, without closing its connections in order.
    void Kill() {
        if (fDaemon) {
            fDaemon->Kill();
            fDaemon.reset();
        }
    }

    static std::string Program() { return FindProgram("rsyslogd"); }

    /// Starts the daemon; on a restart the ports of the first start are used again. Returns
    /// an empty text, or why it did not come up.
    std::string Start() {
        if (Program().empty()) {
            return "rsyslogd not found (scripts/install.sh installs rsyslog)";
        }
        for (int attempt = 0; attempt < 5; ++attempt) {
            const bool first = fTcpPort == 0;
            if (first) {
                fUdpPort = FreeUdpPort();
            }
            std::filesystem::remove(fDir / "tcpport");
            std::filesystem::remove(fDir / "probe.log");
            WriteFile(fDir / "rsyslog.conf", Config(fTcpPort, fUdpPort));
            std::vector<std::string> command = DiesWithParent();
            command.insert(command.end(), {Program(), "-n", "-f", fDir / "rsyslog.conf", "-i",
                                           fDir / "rsyslog.pid"});
            fDaemon = std::make_unique<ChildProcess>(
                command, ChildProcess::Streams{-2, Log(), Log(), {}, false});
            const bool up = WaitFor(
                [&] {
                    return !fDaemon->Running() ||
                           (TcpReady(first) && UdpReady() &&
                            std::all_of(ExtraPorts.begin(), ExtraPorts.end(), TcpListening));
                },
                20s);
            if (up && fDaemon->Running()) {
                if (first) {
                    fTcpPort = std::stoi(ReadFile(fDir / "tcpport"));
                }
                return {};
            }
            fDaemon->Kill();
            if (!first) {
                break; // the same ports must come back
            }
        }
        return "rsyslogd did not come up: " + ReadFile(fDir / "rsyslog.log");
    }

    /// SIGTERM, then waits for the daemon to end (SIGKILL after 15 s).
    void Stop() {
        if (fDaemon) {
            fDaemon->Stop();
            fDaemon.reset();
        }
    }
    ~Rsyslog() {
        Stop();
        if (fLog >= 0) {
            ::close(fLog);
        }
    }

    int TcpPort() const noexcept { return fTcpPort; }
    int UdpPort() const noexcept { return fUdpPort; }
    const std::string& Dir() const noexcept { return fDir.Path(); }
    /// The daemon's local datagram socket, parsed as the network inputs are.
    std::string LocalSocket() const { return fDir / "log.sock"; }

    /// The parsed messages whose APP-NAME is aAppName, in arrival order.
    std::vector<SyslogLine> Lines(const std::string& aAppName) const {
        std::vector<SyslogLine> lines;
        std::istringstream in(ReadFile(fDir / "out.log"));
        for (std::string text; std::getline(in, text);) {
            SyslogLine line;
            if (ParseSyslogLine(text, line) && line.AppName == aAppName) {
                lines.push_back(std::move(line));
            }
        }
        return lines;
    }
    /// Waits until at least aCount messages of aAppName have arrived.
    std::vector<SyslogLine> AwaitLines(const std::string& aAppName, std::size_t aCount,
                                       std::chrono::milliseconds aLimit = 60s) const {
        std::vector<SyslogLine> lines;
        WaitFor(
            [&] {
                lines = Lines(aAppName);
                return lines.size() >= aCount;
            },
            aLimit);
        return lines;
    }

private:
    std::string Config(int aTcpPort, int aUdpPort) const {
        const std::string& d = fDir.Path();
        return "global(workDirectory=\"" + d +
               "\" maxMessageSize=\"64k\")\n"
               "module(load=\"imtcp\")\n"
               "module(load=\"imudp\")\n"
               "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
               "input(type=\"imuxsock\" Socket=\"" +
               d +
               "/log.sock\" UseSpecialParser=\"off\" ParseHostname=\"on\" "
               "RateLimit.Interval=\"0\")\n"
               "template(name=\"fields\" type=\"string\" string=\"%pri% "
               "%timestamp:::date-rfc3339% %hostname% %app-name% %procid% %msgid% "
               "%structured-data% %msg%\\n\")\n"
               "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" +
               std::to_string(aTcpPort) + "\" listenPortFileName=\"" + d + "/tcpport\")\n" +
               "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + std::to_string(aUdpPort) +
               "\")\n" + ExtraConfig +
               "if $msgid == \"probe\" then {\n"
               "  action(type=\"omfile\" file=\"" +
               d +
               "/probe.log\" template=\"fields\")\n"
               "  stop\n"
               "}\n"
               "*.* action(type=\"omfile\" file=\"" +
               d + "/out.log\" template=\"fields\")\n";
    }

    /// With port 0 rsyslog names its port in a file once it listens; a given port is tried.
    bool TcpReady(bool aFirst) const {
        if (aFirst) {
            return !ReadFile(fDir / "tcpport").empty();
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(fTcpPort));
        const bool ready =
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return ready;
    }

    /// Sends a probe datagram; true once one has come through.
    bool UdpReady() const {
        if (!ReadFile(fDir / "probe.log").empty()) {
            return true;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(fUdpPort));
        const std::string probe = "<14>1 - - quillon-probe - probe - ready";
        ::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof(address));
        ::close(fd);
        return false;
    }

    int Log() {
        if (fLog < 0) {
            fLog = ::open((fDir / "rsyslog.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                          0644);
        }
        return fLog;
    }

    TempDir fDir;
    std::unique_ptr<ChildProcess> fDaemon;
    int fTcpPort = 0;
    int fUdpPort = 0;
    int fLog = -1;
};

} // namespace quillon::test
