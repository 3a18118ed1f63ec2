#include "launch.h"

#include <QProcess>
#include <QString>
#include <QStringList>

bool LaunchDetached(const char* program, const char* argument)
{
    // QProcess looks the program up in PATH and, detached, starts it from a
    // short-lived intermediate process in a session of its own; it returns
    // once the helper's exec has succeeded or failed, never after it ends.
    // The targets are ASCII, so the round trip through QString keeps every
    // byte.
    QProcess process;
    process.setProgram(QString::fromLocal8Bit(program));
    process.setArguments({QString::fromLocal8Bit(argument)});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached();
}
