/*
 * Starts an rsyslogd of its own in a temporary folder, logs the same message to it over each
 * transport in turn and reports rows per second and CPU time. Certificates come first, then the
 * collector, which is ready once its four loopback ports accept connections; a failure in either
 * ends the section with a line that says it was skipped. Each run logs under its own application
 * name, which the collector turns into a file name. The lines in that file tell when the run is
 * complete, so the time covers delivery and not just the calls.
 */
#include "NetworkBench.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "quillon/appenders/RelpAppender.h"
#include "quillon/appenders/SyslogAppender.h"
#include "quillon/core/WriterOptions.h"
#include "quillon/platform/Tls.h"

// Declared at global scope because the name belongs to the C library: inside the namespace it
// would be a different variable.
extern char** environ;

namespace quillon::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binds to loopback with port 0, so the kernel picks an unused port, and reads the choice back
// with getsockname. The socket is closed again so that rsyslogd can bind the number.
int FreePort() {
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

bool Listening(int aPort) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(aPort));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return up;
}

// True only for exit status 0; a program that is not installed gives the shell's own non-zero
// status and so counts as a failure too.
bool Shell(const std::string& aCommand) {
    return std::system(aCommand.c_str()) == 0;
}

/// A CA, the collector's certificate and a client certificate, made with certtool.
bool MakeCertificates(const fs::path& aDir) {
    const std::string d = aDir.string();
    // Each stream is a temporary that closes at the end of its statement, so the template is
    // complete before certtool reads it.
    std::ofstream(aDir / "ca.tmpl")
        << "cn = \"bench CA\"\nca\ncert_signing_key\nexpiration_days = 2\n";
    std::ofstream(aDir / "server.tmpl")
        << "cn = \"localhost\"\ndns_name = \"localhost\"\ntls_www_server\nsigning_key\n"
           "encryption_key\nexpiration_days = 2\n";
    // The collector's RELP TLS input admits its peer by this name, so it must change together with
    // permittedPeer in the configuration; likewise localhost above with the appenders' ServerName.
    std::ofstream(aDir / "client.tmpl")
        << "cn = \"bench-client\"\ndns_name = \"bench-client\"\ntls_www_client\nsigning_key\n"
           "encryption_key\nexpiration_days = 2\n";
    const std::string quiet = " >>'" + d + "/certtool.log' 2>&1";
    // The CA comes before the loop because both certificates made there are signed with ca.key and
    // ca.pem.
    bool ok = Shell("certtool --generate-privkey --key-type=ecdsa --outfile '" + d + "/ca.key'" +
                    quiet) &&
              Shell("certtool --generate-self-signed --load-privkey '" + d +
                    "/ca.key' --template '" + d + "/ca.tmpl' --outfile '" + d + "/ca.pem'" + quiet);
    for (const char* name : {"server", "client"}) {
        const std::string n = d + "/" + name;
        ok = ok &&
             Shell("certtool --generate-privkey --key-type=ecdsa --outfile '" + n + ".key'" +
                   quiet) &&
             Shell("certtool --generate-certificate --load-privkey '" + n +
                   ".key' --load-ca-certificate '" + d + "/ca.pem' --load-ca-privkey '" + d +
                   "/ca.key' --template '" + n + ".tmpl' --outfile '" + n + ".pem'" + quiet);
    }
    return ok;
}

/// A private rsyslogd that writes the messages of each APP-NAME to a file of its own.
class TCollector {
public:
    int Tcp = FreePort();
    int Tls = FreePort();
    int Relp = FreePort();
    int RelpTls = FreePort();

    explicit TCollector(const fs::path& aDir) : fDir(aDir) {}
    ~TCollector() {
        if (fPid > 0) {
            ::kill(fPid, SIGTERM);
            int status = 0;
            ::waitpid(fPid, &status, 0);
        }
    }
    TCollector(const TCollector&) = delete;
    TCollector& operator=(const TCollector&) = delete;

