#pragma once
// Starts fake_dns.py (a fake DNS responder on 127.0.0.1) for one test and stops it by its PID.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace fake_dns {

class Responder {
public:
    // `script`: the path of fake_dns.py; `records`: records of the test's own, as the script
    // reads its arguments. port() is 0 when it did not start.
    explicit Responder(const std::string& script, const std::vector<std::string>& records = {}) {
        std::vector<char*> argv{const_cast<char*>("python3"), const_cast<char*>(script.c_str())};
        for (const auto& r : records) argv.push_back(const_cast<char*>(r.c_str()));
        argv.push_back(nullptr);
        int in[2], out[2];
        if (::pipe(in) != 0) return;
        if (::pipe(out) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execv("/usr/bin/python3", argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        std::string line;
        pollfd entry{out[0], POLLIN, 0};
        char c = 0;
        while (::poll(&entry, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        stdout_ = out[0];
        port_ = line.empty() ? 0 : std::stoi(line);
    }
    ~Responder() {
        if (stdin_ >= 0) ::close(stdin_);  // its end of input ends it
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ <= 0) return;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // How many questions for `name` (any type) reached the responder so far; -1 when it
    // did not say within 5 s.
    int asked(const std::string& name) const {
        const std::string line = "COUNT " + name + "\n";
        if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
        std::string reply;
        pollfd entry{stdout_, POLLIN, 0};
        char c = 0;
        while (::poll(&entry, 1, 5000) > 0 && ::read(stdout_, &c, 1) == 1 && c != '\n') reply += c;
        return reply.empty() ? -1 : std::stoi(reply);
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int port_ = 0;
};

}  // namespace fake_dns
