/*
 * Plays an HTTP server on loopback whose answers come from a script function. The constructor
 * binds and listens before it starts the thread, so the port is known and clients can connect as
 * soon as it returns. The thread takes one connection at a time: it reads the request, asks the
 * script, records the request and then answers as told. The recorded requests are shared with the
 * test's thread under a mutex, and an atomic flag ends the thread.
 */
#include "http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace brennic::testing {

HttpPeer::HttpPeer(std::function<PeerAnswer(const PeerRequest&)> script) : script_(std::move(script))
{
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error("socket");
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname below reads back which.
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpPeer::~HttpPeer()
{
    // The flag must be set before the join, or the thread would never end. The socket is closed
    // last because the thread polls it until then.
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

std::vector<PeerRequest> HttpPeer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpPeer::serve()
{
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit bounds how long an idle peer takes to notice stop_.
        if (poll(&p, 1, 50) <= 0)
            continue;
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        handle(fd);
        close(fd);
    }
}

std::string header_value(const std::string& head, const std::string& name)
{
    std::string lower_head = head, lower_name = name;
    std::transform(lower_head.begin(), lower_head.end(), lower_head.begin(), ::tolower);
    std::transform(lower_name.begin(), lower_name.end(), lower_name.begin(), ::tolower);
    // The leading line break ties the match to the start of a header line, so a name inside
    // another header's value or in the request line is not found.
    const auto at = lower_head.find("\r\n" + lower_name + ":");
    if (at == std::string::npos)
        return {};
    auto start = at + 2 + name.size() + 1;
    while (start < head.size() && head[start] == ' ')
        ++start;
    // The last header has no line break after it, since the head is cut before the blank line. end
    // is then npos, and substr runs to the end of the text.
    const auto end = head.find("\r\n", start);
    return head.substr(start, end - start);
}

void HttpPeer::handle(int fd)
{
    std::string data;
    char buf[65536];
    auto read_some = [&](int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        data.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    // A client that sends nothing for two seconds, or closes, before its head is complete gets no
    // answer and is not recorded.
    while (data.find("\r\n\r\n") == std::string::npos)
        if (!read_some(2000))
            return;
    PeerRequest req;
    const auto split = data.find("\r\n\r\n");
    req.head = data.substr(0, split);
    const std::string cl = header_value(req.head, "Content-Length");
    const std::size_t want = cl.empty() ? 0 : std::stoul(cl);
    // The 4 is the blank line's "\r\n\r\n". If the body stops short, what has arrived is still
    // passed on and recorded.
    while (data.size() - split - 4 < want)
        if (!read_some(2000))
            break;
    req.body = data.substr(split + 4);
    PeerAnswer ans = script_(req);
    {
        // Recorded before any byte of the answer is sent, so a client that has its reply finds the
        // request in requests(). The script has already run outside the lock.
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
    }
    if (ans.silent) {
        while (!stop_ && read_some(50)) {
        }
        // Stays quiet for up to 100 * 20 ms = 2 s more, in short sleeps so that stop_ ends it
        // early.
        for (int i = 0; i < 100 && !stop_; ++i)
            usleep(20000);
        return;
    }
    // With stall one byte more is announced than sent: a body of 3 bytes repeated twice announces
    // 7 and sends 6, so the client keeps waiting.
    const std::size_t total = ans.body.size() * ans.repeat;
    std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " " + ans.reason + "\r\n" + ans.headers +
                      "Content-Length: " + std::to_string(total + (ans.stall ? 1 : 0)) +
                      "\r\nConnection: close\r\n\r\n";
    send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (ans.trickle_ms > 0) {
        // Until all is sent, the client hangs up or the peer stops.
        for (const char c : ans.body) {
            // The pause is taken in slices of 10 ms so that stop_ is noticed; 25 ms thus becomes
            // three slices.
            for (int waited = 0; waited < ans.trickle_ms && !stop_; waited += 10)
                usleep(10000);
            if (stop_ || send(fd, &c, 1, MSG_NOSIGNAL) != 1)
                return;
        }
        return;
    }
    for (std::size_t i = 0; i < ans.repeat; ++i)
        if (send(fd, ans.body.data(), ans.body.size(), MSG_NOSIGNAL) < 0)
            break;
    // Held until the client gives up (its side closes) or the peer stops.
    while (ans.stall && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && recv(fd, buf, sizeof buf, 0) <= 0)
            break;
    }
}

}  // namespace brennic::testing
