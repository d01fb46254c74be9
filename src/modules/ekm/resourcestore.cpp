#include "resourcestore.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::ekm {

namespace {

constexpr qsizetype idLength = 32;
constexpr qint64 hashBlockSize = 1 << 20;

[[noreturn]] void fail(const QString& text)
{
    throw StoreError{text};
}

[[noreturn]] void unknownId(const QString& id)
{
    fail(QStringLiteral("Cannot find resource or file \"%1\"").arg(id));
}

// Reads up to length bytes at the offset; fewer only at the end of the file.
QByteArray readAt(int fd, qint64 offset, qint64 length, const QString& id)
{
    QByteArray bytes(length, Qt::Uninitialized);
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, bytes.data() + done, size_t(length - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(QStringLiteral("Could not read resource \"%1\": %2").arg(id, systemError(errno)));
        if (n == 0)
            break;
        done += n;
    }
    bytes.truncate(done);
    return bytes;
}

Descriptor openForReading(const QString& path, const QString& id)
{
    QString error;
    const int fd = openRegularFile(path, error);
    if (fd < 0)
        fail(QStringLiteral("Could not open resource \"%1\": %2").arg(id, error));
    return Descriptor(fd);
}

} // namespace

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

int openRegularFile(const QString& path, QString& error)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = systemError(errno);
        return -1;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = QStringLiteral("not a regular file");
        ::close(fd);
        return -1;
    }
    return fd;
}

// The file behind one or more ids.
struct ResourceStore::Data
{
    QString path;
    // Deleted with the last id.
    bool owned = false;
    std::mutex writeMutex; // guards writeFd
    // Open while an upload takes chunks.
    int writeFd = -1;
    std::atomic<bool> stopHash{false};

    ~Data()
    {
        if (writeFd >= 0)
            ::close(writeFd);
        if (owned)
            ::unlink(QFile::encodeName(path).constData());
    }
};

struct ResourceStore::Entry
{
    enum class Kind { Resource, File };
    Kind kind;
    std::shared_ptr<Data> data;
    // Stored files only.
    int references = 1;
};

ResourceStore::ResourceStore(int folderFd, const QString& folderPath)
    : m_folderFd(folderFd)
    , m_folderPath(folderPath.endsWith(QLatin1Char('/')) ? folderPath : folderPath + QLatin1Char('/'))
{
}

ResourceStore::~ResourceStore() = default;

QString ResourceStore::newId()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

bool ResourceStore::isStoreName(const QString& name)
{
    if (name.size() != idLength)
        return false;
    for (const QChar c : name) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

std::shared_ptr<ResourceStore::Entry> ResourceStore::entry(const QString& id) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.constFind(id);
    if (found == m_entries.cend())
        unknownId(id);
    return found.value();
}

std::shared_ptr<ResourceStore::Data> ResourceStore::dataOf(const QString& id) const
{
    return entry(id)->data;
}

bool ResourceStore::contains(const QString& id) const
{
    std::lock_guard lock(m_mutex);
    return m_entries.contains(id);
}

