#pragma once

// Certificates made for the TLS tests with certtool (Debian gnutls-bin), in a folder of their
// own: a CA with a collector certificate for localhost and 127.0.0.1, an expired one, a
// client certificate, and a second CA that signed none of them. Plus the rsyslog inputs that
// use them: imtcp with the gtls driver and imrelp, plain and with TLS.

#include <cstdlib>
#include <string>

#include "RsyslogSupport.h"

namespace quillon::test {

class TestCertificates {
public:
    /// Makes every file; Error() tells what failed.
    TestCertificates() {
        if (FindProgram("certtool").empty()) {
            fError = "certtool not found (scripts/install.sh installs gnutls-bin)";
            return;
        }
        Authority("ca", "Quillon test CA") && Authority("otherca", "Some other CA") &&
            Leaf("server", "ca",
                 "cn = \"localhost\"\ndns_name = \"localhost\"\n"
                 "ip_address = \"127.0.0.1\"\ntls_www_server\n"
                 "expiration_days = 30\n") &&
            Leaf("expired", "ca",
                 "cn = \"localhost\"\ndns_name = \"localhost\"\n"
                 "ip_address = \"127.0.0.1\"\ntls_www_server\n"
                 "activation_date = \"2020-01-01 00:00:00\"\n"
                 "expiration_date = \"2020-02-01 00:00:00\"\n") &&
            Leaf("client", "ca",
                 "cn = \"quillon-client\"\ndns_name = \"quillon-client\"\n"
                 "tls_www_client\nexpiration_days = 30\n");
    }
    const std::string& Error() const noexcept { return fError; }
    std::string Pem(const std::string& aName) const { return fDir / (aName + ".pem"); }
    std::string Key(const std::string& aName) const { return fDir / (aName + ".key"); }
    /// The SHA-256 fingerprint of a certificate, as certtool prints it (hex, lower case);
    /// empty when certtool fails.
    std::string Sha256(const std::string& aName) const {
        const std::string out = fDir / (aName + ".sha256");
        const std::string command = "certtool --fingerprint --hash sha256 --infile '" + Pem(aName) +
                                    "' > '" + out + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            return {};
        }
        std::string text = ReadFile(out);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }
    const std::string& Dir() const noexcept { return fDir.Path(); }

private:
    bool Run(const std::string& aCommand) const {
        const std::string log = fDir / "certtool.log";
        return std::system((aCommand + " >>'" + log + "' 2>&1").c_str()) == 0;
    }
    bool Fail(const std::string& aWhat) {
        fError = aWhat + ": " + ReadFile(fDir / "certtool.log");
        return false;
    }
    bool Authority(const std::string& aName, const std::string& aCn) {
        WriteFile(fDir / (aName + ".tmpl"),
                  "cn = \"" + aCn + "\"\nca\ncert_signing_key\nexpiration_days = 30\n");
        if (!Run("certtool --generate-privkey --key-type=ecdsa --outfile '" + Key(aName) + "'") ||
            !Run("certtool --generate-self-signed --load-privkey '" + Key(aName) +
                 "' --template '" + (fDir / (aName + ".tmpl")) + "' --outfile '" + Pem(aName) +
                 "'")) {
            return Fail("cannot make the CA " + aName);
        }
        return true;
    }
    bool Leaf(const std::string& aName, const std::string& aCa, const std::string& aTemplate) {
        WriteFile(fDir / (aName + ".tmpl"), aTemplate + "signing_key\nencryption_key\n");
        if (!Run("certtool --generate-privkey --key-type=ecdsa --outfile '" + Key(aName) + "'") ||
            !Run("certtool --generate-certificate --load-privkey '" + Key(aName) +
                 "' --load-ca-certificate '" + Pem(aCa) + "' --load-ca-privkey '" + Key(aCa) +
                 "' --template '" + (fDir / (aName + ".tmpl")) + "' --outfile '" + Pem(aName) +
                 "'")) {
            return Fail("cannot make the certificate " + aName);
        }
        return true;
    }

    TempDir fDir;
    std::string fError;
};

/// An rsyslog with the inputs of the TLS and RELP tests on ports of their own: TLS with the
/// collector's certificate, TLS with an expired one, TLS that demands a client certificate
/// signed by the CA, and RELP plain and over TLS (imrelp's TLS always asks for the client's
/// certificate: it must carry the name quillon-client). Everything goes to the one output file.
struct TlsRsyslog {
    int Tls = FreeTcpPort();
    int TlsExpired = FreeTcpPort();
    int TlsClientCert = FreeTcpPort();
    int Relp = FreeTcpPort();
    int RelpTls = FreeTcpPort();

    void Configure(Rsyslog& aDaemon, const TestCertificates& aCerts) const {
        auto gtls = [&](int aPort, const std::string& aCert, const std::string& aAuth) {
            return "input(type=\"imtcp\" port=\"" + std::to_string(aPort) +
                   "\" address=\"127.0.0.1\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\" "
                   "streamDriver.authMode=\"" +
                   aAuth + "\" streamDriver.CAFile=\"" + aCerts.Pem("ca") +
                   "\" streamDriver.CertFile=\"" + aCerts.Pem(aCert) +
                   "\" streamDriver.KeyFile=\"" + aCerts.Key(aCert) + "\")\n";
        };
        aDaemon.ExtraConfig =
            "global(defaultNetstreamDriverCAFile=\"" + aCerts.Pem("ca") +
            "\" defaultNetstreamDriverCertFile=\"" + aCerts.Pem("server") +
            "\" defaultNetstreamDriverKeyFile=\"" + aCerts.Key("server") +
            "\")\n"
            // Every message is in the output file before its input answers for it: an
            // acknowledged row survives a SIGKILL of the daemon.
            "main_queue(queue.type=\"Direct\")\n"
            "module(load=\"imrelp\")\n" +
            gtls(Tls, "server", "anon") + gtls(TlsExpired, "expired", "anon") +
            gtls(TlsClientCert, "server", "x509/certvalid") + "input(type=\"imrelp\" port=\"" +
            std::to_string(Relp) + "\" address=\"127.0.0.1\")\n" + "input(type=\"imrelp\" port=\"" +
            std::to_string(RelpTls) + "\" address=\"127.0.0.1\" tls=\"on\" tls.caCert=\"" +
            aCerts.Pem("ca") + "\" tls.myCert=\"" + aCerts.Pem("server") + "\" tls.myPrivKey=\"" +
            aCerts.Key("server") +
            "\" tls.authMode=\"name\" tls.permittedPeer=[\"quillon-client\"])\n";
        aDaemon.ExtraPorts = {Tls, TlsExpired, TlsClientCert, Relp, RelpTls};
    }
};

} // namespace quillon::test
