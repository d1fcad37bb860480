/*
 * Checks the community client's calls, messages and picture preparation. The wire tests start an
 * HttpPeer on loopback with a handler that returns a prepared answer, run community_call against
 * its base address, then compare the status, the reply or the exception text, and in some cases
 * the requests the peer recorded. The other tests call the helpers directly for addresses, failure
 * texts, JPEG files and truth values; the HTTPS test runs an openssl server in a child process
 * instead of a peer. The Spanish messages are compared literally, so a change of wording in the
 * client has to be made here too.
 */
#include "publishing/community_client.h"

#include "core/errors.h"
#include "http_peer.h"

#include <QTemporaryDir>

#include <curl/curl.h>

#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

using namespace brennic;
using namespace brennic::publishing;
using brennic::testing::header_value;
using brennic::testing::HttpPeer;
using brennic::testing::PeerAnswer;
using brennic::testing::PeerRequest;

namespace {

// The reason phrase is "OK" for 200 alone; any other status gets the neutral "Status". The header
// text carries its own CRLF, which a caller replacing it has to keep.
PeerAnswer json(int status, const std::string& body)
{
    PeerAnswer a;
    a.status = status;
    a.reason = status == 200 ? "OK" : "Status";
    a.headers = "Content-Type: application/json\r\n";
    a.body = body;
    return a;
}

// Turns the outcome of a call into text that can be compared: the exception's message, or "(no
// failure)" when the call returned, so an unexpected success shows up as a mismatch. The time-out
// is in seconds and may be a fraction.
std::string call_error(const std::string& base, const std::string& action, double timeout = 5)
{
    try {
        community_call(base, action, {}, {}, timeout);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

}  // namespace

TEST(CommunityBase, Table)
{
    struct Case {
        std::string in, out;
    };
    const Case ok[] = {
        {"  https://ex.org/gal//  ", "https://ex.org/gal"},
        {"ex.org/gal", "https://ex.org/gal"},
        {"HTTPS://Ex.Org/Gal", "HTTPS://Ex.Org/Gal"},
        {"http://LOCALHOST:8080/x", "http://LOCALHOST:8080/x"},
        {"http://127.0.0.1", "http://127.0.0.1"},
    };
    for (const auto& c : ok)
        EXPECT_EQ(community_base(c.in), c.out) << c.in;
    // "  /// " is trimmed down to nothing and so gets the message for an empty address. Plain http
    // to another host has a message of its own, apart from an unknown scheme or a port without a
    // host.
    const Case bad[] = {
        {"", "Indica la dirección del servidor de la comunidad."},
        {"  /// ", "Indica la dirección del servidor de la comunidad."},
        {"http://ex.org", "La dirección debe empezar por https:// para que tu contraseña viaje cifrada."},
        {"ftp://ex.org", "La dirección del servidor no es válida."},
        {"https://:8080/x", "La dirección del servidor no es válida."},
    };
    for (const auto& c : bad) {
        // ADD_FAILURE runs when nothing was thrown and lets the remaining cases go on. An
        // exception of another type is not caught here and fails the whole test.
        try {
            community_base(c.in);
            ADD_FAILURE() << c.in;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.out) << c.in;
        }
    }
}

TEST(CommunityWire, UploadBodyByteForByte)
{
    HttpPeer peer([](const PeerRequest&) { return json(200, R"({"ok": true, "url": "https://x/1"})"); });
    // The length is given because the third byte is a NUL: built from the literal alone, the
    // string would end after two bytes. The ten are FF D8 00 01, the four letters and FF D9.
    const std::string jpeg("\xff\xd8\x00\x01jpeg\xff\xd9", 10);
    const CommunityFields fields = {{"token", "tk"}, {"obs_utc", "2024-05-01 09:40:00"}, {"note", "Fácil"}};
    const auto r = community_call(peer.base(), "upload", fields, {{"image", "sol.jpg", jpeg, "image/jpeg"}}, 5);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(reply_true(r.reply, "ok"));

    const auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const PeerRequest& q = reqs[0];
    EXPECT_EQ(q.head.rfind("POST /api.php?action=upload HTTP/1.1\r\n", 0), 0u) << q.head;
    EXPECT_EQ(header_value(q.head, "User-Agent"), "SERTarvoline/1.9.0");
    // With an Expect header a client may hold the body back until the server sends an interim
    // reply, so the upload has to go out without one.
    EXPECT_EQ(header_value(q.head, "Expect"), "");
    const std::string ct = header_value(q.head, "Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(ct.rfind(prefix, 0), 0u);
    const std::string bd = ct.substr(prefix.size());
    // 13 is the length of "----Tarvoline", the fixed start; 32 varying characters follow it.
    EXPECT_EQ(bd.size(), 13u + 32u);
    EXPECT_EQ(bd.rfind("----Tarvoline", 0), 0u);
    // The boundary differs between requests, so the expected body is built from the one announced
    // in Content-Type. Fields come in the order given, then the file; the last delimiter has two
    // more hyphens.
    std::string want;
    for (const auto& [k, v] : fields)
        want += "--" + bd + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    want += "--" + bd + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"sol.jpg\"\r\n" +
            "Content-Type: image/jpeg\r\n\r\n" + jpeg + "\r\n--" + bd + "--\r\n";
    EXPECT_EQ(q.body, want);
    // The length counts bytes, not characters: the accented letter in the note takes two in UTF-8.
    EXPECT_EQ(header_value(q.head, "Content-Length"), std::to_string(want.size()));
}

TEST(CommunityWire, StatusIsBareGetAndLogoutAPost)
{
    HttpPeer peer([](const PeerRequest&) { return json(200, R"({"ok": 1})"); });
    // The field is passed on purpose: a status call has to drop it and send neither a body nor a
    // Content-Type.
    community_call(peer.base(), "status", {{"ignored", "x"}}, {}, 5);
    community_call(peer.base(), "logout", {}, {}, 5);
    const auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].head.rfind("GET /api.php?action=status HTTP/1.1", 0), 0u);
    EXPECT_EQ(header_value(reqs[0].head, "Content-Type"), "");
    EXPECT_TRUE(reqs[0].body.empty());
    EXPECT_EQ(reqs[1].head.rfind("POST /api.php?action=logout", 0), 0u);

    // A set keeps one copy of equal strings, so a single repeated boundary among the 20 would
    // leave it smaller.
    std::set<std::string> boundaries;
    for (int i = 0; i < 20; ++i)
        boundaries.insert(_multipart({}, {}).content_type);
    EXPECT_EQ(boundaries.size(), 20u);
    // With no fields and no files the body is just the closing delimiter. "multipart/form-data;
    // boundary=" is 30 characters long, so substr(30) leaves the boundary itself.
    const auto empty = _multipart({}, {});
    EXPECT_EQ(empty.body, "--" + empty.content_type.substr(30) + "--\r\n");
}

TEST(CommunityReplies, StatusAndBodyTable)
{
    struct Case {
        PeerAnswer answer;
        std::string error;  // empty: returned
        long status;
    };
    PeerAnswer html;
    html.status = 404;
    html.reason = "Not Found";
    html.body = "<html>nope</html>";
    // A client that followed a 307 would repeat the POST, login fields included, at the other
    // address. The answer has to come back as it is, with its status.
    PeerAnswer moved;
    moved.status = 307;
    moved.reason = "Temporary Redirect";
    moved.headers = "Location: https://elsewhere.example/api.php\r\n";
    moved.body = R"({"moved": true})";
    const std::string unexpected200 = "El servidor ha respondido algo inesperado (HTTP 200). ¿Es correcta la dirección?";
    // What decides is whether the body is a JSON object, not the status: a 401 with an object is
    // returned, while a 200 with an array, a string or nothing is an error. The status 0 in the
    // error rows is never compared.
    const std::vector<Case> cases = {
        {json(401, R"({"ok": false, "error": "auth"})"), "", 401},
        {json(200, "[1, 2]"), unexpected200, 0},
        {json(200, "\"text\""), unexpected200, 0},
        {json(200, ""), unexpected200, 0},
        {html, "El servidor ha respondido algo inesperado (HTTP 404). ¿Es correcta la dirección?", 0},
        {json(200, "{\"name\": \"Jos\xe9\"}"), "", 200},
        {moved, "", 307},
    };
    for (const auto& c : cases) {
        // Each case has a peer of its own, so the request count at the end of the loop belongs to
        // that case alone.
        HttpPeer peer([&](const PeerRequest&) { return c.answer; });
        try {
            const auto r = community_call(peer.base(), "login", {{"username", "u"}}, {}, 5);
            EXPECT_TRUE(c.error.empty()) << c.answer.body;
            EXPECT_EQ(r.status, c.status);
            // The lone byte E9 is not valid UTF-8 before a quote. It is replaced by U+FFFD, the
            // bytes EF BF BD, and the reply is still accepted.
            if (r.status == 200) {
                EXPECT_EQ(reply_text(r.reply, "name"), "Jos\xef\xbf\xbd");
            }
        } catch (const std::exception& e) {
            // Also reached when a case that should return throws: its expected text is empty, so
            // the comparison fails and prints the message.
            EXPECT_EQ(std::string(e.what()), c.error) << c.answer.body;
        }
        EXPECT_EQ(peer.requests().size(), 1u);  // no redirect followed
    }
}

TEST(CommunityReplies, HugeBodyRefusedWithBoundedMemory)
{
    // 1 << 20 is 1 MiB of blanks, with repeat set to 64. The refusal has to read as an unexpected
    // answer with its HTTP status, not as a network failure.
    PeerAnswer big = json(200, std::string(1 << 20, ' '));
    big.repeat = 64;
    HttpPeer peer([&](const PeerRequest&) { return big; });
    EXPECT_EQ(call_error(peer.base(), "status"),
              "El servidor ha respondido algo inesperado (HTTP 200). ¿Es correcta la dirección?");
}

TEST(CommunityReplies, SilentRefusedAndUntrustedPeers)
{
    PeerAnswer quiet;
    quiet.silent = true;
    {
        HttpPeer peer([&](const PeerRequest&) { return quiet; });
        const auto t0 = std::chrono::steady_clock::now();
        // One second of time-out against a limit of four below leaves room for a slow machine.
        // Just the start of the message is compared, since the library's own detail follows it.
        const std::string e = call_error(peer.base(), "status", 1);
        EXPECT_EQ(e.rfind("No se puede conectar con el servidor (el servidor no ha respondido a tiempo). Detalle: ", 0),
                  0u)
            << e;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    }
    int port;
    {
        // The peer lives just long enough to give a port number; it is gone before the call, which
        // then has to be refused.
        HttpPeer gone([](const PeerRequest&) { return json(200, "{}"); });
        port = gone.port();
    }
    const std::string refused = call_error("http://127.0.0.1:" + std::to_string(port), "status");
    EXPECT_EQ(refused.rfind("No se puede conectar con el servidor (el servidor no responde o rechaza la conexión). "
                            "Detalle: ",
                            0),
              0u)
        << refused;
}

TEST(CommunityFailures, LibraryCodes_SpanishCauseThenDetail)
{
    const std::string cannot = "No se puede conectar con el servidor (";
    // Codes for a failed or broken connection share the opening and add a cause in brackets, with
    // "error de red" as the general one. The last two rows get a sentence without a cause.
    const std::pair<CURLcode, std::string> cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, cannot + "no se encuentra el nombre del servidor; revisa la conexión a Internet)"},
        {CURLE_COULDNT_RESOLVE_PROXY, cannot + "no se encuentra el nombre del servidor; revisa la conexión a Internet)"},
        {CURLE_COULDNT_CONNECT, cannot + "el servidor no responde o rechaza la conexión)"},
        {CURLE_OPERATION_TIMEDOUT, cannot + "el servidor no ha respondido a tiempo)"},
        {CURLE_PEER_FAILED_VERIFICATION,
         cannot + "no se ha podido establecer una conexión segura: el certificado del servidor no es válido o no "
                  "se puede comprobar)"},
        {CURLE_SSL_CONNECT_ERROR,
         cannot + "no se ha podido establecer una conexión segura: el certificado del servidor no es válido o no "
                  "se puede comprobar)"},
        {CURLE_RECV_ERROR, cannot + "se ha cortado la conexión antes de recibir la respuesta)"},
        {CURLE_GOT_NOTHING, cannot + "se ha cortado la conexión antes de recibir la respuesta)"},
        {CURLE_SEND_ERROR, cannot + "se ha cortado la conexión antes de recibir la respuesta)"},
        {CURLE_FAILED_INIT, cannot + "error de red)"},
        {CURLE_WEIRD_SERVER_REPLY, "La comunicación con el servidor ha fallado"},
        {CURLE_TOO_MANY_REDIRECTS, "La comunicación con el servidor ha fallado"},
    };
    for (const auto& [code, sentence] : cases) {
        EXPECT_EQ(community_failure_text(code, "Some English text"), sentence + ". Detalle: Some English text")
            << code;
        // An empty detail leaves out the "Detalle" part altogether and just ends the sentence with
        // a full stop.
        EXPECT_EQ(community_failure_text(code, ""), sentence + ".") << code;
    }
}

// The time-out runs from the last byte: a server that sends its head and a
// few bytes and then goes silent is cut off once the time-out has passed
// since those bytes, not seconds later (a server that never answers:
// SilentRefusedAndUntrustedPeers).
TEST(CommunityReplies, StallAfterAFewBytes_FailsAtTheTimeOut)
{
    // The JSON is cut short, so the bytes that arrive can never pass for a complete reply.
    PeerAnswer stall = json(200, "{\"ok\"");
    stall.stall = true;
    HttpPeer peer([&](const PeerRequest&) { return stall; });
    const auto t0 = std::chrono::steady_clock::now();
    const std::string e = call_error(peer.base(), "status", 2);
    // Taken right after the call, so the checks add nothing to it. The lower bound, 100 ms under
    // the 2 s time-out, catches a client that gives up too early.
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(e.rfind("No se puede conectar con el servidor (", 0), 0u) << e;
    // The averaging rule gave up about six seconds late; progress reports
    // come about once a second while the line is idle.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
}

// A server that sends its head and then one byte now and then, never
// silent for a whole time-out, is cut off once the call has taken a few
// time-outs; it does not get to answer.
TEST(CommunityReplies, TricklingServer_FailsInsteadOfAnswering)
{
    // The object is complete after 12 bytes; the 40 blanks are valid padding that keeps the answer
    // going, 52 bytes at 300 ms each.
    PeerAnswer trickle = json(200, "{\"ok\": true}" + std::string(40, ' '));
    trickle.trickle_ms = 300;  // the whole body would take 15 s
    HttpPeer peer([&](const PeerRequest&) { return trickle; });
    // 0.6 s is twice the gap between bytes, so the silence limit is not what ends this call; the
    // limit on its whole length has to.
    const std::string e = call_error(peer.base(), "status", 0.6);
    EXPECT_EQ(e.rfind("No se puede conectar con el servidor (el servidor responde demasiado despacio", 0), 0u) << e;
}

TEST(CommunityReplies, SelfSignedHttpsRefused)
{
    QTemporaryDir dir;
    const std::string d = dir.path().toStdString();
    // The key is written without a passphrase (-nodes), so the server below can start without
    // asking for one.
    const std::string gen = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + d +
                            "/k.pem' -out '" + d + "/c.pem' >/dev/null 2>&1";
    ASSERT_EQ(std::system(gen.c_str()), 0);
    // A free port: bind, read it back, release it for the server.
    int port;
    {
        HttpPeer probe([](const PeerRequest&) { return json(200, "{}"); });
        port = probe.port();
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child must never return into the test runner: it either becomes openssl or leaves.
    if (pid == 0) {
        const std::string p = std::to_string(port);
        const std::string cert = d + "/c.pem", key = d + "/k.pem";
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", p.c_str(), "-cert", cert.c_str(),
               "-key", key.c_str(), static_cast<char*>(nullptr));
        // Reached when openssl could not be started. _exit skips the exit handlers and the
        // buffered output copied from the parent.
        _exit(127);
    }
    std::string e;
    // Up to 50 tries with 100 ms between them. Any other text ends the wait, "(no failure)"
    // included, which the checks below then reject.
    for (int i = 0; i < 50; ++i) {  // until the server listens
        e = call_error("https://127.0.0.1:" + std::to_string(port), "status", 3);
        if (e.find("Couldn't connect") == std::string::npos)
            break;
        usleep(100000);
    }
    kill(pid, SIGTERM);
    // Collects the ended child, so no zombie stays behind in the test process.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(e.rfind("No se puede conectar con el servidor (", 0), 0u) << e;
    // The opening is shared by all connection failures; this word from the detail shows that the
    // certificate was the reason.
    EXPECT_NE(e.find("certificate"), std::string::npos) << e;
}

TEST(CommunityJpeg, LongSideCappedProgressive)
{
    QTemporaryDir dir;
    struct Case {
        int w, h, ow, oh;
    };
    // 4800x2400 is halved, a long side of exactly 2400 stays as it is, and 1x10000 would scale to
    // a width of 0.24, which is held at 1 pixel.
    const Case cases[] = {{4800, 2400, 2400, 1200}, {2400, 1000, 2400, 1000}, {1, 10000, 1, 2400}};
    for (const auto& c : cases) {
        const std::string p = dir.path().toStdString() + "/s.jpg";
        // cv::Mat takes rows before columns, so the height goes first; the returned pair and
        // cv::Size have the width first.
        cv::Mat img(c.h, c.w, CV_8UC3, cv::Scalar(30, 90, 200));
        EXPECT_EQ(community_prepare_jpeg(img, p), std::make_pair(c.ow, c.oh));
        const cv::Mat back = cv::imread(p);
        EXPECT_EQ(back.size(), cv::Size(c.ow, c.oh));
        std::ifstream in(p, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // Inside compressed data an FF byte is followed by 00 or a restart marker, so FF C2 does
        // not turn up there by chance.
        EXPECT_NE(bytes.find("\xff\xc2"), std::string::npos);  // progressive frame
    }
}

TEST(CommunityReply, LenientTruth)
{
    // One value of each JSON kind, empty and filled. A server that writes 1 or a text for true is
    // accepted, while zero, empty values, null and a missing key all count as false.
    const Json r = parse_json(R"({"a": true, "b": false, "c": null, "d": 0, "e": "", "f": [], "g": {}, "h": "x", "i": 2})");
    for (const char* k : {"a", "h", "i"})
        EXPECT_TRUE(reply_true(r, k)) << k;
    for (const char* k : {"b", "c", "d", "e", "f", "g", "missing"})
        EXPECT_FALSE(reply_true(r, k)) << k;
}
