// The menu entry's icon as a desktop finds it: the installed entry's Icon=
// must name a theme icon that the installed tree itself provides, looked up
// by Qt's freedesktop icon-theme loader in hicolor (the theme every desktop
// falls back to), and at 32 x 32 that icon is the program's own. The
// validators accept any name there; a menu would then show no icon.
//
//   menu_icon_test <cmake> <build folder> <scratch folder> <application id>
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTextStream>

#include "icon_check.h"

namespace {

int Fail(const QString& what)
{
    std::fprintf(stderr, "FAIL: %s\n", qPrintable(what));
    return 1;
}

// The value of `key` in the [Desktop Entry] group; empty when absent.
QString DesktopEntryValue(const QString& path, const QString& key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    bool inEntry = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(u'['))
            inEntry = line == QStringLiteral("[Desktop Entry]");
        else if (inEntry && line.section(u'=', 0, 0).trimmed() == key)
            return line.section(u'=', 1).trimmed();
    }
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication application(argc, argv);
    if (argc != 5) {
        std::fputs("usage: menu_icon_test <cmake> <build folder> <scratch folder> <application id>\n",
                   stderr);
        return 2;
    }
    const QString cmake = QString::fromLocal8Bit(argv[1]);
    const QString build = QString::fromLocal8Bit(argv[2]);
    const QDir scratch(QString::fromLocal8Bit(argv[3]));
    const QString appId = QString::fromLocal8Bit(argv[4]);

    // The tree as the package installs it, into a root of its own.
    const QString root = scratch.filePath(QStringLiteral("root"));
    QDir(root).removeRecursively();
    QProcess install;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DESTDIR"), root);
    install.setProcessEnvironment(environment);
    install.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    install.start(cmake,
                  {QStringLiteral("--install"), build, QStringLiteral("--prefix"), QStringLiteral("/usr")});
    if (!install.waitForFinished(120000) || install.exitStatus() != QProcess::NormalExit ||
        install.exitCode() != 0)
        return Fail(QStringLiteral("cmake --install did not finish"));

    const QString entry =
        root + QStringLiteral("/usr/share/applications/") + appId + QStringLiteral(".desktop");
    const QString name = DesktopEntryValue(entry, QStringLiteral("Icon"));
    if (name.isEmpty())
        return Fail(QStringLiteral("%1 has no Icon=").arg(entry));

    // hicolor's index (which folders hold which sizes) is the system's own;
    // every icon comes from the installed tree, none from the system's.
    const QString index = QStringLiteral("/usr/share/icons/hicolor/index.theme");
    const QString theme = scratch.filePath(QStringLiteral("theme"));
    QDir(theme).removeRecursively();
    if (!QDir().mkpath(theme + QStringLiteral("/hicolor")) ||
        !QFile::copy(index, theme + QStringLiteral("/hicolor/index.theme")))
        return Fail(QStringLiteral("cannot copy %1 (package hicolor-icon-theme)").arg(index));
    QIcon::setThemeSearchPaths({root + QStringLiteral("/usr/share/icons"), theme});
    QIcon::setFallbackSearchPaths({});
    QIcon::setThemeName(QStringLiteral("hicolor"));

    const QIcon icon = QIcon::fromTheme(name);
    if (icon.isNull())
        return Fail(QStringLiteral("Icon=%1 names no icon that the tree installs").arg(name));
    const QString differs = DiffersFromIcon(icon.pixmap(kIconSide, kIconSide).toImage());
    if (!differs.isEmpty())
        return Fail(QStringLiteral("the menu's icon %1 at 32x32 %2").arg(name, differs));
    return 0;
}
