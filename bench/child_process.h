/*
 * Starts a program with fork and exec, exchanges text lines with it over two pipes, and turns its
 * key=value replies into numbers. A caller alternates Send and ReadLine, then calls Finish, whose
 * closing of the pipe gives the program end of input, and Wait collects the exit status. The
 * descriptors and the reaped flag record what is still held, and the destructor releases just
 * that, killing a process nobody waited for.
 */
#pragma once

// Child processes and their key=value report lines, for the benchmark suite.
#include "bench_common.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

// The key=value words of a report line.
inline Fields Parse(const std::string& line)
{
    // Words without '=' are skipped, so "port 4711" gives an empty map. The split is at the first
    // '=', and a repeated key keeps its last value.
    Fields f;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        auto eq = word.find('=');
        if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return f;
}

// A missing key gives NAN, which keeps it apart from a reported 0.
inline double Num(const Fields& f, const std::string& key)
{
    auto it = f.find(key);
    return it == f.end() ? NAN : std::atof(it->second.c_str());
}

// A child process with pipes to its standard input and output.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, bool pipes = true)
    {
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        // Close-on-exec keeps these ends out of other programs started later; a stray copy of the
        // write end would hold back end of input after Finish. The dup2 copies below don't inherit
        // the flag.
        if (pipes && (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            if (pipes) {
                dup2(in[0], STDIN_FILENO);
                dup2(out[1], STDOUT_FILENO);
            } else {
                int null = open("/dev/null", O_RDWR);
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
            }
            for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            std::perror(args[0]);
            // _exit rather than exit, so stdio buffers copied from the parent aren't flushed a
            // second time.
            _exit(127);
        }
        if (pipes) {
            close(in[0]);
            // While the parent held this write end, ReadLine could never see the child's end of
            // output.
            close(out[1]);
            toChild_ = in[1];
            fromChild_ = out[0];
        }
    }
    ~Child()
    {
        if (toChild_ >= 0) close(toChild_);
        if (fromChild_ >= 0) close(fromChild_);
        // Once reaped, the pid may belong to another process, so it must not be signalled.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return pid_; }

    void Send(const std::string& line)
    {
        std::string l = line + "\n";
        if (write(toChild_, l.data(), l.size()) < 0) throw std::runtime_error("write to child");
    }

    // The next line of output, or throws after timeout.
    std::string ReadLine(std::chrono::milliseconds timeout = 30s)
    {
        // One deadline covers the whole line, however many pieces it arrives in.
        std::int64_t deadline = bench::NowNs() + std::chrono::nanoseconds(timeout).count();
        for (;;) {
            auto eol = buffered_.find('\n');
            if (eol != std::string::npos) {
                std::string line = buffered_.substr(0, eol);
                buffered_.erase(0, eol + 1);
                return line;
            }
            std::int64_t left = deadline - bench::NowNs();
            if (left <= 0) throw std::runtime_error("child said nothing in time");
            pollfd p{fromChild_, POLLIN, 0};
            // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning at 0.
            if (poll(&p, 1, static_cast<int>(left / 1'000'000) + 1) <= 0) continue;
            char c[4096];
            ssize_t n = read(fromChild_, c, sizeof c);
            if (n <= 0) throw std::runtime_error("child ended early");
            // A read may bring half a line or several; the surplus stays for the next call.
            buffered_.append(c, static_cast<std::size_t>(n));
        }
    }

    // Closes its input and waits for it to end (killed after timeout).
    int Finish(std::chrono::milliseconds timeout = 10s)
    {
        if (toChild_ >= 0) {
            close(toChild_);
            toChild_ = -1;
        }
        return Wait(timeout);
    }

    // Returns the raw waitpid status, not the exit code: exit(3) arrives as 768.
    int Wait(std::chrono::milliseconds timeout = 60s)
    {
        std::int64_t deadline = bench::NowNs() + std::chrono::nanoseconds(timeout).count();
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (bench::NowNs() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        reaped_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    bool reaped_ = false;
    std::string buffered_;
};

}  // namespace bench
