#pragma once
// A stand-in for the desktop's opener: a script named xdg-open, put first in
// PATH while the object lives, that records each request it gets.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

class StubOpener {
public:
    // `tail` runs after the request is recorded (e.g. "exit 3").
    explicit StubOpener(const std::string& tail = "exit 0")
    {
        log_ = dir_.filePath(QStringLiteral("requests")).toStdString();
        const QString script = dir_.filePath(QStringLiteral("xdg-open"));
        QFile file(script);
        file.open(QIODevice::WriteOnly);
        // One append per request, so requests never interleave.
        const std::string body =
            "#!/bin/sh\n"
            "rec=\"request $$ $PPID $#\"\n"
            "for a in \"$@\"; do rec=\"$rec\narg[$a]\"; done\n"
            "printf '%s\\nend\\n' \"$rec\" >> '" +
            log_ + "'\n" + tail + "\n";
        file.write(body.c_str());
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const char* path = std::getenv("PATH");
        oldPath_ = path != nullptr ? path : "";
        ::setenv("PATH", (dir_.path().toStdString() + ":" + oldPath_).c_str(), 1);
    }
    ~StubOpener() { ::setenv("PATH", oldPath_.c_str(), 1); }
    StubOpener(const StubOpener&) = delete;
    StubOpener& operator=(const StubOpener&) = delete;

    struct Request {
        long pid = 0, ppid = 0;
        std::vector<std::string> arguments;
    };

    std::vector<Request> Requests() const
    {
        std::vector<Request> result;
        QFile file(QString::fromStdString(log_));
        if (!file.open(QIODevice::ReadOnly))
            return result;
        Request current;
        for (const QByteArray& raw : file.readAll().split('\n')) {
            const std::string line = raw.toStdString();
            if (line.rfind("request ", 0) == 0) {
                current = Request{};
                std::sscanf(line.c_str(), "request %ld %ld", &current.pid, &current.ppid);
            } else if (line.rfind("arg[", 0) == 0 && line.back() == ']') {
                current.arguments.push_back(line.substr(4, line.size() - 5));
            } else if (line == "end") {
                result.push_back(current);
            }
        }
        return result;
    }

    // Waits (for the helper runs on its own) until `count` requests are in.
    std::vector<Request> WaitForRequests(std::size_t count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<Request> now = Requests();
        while (now.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = Requests();
        }
        return now;
    }

    QString Dir() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    std::string log_;
    std::string oldPath_;
};