    bool Start() {
        const std::string d = fDir.string();
        // The "file" template names the output after the sender's application name, as File()
        // does, and "msg" puts each message on a line of its own, so counting line ends counts
        // rows.
        std::ofstream(fDir / "rsyslog.conf")
            << "global(workDirectory=\"" << d << "\" maxMessageSize=\"64k\""
            << " defaultNetstreamDriverCAFile=\"" << d << "/ca.pem\""
            << " defaultNetstreamDriverCertFile=\"" << d << "/server.pem\""
            << " defaultNetstreamDriverKeyFile=\"" << d << "/server.key\")\n"
            << "module(load=\"imtcp\")\nmodule(load=\"imrelp\")\n"
            << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << Tcp << "\")\n"
            << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << Tls
            << "\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\" "
               "streamDriver.authMode=\"anon\")\n"
            << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << Relp << "\")\n"
            << "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" << RelpTls
            << "\" tls=\"on\" tls.caCert=\"" << d << "/ca.pem\" tls.myCert=\"" << d
            << "/server.pem\" tls.myPrivKey=\"" << d
            << "/server.key\" tls.authMode=\"name\" tls.permittedPeer=[\"bench-client\"])\n"
            << "template(name=\"file\" type=\"string\" string=\"" << d << "/%app-name%.log\")\n"
            << "template(name=\"msg\" type=\"string\" string=\"%msg%\\n\")\n"
            << "*.* action(type=\"omfile\" dynaFile=\"file\" template=\"msg\")\n";
        const std::string conf = (fDir / "rsyslog.conf").string();
        const std::string pid = (fDir / "rsyslog.pid").string();
        const std::string log = (fDir / "rsyslog.log").string();
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // Descriptor 1 is opened first and then copied to 2, so both output streams of the child
        // land in rsyslog.log; the other order would leave 2 on this process's stderr.
        posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        // -n keeps rsyslogd in the foreground. Otherwise it would fork away, and fPid would name a
        // process that has ended instead of the one to signal.
        std::vector<std::string> args = {"rsyslogd", "-n", "-f", conf, "-i", pid};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must stay unchanged until the spawn
        // returns; the null pointer ends the list.
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&fPid, "rsyslogd", &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        if (rc != 0) {
            // The value is unspecified after a failed spawn, and the destructor signals whatever
            // pid is above 0.
            fPid = -1;
            return false;
        }
        // 200 tries with 50 ms between them give the collector about 10 seconds to come up. After
        // a timeout fPid stays set, so the destructor still ends the child.
        for (int i = 0; i < 200; ++i) {
            if (Listening(Tcp) && Listening(Tls) && Listening(Relp) && Listening(RelpTls)) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    fs::path File(const std::string& aApp) const { return fDir / (aApp + ".log"); }

private:
    fs::path fDir;
    pid_t fPid = -1;
};

// One transport under test: the suffix of its result names and a factory that builds the appender
// when the run starts, not when the table is made.
struct TRun {
    std::string Name;
    std::function<std::shared_ptr<ILogAppender>(const std::string& aApp)> Make;
};

} // namespace

void RunNetwork(TReport& aReport, std::uint64_t aMessages) {
    aReport.Section("Network: rows/s to a private rsyslog on loopback (TCP, TLS, RELP windows)");
    TTempFolder folder;
    const fs::path dir = folder.Path();
    if (!platform::TlsAvailable() || !MakeCertificates(dir)) {
        aReport.Line(
            "skipped: needs GnuTLS in the build, certtool and rsyslogd (scripts/install.sh)");
        return;
    }
    // Declared after folder and so destroyed before it: rsyslogd has ended by the time its files
    // are removed.
    TCollector collector(dir);
    if (!collector.Start()) {
        aReport.Line("skipped: rsyslogd did not come up (rsyslog-gnutls, rsyslog-relp)");
        return;
    }
    const std::string d = dir.string();
    auto syslog = [&](int aPort, bool aTls) {
        // aPort and aTls are copied because they end when the outer lambda returns; what is
        // captured by reference are locals of RunNetwork, which outlive the runs.
        return [&, aPort, aTls](const std::string& aApp) -> std::shared_ptr<ILogAppender> {
            TSyslogAppenderOptions options;
            options.Transport = TSyslogTransport::Tcp;
            options.Port = aPort;
            options.AppName = aApp;
            options.Tls.Enabled = aTls;
            options.Tls.CaFile = aTls ? d + "/ca.pem" : "";
            options.Tls.ServerName = "localhost";
            return std::make_shared<TQuillonSyslogAppender>(options);
        };
    };
    auto relp = [&](std::size_t aWindow, bool aTls) {
        return [&, aWindow, aTls](const std::string& aApp) -> std::shared_ptr<ILogAppender> {
            TRelpAppenderOptions options;
            options.Port = aTls ? collector.RelpTls : collector.Relp;
            options.AppName = aApp;
            options.WindowSize = aWindow;
            // The RELP TLS input checks the client's certificate; the syslog TLS input is set to
            // anon, so the syslog factory passes none.
            if (aTls) {
                options.Tls.Enabled = true;
                options.Tls.CaFile = d + "/ca.pem";
                options.Tls.ServerName = "localhost";
                options.Tls.CertFile = d + "/client.pem";
                options.Tls.KeyFile = d + "/client.key";
            }
            return std::make_shared<TQuillonRelpAppender>(options);
        };
    };
    const std::vector<TRun> runs = {
        {"tcp", syslog(collector.Tcp, false)}, {"tls", syslog(collector.Tls, true)},
        {"relp_w1", relp(1, false)},           {"relp_w16", relp(16, false)},
        {"relp_w128", relp(128, false)},       {"relp_w1024", relp(1024, false)},
        {"relp_tls_w128", relp(128, true)},
    };
    for (const TRun& run : runs) {
        // Window 1 is a round trip per row: fewer rows keep the run short.
        const std::uint64_t messages = run.Name == "relp_w1" ? aMessages / 10 : aMessages;
        const std::string app = "bench_" + run.Name;
        TWriterOptions writerOptions = TWriterOptions::FrontEnd(); // a full queue waits
        // Both clocks start before the writer is built, so building the appender and the writer
        // counts towards the run.
        const TClock::time_point start = TClock::now();
        const double cpuStart = ProcessCpuSeconds();
        {
            auto writer = BuildLogWriter({run.Make(app)}, writerOptions);
            for (std::uint64_t i = 0; i < messages; ++i) {
                writer->Info("log message %d", {static_cast<std::int64_t>(i)}, "BENCH");
            }
        }
        // The 10 seconds limit a stall, not the run: the wait goes on as long as new lines arrive.
        const bool complete = WaitForLines(collector.File(app), messages, 10s);
        const double seconds = SecondsSince(start);
        // For example, 200,000 messages in 0.5 s give 400,000 rows/s, and 0.4 CPU seconds spent on
        // them give 0.4 * 1e6 / 200,000 = 2 CPU s per 1M.
        const double rate = double(messages) / seconds;
        const double cpu = (ProcessCpuSeconds() - cpuStart) * 1e6 / double(messages);
        char line[160];
        std::snprintf(line, sizeof(line),
                      "%-14s %10.0f rows/s  %6.2f CPU s per 1M (this process)%s", run.Name.c_str(),
                      rate, cpu, complete ? "" : "  ROWS MISSING");
        aReport.Line(line);
        aReport.Result("net_rows_per_s_" + run.Name, rate);
        aReport.Result("net_cpu_s_per_1m_" + run.Name, cpu);
        aReport.Result("net_complete_" + run.Name, complete ? 1 : 0);
    }
}

} // namespace quillon::bench
