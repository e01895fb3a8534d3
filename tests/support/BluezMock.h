#pragma once
// A private system bus with the BlueZ mock on it, for the tests of the BlueZ backend: starts
// tests/support/bluez_mock_driver.py (which runs its own dbus-daemon and python3-dbusmock's
// bluez5 template) and talks to it one command per line. Everything it started ends with the
// object, and with the test process if that dies first.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace zq::test {

class BluezMockBus {
public:
    // Starts the driver; skipReason() tells why it could not (dbus-daemon, dbusmock or the
    // Debian interpreter missing), otherwise address() is the bus.
    explicit BluezMockBus(const std::filesystem::path& scratch) {
        const char* python = "/usr/bin/python3";
        if (::access(python, X_OK) != 0) {
            skip_ = "/usr/bin/python3 is not installed";
            return;
        }
        const std::string script = std::string(ZQ_SOURCE_DIR) + "/tests/support/bluez_mock_driver.py";
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string dir = scratch.string();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(python, python, script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toDriver_ = ::fdopen(in[1], "w");
        fromDriver_ = ::fdopen(out[0], "r");
        const std::string first = readLine();
        if (first.rfind("ready ", 0) == 0) {
            address_ = first.substr(6);
        } else if (first.rfind("skip ", 0) == 0) {
            skip_ = first.substr(5);
        } else {
            throw std::runtime_error("the BlueZ mock did not start: " + first);
        }
    }

    ~BluezMockBus() {
        if (toDriver_) {
            std::fputs("quit\n", toDriver_);
            std::fflush(toDriver_);
            std::fclose(toDriver_);
        }
        if (fromDriver_) std::fclose(fromDriver_);
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    BluezMockBus(const BluezMockBus&) = delete;
    BluezMockBus& operator=(const BluezMockBus&) = delete;

    const std::string& skipReason() const { return skip_; }
    const std::string& address() const { return address_; }

    // Sends one command; returns what follows "ok" (throws on "err").
    std::string command(const std::string& line) {
        std::fputs((line + "\n").c_str(), toDriver_);
        std::fflush(toDriver_);
        const std::string answer = readLine();
        if (answer == "ok") return {};
        if (answer.rfind("ok ", 0) == 0) return answer.substr(3);
        throw std::runtime_error("mock: " + line.substr(0, 60) + ": " + answer);
    }

    // Hex text of bytes, for "stream".
    static std::string hex(const std::vector<std::uint8_t>& bytes) {
        static const char* digits = "0123456789abcdef";
        std::string s;
        for (std::uint8_t b : bytes) {
            s += digits[b >> 4];
            s += digits[b & 15];
        }
        return s;
    }

private:
    std::string readLine() {
        std::string s;
        int c;
        while ((c = std::fgetc(fromDriver_)) != EOF && c != '\n') s += static_cast<char>(c);
        if (c == EOF && s.empty()) return "err the driver ended";
        return s;
    }

    pid_t pid_ = -1;
    std::FILE* toDriver_ = nullptr;
    std::FILE* fromDriver_ = nullptr;
    std::string address_, skip_;
};

}  // namespace zq::test
