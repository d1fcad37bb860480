#pragma once
// Client of the community gallery's JSON interface: the base URL rule, one
// request per call (GET for "status", a multipart POST otherwise), the
// reply as (HTTP status, JSON object) and the JPEG that is uploaded. No
// state: each call opens its own connection, keeps no cookies and follows
// no redirect; several calls may run at once on different threads.
#include "core/json.h"

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brennic::publishing {

inline const std::string COMMUNITY_URL = "https://comunidad.observatori-morvane.org";
inline constexpr int COMMUNITY_MAX_SIDE = 2400;

struct CommunityWave {
    const char* label;
    const char* value;
};
inline constexpr std::array<CommunityWave, 4> COMMUNITY_WAVES = {{
    {"Hα", "ha"},
    {"Luz blanca", "white"},
    {"Ca-K", "cak"},
    {"Otro", "other"},
}};

// Request fields in body order; values already in their text form.
using CommunityFields = std::vector<std::pair<std::string, std::string>>;

struct CommunityFile {
    std::string part;      // form part name
    std::string filename;
    std::string content;   // bytes
    std::string content_type;
};

struct CommunityReply {
    long status = 0;
    Json reply;  // always a JSON object
};

// Largest reply body read; a longer one counts as an unexpected answer.
inline constexpr std::size_t COMMUNITY_MAX_REPLY = 4u << 20;

// Trimmed address without trailing "/", "https://" added when it has no
// scheme. std::invalid_argument with the user's sentence when it is empty,
// plain http to a host other than this machine, another scheme or no host.
std::string community_base(const std::string& address);

struct MultipartBody {
    std::string body;
    std::string content_type;  // "multipart/form-data; boundary=..."
};
// Fields, then files, then the closing line; a fresh boundary every time.
MultipartBody _multipart(const CommunityFields& fields, const std::vector<CommunityFile>& files);

// One API call to base + "/api.php?action=" + action. An error status with a
// JSON object body is returned, not thrown. UserError "No se puede conectar
// con el servidor (…)." when the server cannot be reached, stops answering
// for `timeout_s`, or has not finished the call within three times
// `timeout_s` plus the body's time at 8 KiB/s (a trickling server);
// UserError with the unexpected-answer text when the body is not a JSON
// object (or exceeds COMMUNITY_MAX_REPLY).
CommunityReply community_call(const std::string& base, const std::string& action,
                              const CommunityFields& fields = {}, const std::vector<CommunityFile>& files = {},
                              double timeout_s = 60);

// The text of a failed exchange: for a failure to reach the server (or to
// keep talking to it) "No se puede conectar con el servidor (" and the cause
// in Spanish, "). Detalle: " and the HTTP library's own `detail`; for any
// other failure of the exchange a Spanish sentence and the same detail.
// `curl_code` is the library's result code.
std::string community_failure_text(int curl_code, const std::string& detail);

// The same call for a request thread: never throws; a failure gives status 0
// and its text (or `fallback` when it has none) under "message".
CommunityReply community_call_reported(const std::string& base, const std::string& action,
                                       const CommunityFields& fields, const std::vector<CommunityFile>& files,
                                       double timeout_s, const std::string& fallback);

// Writes the 8-bit image, shrunk to COMMUNITY_MAX_SIDE on its long side
// (never enlarged), as a progressive optimised JPEG; returns its (w, h).
std::pair<int, int> community_prepare_jpeg(const cv::Mat& img, const std::string& path, int quality = 90);

// Calls fn and swallows every ordinary failure (the sign-out request).
void _quiet(const std::function<void()>& fn);

// A field of a reply counts as true when present and not false, null, 0, or
// an empty text, array or object.
bool reply_true(const Json& reply, const std::string& key);
// A text field, or `fallback` when absent or not a text.
std::string reply_text(const Json& reply, const std::string& key, const std::string& fallback = {});

// Once per process, before any thread makes a call.
void community_global_init();

}  // namespace brennic::publishing
