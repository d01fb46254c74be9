/*
 * Publishes a file by filling a temporary one and then giving it the target's name, so that
 * half-written content does not show there. One routine does the publishing; the three public
 * functions differ in the callback that supplies the bytes and in whether a taken name is replaced
 * or kept. The steps run in a fixed order: create, mode and owner, content, sync, close, rename or
 * link, folder sync. Error numbers are saved before cleanup calls can change errno.
 */
#include "common/foundation/util/atomicfile.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk {

namespace {

mode_t unixMode(QFileDevice::Permissions permissions)
{
    // Qt tells owner and user apart; on this platform both are the owner.
    static const struct
    {
        QFileDevice::Permissions qt;
        mode_t unix;
    } bits[] = {
        {QFileDevice::ReadOwner | QFileDevice::ReadUser, S_IRUSR},
        {QFileDevice::WriteOwner | QFileDevice::WriteUser, S_IWUSR},
        {QFileDevice::ExeOwner | QFileDevice::ExeUser, S_IXUSR},
        {QFileDevice::ReadGroup, S_IRGRP},
        {QFileDevice::WriteGroup, S_IWGRP},
        {QFileDevice::ExeGroup, S_IXGRP},
        {QFileDevice::ReadOther, S_IROTH},
        {QFileDevice::WriteOther, S_IWOTH},
        {QFileDevice::ExeOther, S_IXOTH},
    };
    // Each row adds its bit when any of its Qt flags is set: ReadOwner, WriteOwner and ReadGroup
    // together give 0400 | 0200 | 0040 = 0640.
    mode_t mode = 0;
    for (const auto& bit : bits) {
        if (permissions & bit.qt)
            mode |= bit.unix;
    }
    return mode;
}

// Fills whichever outputs were given and returns false, so a caller can report and leave in one
// statement. The error number is a parameter because cleanup before this call may change errno.
bool fail(QString* error, QFileDevice::FileError* failure, QFileDevice::FileError kind, const QString& step,
          const QString& path, int code)
{
    if (error)
        *error = QStringLiteral("Could not %1 \"%2\": %3").arg(step, path, QString::fromLocal8Bit(std::strerror(code)));
    if (failure)
        *failure = kind;
    return false;
}

bool writeAll(int fd, const QByteArray& data)
{
    // write may take only part of the data: if 4 of 10 bytes are taken, done becomes 4 and the
    // next call asks for 6. Empty data succeeds without a write.
    for (qsizetype done = 0; done < data.size();) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, so callers, which read the reason from
            // errno, get EIO.
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

// A failed step of filling the temporary file: what was attempted, on which
// path, and the system's error number.
struct FillFailure
{
    QString step;
    QString path;
    int code = 0;
    QFileDevice::FileError kind = QFileDevice::WriteError;
};

// Writes the content into the temporary file; false with the failure filled.
using Fill = std::function<bool(int fd, FillFailure& failure)>;

enum class Existing { Replace, Keep };

bool writeAtomically(const QString& path, const Fill& fill, QFileDevice::Permissions permissions, QString* error,
                     QFileDevice::FileError* failure, const AtomicFileOwner& owner, Existing existing, bool* existed)
{
    if (existed)
        *existed = false;
    // /etc/a.conf gives the template /etc/.a.conf.XXXXXX; mkostemp writes the chosen characters
    // into the array, so temporary then holds the real name for the later unlink, link or rename.
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    // Hidden and in the same folder, so that the rename stays on one file system.
    QByteArray temporary = QFile::encodeName(folder + QStringLiteral("/.") + target.fileName())
        + QByteArrayLiteral(".XXXXXX");
    // mkostemp creates the file with mode 0600, so nobody else can open it
    // before the wanted permissions are set.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(error, failure, QFileDevice::OpenError, QStringLiteral("create temporary file for"), path, errno);

    // For failures while fd is still open. The error number arrives as an argument, evaluated
    // before close and unlink can overwrite it.
    const auto abandon = [&](const QString& step, int code, QFileDevice::FileError kind) {
        ::close(fd);
        ::unlink(temporary.constData());
        return fail(error, failure, kind, step, path, code);
    };
    // fchmod applies the mode exactly, without the umask.
    if (::fchmod(fd, unixMode(permissions)) != 0)
        return abandon(QStringLiteral("set permissions of"), errno, QFileDevice::WriteError);
    // An id of -1 tells fchown to leave that one unchanged; with both at -1 the call is skipped.
    if ((owner.user != uid_t(-1) || owner.group != gid_t(-1)) && ::fchown(fd, owner.user, owner.group) != 0)
        return abandon(QStringLiteral("set owner of"), errno, QFileDevice::WriteError);
    // Preset for a failed write; a callback that fails at another step replaces step, path and
    // kind.
    FillFailure filling{QStringLiteral("write"), path};
    if (!fill(fd, filling)) {
        ::close(fd);
        ::unlink(temporary.constData());
        return fail(error, failure, filling.kind, filling.step, filling.path, filling.code);
    }
    // The content must reach the disk before the name does, or a crash could leave the name on an
    // incomplete file.
    if (::fsync(fd) != 0)
        return abandon(QStringLiteral("sync"), errno, QFileDevice::WriteError);
    const int closed = ::close(fd);
    const int closeError = errno;
    if (closed != 0) {
        ::unlink(temporary.constData());
        return fail(error, failure, QFileDevice::WriteError, QStringLiteral("close"), path, closeError);
    }
    const QByteArray name = QFile::encodeName(path);
    if (existing == Existing::Keep) {
        // A link, unlike a rename, fails when the name is taken.
        const bool linked = ::link(temporary.constData(), name.constData()) == 0;
        // The temporary name goes in both outcomes: after a successful link the file lives on
        // under its real name. The error number is saved first since unlink may change errno.
        const int code = errno;
        ::unlink(temporary.constData());
        if (!linked) {
            // Any other link error returns false with existed still false.
            if (existed)
                *existed = code == EEXIST;
            return fail(error, failure, QFileDevice::RenameError, QStringLiteral("link temporary file to"), path,
                        code);
        }
    } else if (::rename(temporary.constData(), name.constData()) != 0) {
        const int code = errno;
        ::unlink(temporary.constData());
        return fail(error, failure, QFileDevice::RenameError, QStringLiteral("rename temporary file to"), path, code);
    }

    // The rename is durable only once the folder's entry is on disk.
    const int dirFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The file already stands under its name here, so this failure returns false without undoing
    // that.
    if (dirFd < 0 || ::fsync(dirFd) != 0) {
        const int code = errno;
        if (dirFd >= 0)
            ::close(dirFd);
        return fail(error, failure, QFileDevice::WriteError, QStringLiteral("sync folder"), folder, code);
    }
    ::close(dirFd);
    return true;
}

// The returned callback refers to data instead of holding a copy, so data must outlive the write;
// both callers use it within one call.
Fill bytes(const QByteArray& data)
{
    return [&data](int fd, FillFailure& failure) {
        if (writeAll(fd, data))
            return true;
        failure.code = errno;
        return false;
    };
}

} // namespace

bool writeFileAtomically(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions,
                         QString* error, QFileDevice::FileError* failure, const AtomicFileOwner& owner)
{
    return writeAtomically(path, bytes(data), permissions, error, failure, owner, Existing::Replace, nullptr);
}

bool createFileAtomically(const QString& path, const QByteArray& data, QFileDevice::Permissions permissions,
                          QString* error, QFileDevice::FileError* failure, bool* existed)
{
    return writeAtomically(path, bytes(data), permissions, error, failure, {}, Existing::Keep, existed);
}

bool copyFileAtomically(const QString& source, const QString& path, QFileDevice::Permissions permissions,
                        QString* error, QFileDevice::FileError* failure)
{
    const QByteArray sourceName = QFile::encodeName(source);
    const int in = ::open(sourceName.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail(error, failure, QFileDevice::ReadError, QStringLiteral("open"), source, errno);
    // Only a regular file's bytes are copied: a folder or device standing at
    // the source's name is no content to publish.
    struct stat info {};
    // info starts zeroed, so after a failed fstat it does not count as regular either, and one
    // branch handles both cases. A folder yields EISDIR, a device or pipe EINVAL.
    const int code = ::fstat(in, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    if (!S_ISREG(info.st_mode)) {
        ::close(in);
        return fail(error, failure, QFileDevice::ReadError, QStringLiteral("read"), source, code);
    }
    const Fill copy = [&](int fd, FillFailure& filling) {
        QByteArray buffer(1 << 16, Qt::Uninitialized);
        for (;;) {
            const ssize_t n = ::read(in, buffer.data(), size_t(buffer.size()));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                filling = {QStringLiteral("read"), source, errno, QFileDevice::ReadError};
                return false;
            }
            if (n == 0)
                return true;
            // fromRawData wraps the buffer without copying, which suffices because writeAll is
            // done with it before the next read.
            if (!writeAll(fd, QByteArray::fromRawData(buffer.constData(), qsizetype(n)))) {
                filling.code = errno;
                return false;
            }
        }
    };
    // The source stays open until the callback has run. A read error midway abandons the temporary
    // file, so the old target remains.
    const bool copied = writeAtomically(path, copy, permissions, error, failure, {}, Existing::Replace, nullptr);
    ::close(in);
    return copied;
}

} // namespace tesk
