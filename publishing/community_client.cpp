/*
 * Sends one HTTP request to the community service and returns the status with the reply as a JSON
 * object, or throws a UserError with a text for the user. community_call builds the request and
 * lends libcurl two local records, a Sink for the reply and a Stall for the timing; their
 * callbacks can abort the transfer and leave a flag saying why. Those flags are read before
 * libcurl's own result code. community_call_reported wraps the call for code that wants a message
 * and not an exception. The remaining functions normalise the server address, shrink and write the
 * image to upload, and read reply fields leniently.
 */
#include "publishing/community_client.h"

#include "core/errors.h"
#include "core/identity.h"
#include "core/numeric.h"
#include "sources/image_io.h"

#include <QString>
#include <QUrl>
#include <QUuid>

#include <curl/curl.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace brennic::publishing {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Filled by on_data during the transfer and read by community_call afterwards. The flag tells an
// oversized reply from other write failures, as libcurl reports both with the same code.
struct Sink {
    std::string body;
    bool overflow = false;
};

size_t on_data(char* ptr, size_t size, size_t nmemb, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * nmemb;
    // Tested before appending, so the body never grows past the limit; a chunk that fills it
    // exactly is accepted.
    if (sink->body.size() + n > COMMUNITY_MAX_REPLY) {
        sink->overflow = true;
        return 0;  // aborts the transfer: a reply this large is no answer of the service
    }
    sink->body.append(ptr, n);
    return n;
}

// The call's time-out runs from the last byte moved either way: libcurl's
// low-speed rule averages over its window, so an early burst followed by
// silence would hold the call seconds beyond the time-out. A server that
// trickles a byte now and then never lets that rule end the call, so the
// whole call is bounded too: a few time-outs, plus what the body takes at
// the slowest rate an upload may have (`SLOWEST_SEND`).
constexpr double WHOLE_CALL_TIMEOUTS = 3;
constexpr double SLOWEST_SEND = 8 * 1024;  // bytes per second

// limit is the longest silence allowed, deadline the end of the whole call. The deadline starts
// out unreachable and is set just before the transfer, when the body size is known. moved starts
// at -1 so that the first callback, even with 0 bytes moved, counts as progress and restarts the
// silence clock.
struct Stall {
    using Clock = std::chrono::steady_clock;
    Clock::duration limit;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point last = Clock::now();
    curl_off_t moved = -1;
    bool hit = false;
    bool too_slow = false;
};

// libcurl calls this about once a second even when nothing moves, which is what lets a silent
// connection be noticed; an abort can therefore come slightly after the limit. The deadline is
// tested first, since steady small progress would otherwise return early each time.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    (void)dltotal;
    (void)ultotal;
    auto* st = static_cast<Stall*>(user);
    const auto now = Stall::Clock::now();
    if (now >= st->deadline) {
        st->too_slow = true;
        return 1;  // aborts the transfer
    }
    // Both directions are added up, so an upload in progress counts as life although no reply byte
    // has arrived.
    if (dlnow + ulnow != st->moved) {
        st->moved = dlnow + ulnow;
        st->last = now;
        return 0;
    }
    if (now - st->last >= st->limit) {
        st->hit = true;
        return 1;
    }
    return 0;
}

std::string unexpected(long code)
{
    return "El servidor ha respondido algo inesperado (HTTP " + std::to_string(code) +
           "). ¿Es correcta la dirección?";
}

// Codes not listed count as connection failures, and connection_cause gives those it does not know
// a general network text.
bool is_connection_failure(CURLcode rc)
{
    switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
        return false;  // the exchange itself went wrong, not the connection
    default:
        return true;
    }
}

// The cause of a connection failure in the user's words.
const char* connection_cause(CURLcode rc)
{
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "no se encuentra el nombre del servidor; revisa la conexión a Internet";
    case CURLE_COULDNT_CONNECT:
        return "el servidor no responde o rechaza la conexión";
    case CURLE_OPERATION_TIMEDOUT:
        return "el servidor no ha respondido a tiempo";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
        return "no se ha podido establecer una conexión segura: el certificado del servidor no es válido o no se "
               "puede comprobar";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return "se ha cortado la conexión antes de recibir la respuesta";
    default:
        return "error de red";
    }
}

}  // namespace

// An empty detail just closes the sentence with a full stop. A refused connection with detail "x"
// reads "No se puede conectar con el servidor (el servidor no responde o rechaza la conexión).
// Detalle: x".
std::string community_failure_text(int curl_code, const std::string& detail)
{
    const auto rc = static_cast<CURLcode>(curl_code);
    const std::string tail = detail.empty() ? std::string(".") : ". Detalle: " + detail;
    if (!is_connection_failure(rc))
        return "La comunicación con el servidor ha fallado" + tail;
    return std::string("No se puede conectar con el servidor (") + connection_cause(rc) + ")" + tail;
}

