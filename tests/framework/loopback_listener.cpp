/*
 * Serves one fixed HTTP response from a loopback TCP port that the kernel picks, and records the
 * first line of every request it gets. The constructor builds the response and the listening
 * socket before it starts serve() on a background thread. That thread accepts one connection at a
 * time, reads its request head, appends the first line to seen_ under the mutex, replies and
 * closes. The destructor sets stopping_, joins the thread and only then closes the listening
 * socket, so serve() never polls a closed descriptor.
 */
#include "tests/framework/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace framework_test {

LoopbackListener::LoopbackListener(std::string html) {
    // Content-Length is html.size(), a count of bytes, so UTF-8 text stays correct; Connection:
    // close tells the client that the reply ends when the socket closes.
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(html.size()) + "\r\nConnection: close\r\n\r\n" + html;
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address leaves the port at 0, so bind picks a free one; getsockname then reads
    // back which port it was.
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

LoopbackListener::~LoopbackListener() {
    // serve() polls with a 100 ms timeout, so it sees the flag after at most that long plus any
    // request it is still reading, which takes up to one second.
    stopping_ = true;
    thread_.join();
    close(listen_fd_);
}

std::string LoopbackListener::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> LoopbackListener::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void LoopbackListener::serve() {
    while (!stopping_) {
        pollfd waiting{listen_fd_, POLLIN, 0};
        // A timeout or a poll error both go back to the loop test, so stopping_ is checked again
        // at least every 100 ms.
        if (poll(&waiting, 1, 100) <= 0) continue;
        int connection = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // The head of one request, read for at most a second.
        std::string head;
        char buffer[4096];
        pollfd readable{connection, POLLIN, 0};
        // Stops at the blank line that ends an HTTP head, at 64 KiB, or after a second with
        // nothing new to read, whichever comes first.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && poll(&readable, 1, 1000) > 0) {
            ssize_t got = read(connection, buffer, sizeof buffer);
            if (got <= 0) break;
            head.append(buffer, static_cast<std::size_t>(got));
        }
        {
            std::lock_guard lock(mutex_);
            // When no CRLF arrived, find gives npos and substr keeps the whole head; a client that
            // sent nothing is recorded as "".
            seen_.push_back(head.substr(0, head.find("\r\n")));
        }
        (void)!write(connection, response_.data(), response_.size());
        close(connection);
    }
}

}  // namespace framework_test
