#pragma once
// A plain TCP listener on 127.0.0.1 that notes every connection made to it
// and the first line of what each one sent, and answers every request with
// one fixed HTTP response. It shows whether a page reached the outside at
// all, whatever the kind of request (image, fetch, beacon, WebSocket).
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace framework_test {

class LoopbackListener {
public:
    // `html` is served, as text/html, to whoever asks for anything.
    explicit LoopbackListener(std::string html = "<!doctype html><p>outside</p>");
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    std::string origin() const;
    // The first line of every connection so far, in arrival order ("" when
    // a connection sent nothing).
    std::vector<std::string> seen() const;

private:
    void serve();

    std::string response_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
    std::thread thread_;
};

}  // namespace framework_test