namespace {

std::string trimmed(const std::string& s)
{
    const auto a = s.find_first_not_of(" \t\r\n\f\v");
    // A blank string has no first character to keep and must leave here, before the positions are
    // used in arithmetic.
    if (a == std::string::npos)
        return {};
    const auto b = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(a, b - a + 1);
}

}  // namespace

void community_global_init()
{
    // community_call comes through here every time, perhaps from several threads at once;
    // call_once runs the initialisation a single time and makes the others wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string community_base(const std::string& address)
{
    std::string s = trimmed(address);
    // community_call appends a path that begins with a slash, so trailing ones are dropped. An
    // address made of slashes alone ends up empty and is refused below.
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    if (s.empty())
        throw std::invalid_argument("Indica la dirección del servidor de la comunidad.");
    // Has to come before parsing: without a scheme, QUrl would not recognise the host.
    if (s.find("://") == std::string::npos)
        s = "https://" + s;
    // The parsed form serves the checks alone; the string s is what gets returned.
    const QUrl url(QString::fromStdString(s), QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    // Unencrypted http is accepted for the local machine only. This test precedes the general one
    // so that the user reads the specific reason.
    if (scheme == "http" && host != "localhost" && host != "127.0.0.1")
        throw std::invalid_argument("La dirección debe empezar por https:// para que tu contraseña viaje cifrada.");
    if ((scheme != "http" && scheme != "https") || host.isEmpty())
        throw std::invalid_argument("La dirección del servidor no es válida.");
    return s;
}

MultipartBody _multipart(const CommunityFields& fields, const std::vector<CommunityFile>& files)
{
    // Random for each body, so that it will not in practice occur inside a field or a file.
    const std::string boundary =
        "----Tarvoline" + QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
    std::string b;
    for (const auto& [name, value] : fields) {
        b += "--" + boundary + "\r\n";
        b += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        b += value + "\r\n";
    }
    for (const auto& f : files) {
        b += "--" + boundary + "\r\n";
        b += "Content-Disposition: form-data; name=\"" + f.part + "\"; filename=\"" + f.filename + "\"\r\n";
        b += "Content-Type: " + f.content_type + "\r\n\r\n";
        b += f.content + "\r\n";
    }
    // The two extra dashes mark the end of the body. With no fields and no files, this line is the
    // whole body.
    b += "--" + boundary + "--\r\n";
    return {std::move(b), "multipart/form-data; boundary=" + boundary};
}

// Action "status" is sent as a GET and its fields and files are not used; any other action is a
// multipart POST. The HTTP code is returned without being judged: a 403 whose body is a JSON
// object comes back as a normal reply, and the caller must look at the status.
CommunityReply community_call(const std::string& base, const std::string& action, const CommunityFields& fields,
                              const std::vector<CommunityFile>& files, double timeout_s)
{
    community_global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        throw UserError("No se ha podido preparar la conexión con el servidor.");
    CURL* c = curl.get();
    const std::string url = base + "/api.php?action=" + action;
    const std::string agent = "SERTarvoline/" + APP_VERSION;
    // At least 1 ms, because libcurl takes a connect time-out of 0 as its long default. A
    // timeout_s of 0.0004 would round to 0.
    const long timeout_ms = std::max(1L, static_cast<long>(std::lround(timeout_s * 1000)));
    char errbuf[CURL_ERROR_SIZE] = {0};
    Sink sink;

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    // Keeps libcurl from using signals for its time-outs, which is needed when calls run in
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect is not followed, so the fields are not sent on to another address. Its answer
    // goes through the JSON checks below like any other.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The time-out covers connecting and every wait for the server.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    Stall stall{std::chrono::milliseconds(timeout_ms)};
    // Without this, libcurl would not call on_progress and neither time limit would work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stall);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    MultipartBody body;
    if (action == "status") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        body = _multipart(fields, files);
        curl_slist* h = curl_slist_append(nullptr, ("Content-Type: " + body.content_type).c_str());
        // Removes the Expect header libcurl may add to a large POST, and with it the wait for the
        // server's go-ahead before the body is sent.
        h = curl_slist_append(h, "Expect:");
        headers.reset(h);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps this pointer and makes no copy, so body is declared outside the branch to
        // last through curl_easy_perform. The size is given separately because file contents may
        // include zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.body.size()));
    }

    // With a time-out of 20 s and a body of 1 MiB this is 60 + 128 = 188 s. For a GET the body is
    // empty and the limit is three time-outs.
    const double whole_s = WHOLE_CALL_TIMEOUTS * static_cast<double>(timeout_ms) / 1000.0 +
                           static_cast<double>(body.body.size()) / SLOWEST_SEND;
    stall.deadline = Stall::Clock::now() + std::chrono::milliseconds(std::llround(whole_s * 1000));
    const CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // The flags come before rc because an abort from a callback reaches rc as a generic code,
    // which would show the user a plain network error in place of the real cause.
    if (sink.overflow)
        throw UserError(unexpected(code));
    if (stall.too_slow)
        throw UserError("No se puede conectar con el servidor (el servidor responde demasiado despacio: la petición "
                        "no ha terminado en " +
                        std::to_string(std::llround(whole_s)) + " s).");
    if (stall.hit)
        throw UserError(community_failure_text(CURLE_OPERATION_TIMEDOUT, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)));
    if (rc != CURLE_OK) {
        // libcurl does not fill the buffer for every failure; the general text for the code then
        // stands in.
        const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        throw UserError(community_failure_text(rc, detail));
    }

    // Invalid UTF-8 is replaced rather than refused.
    const std::string text = QString::fromUtf8(sink.body.data(), static_cast<qsizetype>(sink.body.size()))
                                 .toUtf8()
                                 .toStdString();
    Json reply;
    try {
        reply = parse_json(text);
    } catch (const std::exception&) {
        throw UserError(unexpected(code));
    }
    // A bare list or number is valid JSON but holds no named fields, so it is treated like a page
    // that is not JSON.
    if (!reply.is_object())
        throw UserError(unexpected(code));
    return {code, std::move(reply)};
}