QString ResourceStore::create()
{
    const QString id = newId();
    const QByteArray name = id.toLatin1();
    const int fd = ::openat(m_folderFd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(QStringLiteral("Could not create resource file \"%1\": %2").arg(m_folderPath + id, systemError(errno)));
    auto data = std::make_shared<Data>();
    data->path = m_folderPath + id;
    data->owned = true;
    data->writeFd = fd;
    std::lock_guard lock(m_mutex);
    m_entries.insert(id, std::make_shared<Entry>(Entry{Entry::Kind::Resource, std::move(data)}));
    return id;
}

void ResourceStore::append(const QString& resourceId, const QByteArray& chunk)
{
    const std::shared_ptr<Data> data = dataOf(resourceId);
    std::lock_guard lock(data->writeMutex);
    if (data->writeFd < 0)
        fail(QStringLiteral("Cannot append to resource \"%1\": it is closed").arg(resourceId));
    qsizetype done = 0;
    while (done < chunk.size()) {
        const ssize_t n = ::write(data->writeFd, chunk.constData() + done, size_t(chunk.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(QStringLiteral("Could not append to resource \"%1\": %2").arg(resourceId, systemError(errno)));
        done += n;
    }
}

void ResourceStore::close(const QString& resourceId)
{
    const std::shared_ptr<Data> data = dataOf(resourceId);
    std::lock_guard lock(data->writeMutex);
    if (data->writeFd >= 0) {
        ::close(data->writeFd);
        data->writeFd = -1;
    }
}

QString ResourceStore::addLocal(const QString& path, bool owned)
{
    QString error;
    const int fd = openRegularFile(path, error);
    if (fd < 0)
        fail(QStringLiteral("Could not add local file \"%1\": %2").arg(path, error));
    ::close(fd);
    auto data = std::make_shared<Data>();
    data->path = path;
    data->owned = owned;
    const QString id = newId();
    std::lock_guard lock(m_mutex);
    m_entries.insert(id, std::make_shared<Entry>(Entry{Entry::Kind::Resource, std::move(data)}));
    return id;
}

void ResourceStore::destroyResource(const QString& resourceId)
{
    if (!discard(resourceId))
        unknownId(resourceId);
}

bool ResourceStore::discard(const QString& resourceId) noexcept
{
    std::shared_ptr<Entry> gone;
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(resourceId);
    if (found == m_entries.end())
        return false;
    // The file goes (when it is ours) once no other id and no reader holds it.
    gone = found.value();
    m_entries.erase(found);
    return true;
}

void ResourceStore::releaseFile(const QString& fileId)
{
    std::shared_ptr<Entry> gone;
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.find(fileId);
    if (found == m_entries.end())
        unknownId(fileId);
    if (--found.value()->references > 0)
        return;
    gone = found.value();
    m_entries.erase(found);
}

void ResourceStore::markUsage(const QString& fileId)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_entries.constFind(fileId);
    if (found == m_entries.cend())
        unknownId(fileId);
    ++found.value()->references;
}

quint64 ResourceStore::size(const QString& id) const
{
    const std::shared_ptr<Data> data = dataOf(id);
    const Descriptor fd = openForReading(data->path, id);
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0)
        fail(QStringLiteral("Could not read resource \"%1\": %2").arg(id, systemError(errno)));
    return quint64(info.st_size);
}

QByteArray ResourceStore::readChunk(const QString& id, quint32 chunkSize, quint64 index) const
{
    if (chunkSize == 0)
        fail(QStringLiteral("Cannot read resource \"%1\": the chunk size is 0").arg(id));
    const quint64 total = size(id);
    const quint64 chunks = (total + chunkSize - 1) / chunkSize;
    if (index >= chunks)
        fail(QStringLiteral("Cannot read chunk %1 of resource \"%2\": it has %3 chunks").arg(index).arg(id).arg(chunks));
    const Descriptor fd = openForReading(dataOf(id)->path, id);
    return readAt(fd.get(), qint64(index * chunkSize), chunkSize, id);
}

QString ResourceStore::path(const QString& id) const
{
    return dataOf(id)->path;
}

Digests ResourceStore::hash(const QString& id, std::chrono::milliseconds timeout, QString& fileId)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::shared_ptr<Entry> source = entry(id);
    const std::shared_ptr<Data> data = source->data;
    {
        std::lock_guard lock(data->writeMutex);
        if (data->writeFd >= 0)
            fail(QStringLiteral("Cannot hash resource \"%1\": it is still open").arg(id));
    }
    data->stopHash = false;
    const Descriptor fd = openForReading(data->path, id);
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    for (qint64 offset = 0;; offset += hashBlockSize) {
        if (data->stopHash)
            fail(QStringLiteral("Hashing of resource \"%1\" was stopped").arg(id));
        if (std::chrono::steady_clock::now() >= deadline)
            fail(QStringLiteral("Hashing of resource \"%1\" timed out").arg(id));
        const QByteArray block = readAt(fd.get(), offset, hashBlockSize, id);
        md5.addData(block);
        sha1.addData(block);
        sha256.addData(block);
        if (block.size() < hashBlockSize)
            break;
    }
    fileId = newId();
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_entries.find(id);
        // Destroyed while it was hashed: nothing to become a file.
        if (found == m_entries.end() || found.value() != source)
            unknownId(id);
        if (source->kind == Entry::Kind::Resource)
            m_entries.erase(found);
        m_entries.insert(fileId, std::make_shared<Entry>(Entry{Entry::Kind::File, data}));
    }
    return {QString::fromLatin1(md5.result().toHex()), QString::fromLatin1(sha1.result().toHex()),
            QString::fromLatin1(sha256.result().toHex())};
}

void ResourceStore::stopHash(const QString& id)
{
    dataOf(id)->stopHash = true;
}

} // namespace tesk::ekm
