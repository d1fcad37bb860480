#pragma once
// A scripted HTTP/1.1 peer on 127.0.0.1 for the community client's tests:
// it records every request's bytes and answers each from a script (status,
// extra headers, body), or stays silent.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brennic::testing {

struct PeerAnswer {
    int status = 200;
    std::string reason = "OK";
    std::string headers;       // extra header lines, each ending in "\r\n"
    std::string body;
    std::size_t repeat = 1;    // the body sent this many times (a huge reply)
    bool silent = false;       // read the request, answer nothing
    bool stall = false;        // send the head and body, then hold the connection silent
                               // with one promised byte never sent
    int trickle_ms = 0;        // send the body one byte at a time, this long apart
};

struct PeerRequest {
    std::string head;  // request line and headers
    std::string body;
};

class HttpPeer {
public:
    explicit HttpPeer(std::function<PeerAnswer(const PeerRequest&)> script);
    ~HttpPeer();
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<PeerRequest> requests() const;

private:
    void serve();
    void handle(int fd);

    std::function<PeerAnswer(const PeerRequest&)> script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<PeerRequest> requests_;
    std::thread thread_;
};

// The value of a header (case-insensitive name) in a request head.
std::string header_value(const std::string& head, const std::string& name);

}  // namespace brennic::testing
