#pragma once

#include <QtCore/QString>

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

} // namespace testsupport