CommunityReply community_call_reported(const std::string& base, const std::string& action,
                                       const CommunityFields& fields, const std::vector<CommunityFile>& files,
                                       double timeout_s, const std::string& fallback)
{
    try {
        return community_call(base, action, fields, files, timeout_s);
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // Status 0 is no HTTP status, so a caller that tests for 200 falls into its error branch
        // and finds the text under "message", where the service puts its own. The fallback serves
        // exceptions with an empty text and those not derived from std::exception.
        return {0, Json::object({{"message", text.empty() ? fallback : text}})};
    } catch (...) {
        return {0, Json::object({{"message", fallback}})};
    }
}

std::pair<int, int> community_prepare_jpeg(const cv::Mat& img, const std::string& path, int quality)
{
    const int h = img.rows, w = img.cols;
    // The image is only ever shrunk: a longer side of twice the limit gives k 0.5, while k of 1 or
    // more keeps the size.
    const double k = COMMUNITY_MAX_SIDE / static_cast<double>(std::max(h, w));
    cv::Mat out = img;
    if (k < 1.0) {
        // The floor of 1 keeps the short side of a very long, thin image from rounding to 0, which
        // resize would reject.
        const int nw = std::max(1, static_cast<int>(num::round_half_even(w * k)));
        const int nh = std::max(1, static_cast<int>(num::round_half_even(h * k)));
        // out shares img's pixels until here. The new size differs from the old, so resize
        // allocates a new array and the caller's image stays as it was.
        cv::resize(img, out, cv::Size(nw, nh), 0, 0, cv::INTER_AREA);
    }
    sources::imwrite_unicode(path, out, quality, true);
    return {out.cols, out.rows};
}

// Exceptions not derived from std::exception pass through, so a caller that must not throw needs
// its own catch-all, as _logout has.
void _quiet(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception&) {
    }
}

// Accepts the loose forms of true a service may send. A missing key, null, false, 0, an empty
// text, an empty list and an empty object count as false. Any text with characters counts as true,
// "0" and "false" included.
bool reply_true(const Json& reply, const std::string& key)
{
    if (!reply.is_object() || !reply.contains(key))
        return false;
    const Json& v = reply.at(key);
    if (v.is_null())
        return false;
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0.0;
    // Strings get a second test on their own text, so that an empty one counts as false.
    if (v.is_string() || v.is_array() || v.is_object())
        return !v.empty() && !(v.is_string() && v.get_ref<const std::string&>().empty());
    return true;
}

// Nothing is converted: a number or null under the key gives the fallback, whereas an empty string
// is returned as it is.
std::string reply_text(const Json& reply, const std::string& key, const std::string& fallback)
{
    if (!reply.is_object() || !reply.contains(key) || !reply.at(key).is_string())
        return fallback;
    return reply.at(key).get<std::string>();
}

}  // namespace brennic::publishing
