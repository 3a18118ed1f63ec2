// The contact links' requests: the real xdg-open launch against a
// recording stand-in, including what must not happen (a shell, a wait, a
// zombie, a message).

#include <csignal>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include "launch.h"
#include "links.h"
#include "qt_toolkit.h"
#include "stub_opener.h"

namespace {

// Children of this process, with their states ('Z' for a zombie).
std::vector<char> ChildStates()
{
    // Zombies keep their /proc entry until their parent reaps them, so a child nobody waited for
    // still shows up here. An empty result means no child is left, running or dead.
    std::vector<char> states;
    const long self = ::getpid();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        // A process can end between the listing and this open; it is then simply skipped.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const int close = text.lastIndexOf(')');  // the name may hold blanks
        // The listing also holds ".", and /proc/./stat is the system-wide file, which has no
        // process name in parentheses.
        if (close < 0)
            continue;
        char state = 0;
        long ppid = 0;
        // With "42 (a) b) Z 7", parsing starts after the last parenthesis and yields state Z and
        // parent 7.
        if (std::sscanf(text.constData() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self)
            states.push_back(state);
    }
    return states;
}

// A zombie counts as ended, so the answer does not depend on how soon the helper's parent reaps
// it.
bool Running(long pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    // The state letter stands two characters after the parenthesis: in "42 (sh) S 1" that is index
    // 6, and the S is at 8. The size test keeps at() within a truncated text.
    return close >= 0 && text.size() > close + 2 && text.at(close + 2) != 'Z';
}

}  // namespace

// ChildStates looks at the whole process, so a child left behind by one test also fails the later
// ones that expect none.
class LaunchTest : public QObject {
    Q_OBJECT

private slots:
    void eachRequestExactlyOnce()
    {
        StubOpener opener;
        QtToolkit toolkit;  // the request needs no window
        toolkit.OpenWithDesktop(DesktopVerb::Open, WebsiteTarget().c_str());
        toolkit.OpenWithDesktop(DesktopVerb::Default, MailTarget().c_str());
        toolkit.OpenWithDesktop(DesktopVerb::Open, WebsiteTarget().c_str());

        std::vector<StubOpener::Request> seen = opener.WaitForRequests(3);
        QCOMPARE(seen.size(), 3u);
        std::vector<std::vector<std::string>> arguments;
        for (const auto& r : seen)
            arguments.push_back(r.arguments);
        std::sort(arguments.begin(), arguments.end());  // the helpers race each other
        // Listed in sorted order to match the sort above; the website appears twice because a
        // repeated request must not be merged.
        const std::vector<std::vector<std::string>> expected = {
            {"http://www.example.com"},
            {"http://www.example.com"},
            {"mailto:info@example.com?Subject=Frage:%20"},  // the trailing blank as %20
        };
        QCOMPARE(arguments, expected);
    }

    void oneArgumentNoShell()
    {
        StubOpener opener;
        QTemporaryDir scratch;
        const std::string marker = scratch.filePath(QStringLiteral("ran")).toStdString();
        // A shell would run one of the touch commands and create the marker; splitting at blanks
        // would give more than one argument.
        const std::string target = "x y;touch " + marker + " $(touch " + marker + ") 'q' \"*\" `id` | &";
        QVERIFY(LaunchDetached("xdg-open", target.c_str()));
        const auto seen = opener.WaitForRequests(1);
        QCOMPARE(seen.size(), 1u);
        QCOMPARE(seen[0].arguments, std::vector<std::string>{target});
        QVERIFY(!QFile::exists(QString::fromStdString(marker)));
    }

    void doesNotWaitLeavesNoZombie()
    {
        // The stand-in stays until the test lets it go.
        QTemporaryDir scratch;
        const std::string fifo = scratch.filePath(QStringLiteral("release")).toStdString();
        QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
        // Opening a fifo for reading blocks until a writer opens it. The request is recorded
        // before this tail runs, so it can be read while the helper hangs.
        StubOpener opener("read line < '" + fifo + "'");

        // A launch that waited for the helper would never return, since the fifo's writer is
        // opened only further down.
        QVERIFY(LaunchDetached("xdg-open", "http://www.example.com"));
        // Back while the helper still runs, and it is not our child.
        QVERIFY(ChildStates().empty());
        const auto seen = opener.WaitForRequests(1);
        QCOMPARE(seen.size(), 1u);
        QVERIFY(Running(seen[0].pid));
        QVERIFY(seen[0].ppid != ::getpid());

        QFile release(QString::fromStdString(fifo));
        // This open in turn blocks until the helper has the fifo open for reading.
        QVERIFY(release.open(QIODevice::WriteOnly));
        release.write("go\n");
        // Closing flushes QFile's buffer; until then the line may not have reached the helper.
        release.close();
        QTRY_VERIFY(!Running(seen[0].pid));
        QVERIFY(ChildStates().empty());
    }

    void failuresShowNothingAndRunOn()
    {
        {
            StubOpener failing("exit 3");
            QtToolkit toolkit;
            toolkit.OpenWithDesktop(DesktopVerb::Default, MailTarget().c_str());
            QCOMPARE(failing.WaitForRequests(1).size(), 1u);
            QVERIFY(ChildStates().empty());
        }
        // No handler at all: PATH holds nothing to start.
        QTemporaryDir empty;
        const char* old = std::getenv("PATH");
        // Copied because the setenv below may invalidate the pointer from getenv.
        const std::string saved = old != nullptr ? old : "";
        ::setenv("PATH", empty.path().toLocal8Bit().constData(), 1);
        QVERIFY(!LaunchDetached("xdg-open", "http://www.example.com"));
        QtToolkit toolkit;
        toolkit.OpenWithDesktop(DesktopVerb::Open, WebsiteTarget().c_str());
        ::setenv("PATH", saved.c_str(), 1);
        QVERIFY(ChildStates().empty());
    }
};

QTEST_APPLESS_MAIN(LaunchTest)
#include "launch_test.moc"
