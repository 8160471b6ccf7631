// Redirects of the HTTP client against a real loopback HTTPS server with a certificate
// made at test time: HTTPS may lead on to HTTPS only, never down to plain HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "core/fsutil.h"
#include "core/http.h"
#include "core/process.h"
#include "core/strings.h"
#include "tests/integration/llm_fakes.h"
#include "tests/unit/test_util.h"

using namespace vesko;

namespace {

// Answers /data with "secret", and redirects /to?<url> to <url>.
constexpr const char* kServer = R"PY(
import http.server, ssl, sys, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        if u.path == "/to":
            self.send_response(302); self.send_header("Location", urllib.parse.unquote(u.query))
            self.send_header("Content-Length", "0"); self.end_headers(); return
        self.send_response(200); self.send_header("Content-Length", "6"); self.end_headers()
        self.wfile.write(b"secret")
    def log_message(self, *a): pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
if sys.argv[1] == "tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
open(sys.argv[2] + ".tmp", "w").write(str(srv.server_address[1]))
import os; os.rename(sys.argv[2] + ".tmp", sys.argv[2])
srv.serve_forever()
)PY";

// Runs the script above as a child process for the lifetime of the object. The system picks a free
// port, and the script passes it back through a file, so two servers can run side by side if their
// names differ.
class Server {
public:
    Server(const std::string& dir, const std::string& name, bool tls) {
        std::string script = dir + "/server.py", portFile = dir + "/" + name + ".port";
        writeText(script, kServer);
        std::vector<std::string> args = {"python3", script, tls ? "tls" : "plain", portFile};
        if (tls) {
            args.push_back(dir + "/cert.pem");
            args.push_back(dir + "/key.pem");
        }
        auto p = Process::start("/usr/bin/env", args);
        // A constructor cannot return an error and ASSERT does not compile in one, so failures are
        // thrown and end the test.
        if (!p) throw std::runtime_error(p.error().message);
        proc_ = std::move(*p);
        // The script writes the port under a temporary name and then renames the file. Once it
        // exists under its final name it is complete, and the number can be read at once.
        if (!llmtest::eventually([&] { return fileExists(portFile); })) throw std::runtime_error("server did not start");
        port_ = std::stoi(*readFile(portFile));
    }
    ~Server() {
        // The server loops forever and has to be killed. The wait then collects the child, which
        // would otherwise remain as a zombie.
        proc_->signal(SIGKILL);
        proc_->wait();
    }
    int port() const { return port_; }

private:
    std::unique_ptr<Process> proc_;
    int port_ = 0;
};

}  // namespace

TEST(HttpRedirects, HttpsNeverFollowsARedirectToPlainHttp) {
    TempDir dir;
    std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    // The certificate names localhost only, so the HTTPS address below must use that name and not
    // 127.0.0.1. It is self-signed, and the client accepts it because the same file is given to it
    // as its authority.
    std::string cmd = strf(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost "
        "-keyout '%s' -out '%s' >/dev/null 2>&1",
        key.c_str(), cert.c_str());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Both servers are declared after dir, so they are stopped before their directory is removed.
    Server secure(dir.path(), "tls", true);
    Server plain(dir.path(), "plain", false);
    HttpClient client = HttpClient(std::chrono::seconds(10)).withCertificateAuthorities(cert);
    std::string https = strf("https://localhost:%d", secure.port());
    std::string http = strf("http://127.0.0.1:%d", plain.port());

    // Covers a direct request and all four pairs of schemes. Staying on a scheme and going up from
    // HTTP to HTTPS deliver the body; only going down from HTTPS to HTTP is refused, with an error
    // naming both the requested address and the target.
    struct Case {
        std::string url;
        std::string error;  // "" = the body arrives
    } cases[] = {
        {https + "/data", ""},
        {https + "/to?" + https + "/data", ""},
        {http + "/to?" + http + "/data", ""},
        {http + "/to?" + https + "/data", ""},
        {https + "/to?" + http + "/data",
         "Get " + quote(https + "/to?" + http + "/data") + ": refused a redirect from HTTPS to " + quote(http + "/data")},
    };
    for (const auto& c : cases) {
        HttpRequest req;
        req.url = c.url;
        auto r = client.send(req);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.url << ": " << r.error().message;
            EXPECT_EQ(r->status, 200) << c.url;
            EXPECT_EQ(r->body, "secret") << c.url;
        } else {
            // If the request succeeds, the message shows the body: "secret" would mean that the
            // plain server was reached.
            ASSERT_FALSE(r) << c.url << " gave " << r->body;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}
