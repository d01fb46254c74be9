#pragma once

#include <QtCore/QDir>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace testsupport {

// For `unshare --mount --propagation private sh -ec SCRIPT sh ...`: runs a
// program that reads or writes the machine's own folders inside a private
// mount namespace, where the test's folders stand in for them. Root only.
// Arguments: scratch folder, stand-ins for /etc/quillon, /etc/init.d and
// /usr/lib/systemd/system, then the command. A system folder that does not
// exist is made inside an overlay of its parent, so the machine never sees it.
inline const QString PRIVATE_SYSTEM_FOLDERS_SCRIPT = QStringLiteral(R"(
scratch=$1
mount -t tmpfs quillon-test "$scratch"
overlay_if_missing() {
    [ -d "$1" ] && return 0
    mkdir "$scratch/$2-upper" "$scratch/$2-work"
    mount -t overlay overlay -o "lowerdir=$3,upperdir=$scratch/$2-upper,workdir=$scratch/$2-work" "$3"
    mkdir -p "$1"
}
overlay_if_missing /etc/quillon etc /etc
overlay_if_missing /etc/init.d etc /etc
overlay_if_missing /usr/lib/systemd/system lib /usr/lib
mount --bind "$2" /etc/quillon
mount --bind "$3" /etc/init.d
mount --bind "$4" /usr/lib/systemd/system
shift 4
exec "$@"
)");

// The stand-in folders of one private run, under a root folder of the test's:
// "scratch", "etc" (for /etc/quillon), "initd" and "units".
class PrivateSystemFolders
{
public:
    explicit PrivateSystemFolders(const QString& root)
        : m_root(root)
    {
    }

    // Makes the folders; false when one could not be made.
    bool create() const
    {
        for (const char* folder : {"scratch", "etc", "initd", "units"})
            if (!QDir(m_root).mkpath(QString::fromLatin1(folder)))
                return false;
        return true;
    }

    QString etc() const { return path("etc"); }
    QString initd() const { return path("initd"); }
    QString units() const { return path("units"); }

    // The arguments of "unshare" that run command (program first) inside
    // the namespace.
    QStringList unshareArguments(const QStringList& command) const
    {
        return QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                           QStringLiteral("sh"), QStringLiteral("-ec"), PRIVATE_SYSTEM_FOLDERS_SCRIPT,
                           QStringLiteral("sh"), path("scratch"), etc(), initd(), units()}
            + command;
    }

private:
    QString path(const char* name) const { return QDir(m_root).filePath(QString::fromLatin1(name)); }

    QString m_root;
};

} // namespace testsupport
