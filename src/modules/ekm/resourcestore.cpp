#include "resourcestore.h"

#include "bookingpool.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <condition_variable>
#include <thread>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tesk::ekm {

namespace {

constexpr qsizetype idLength = 32;
constexpr qsizetype shownIdLength = 128;
constexpr qint64 hashBlockSize = 1 << 20;
// From this size on, SHA-1 and SHA-256 run beside MD5 on a thread of their own.
constexpr qint64 sideBySideFrom = 256 << 10;

[[noreturn]] void fail(const QString& text)
{
    throw StoreError{text};
}

// A failed write, told apart when the disk is full.
[[noreturn]] void failWrite(const QString& text, int code)
{
    throw StoreError{text, code == ENOSPC || code == EDQUOT};
}

[[noreturn]] void unknownId(const QString& id)
{
    fail(QStringLiteral("Cannot find resource or file \"%1\"").arg(shownId(id)));
}

// readBytesAt() of a resource: a failed read fails the call.
void readAt(QByteArray& bytes, int fd, qint64 offset, qint64 length, const QString& id)
{
    if (!readBytesAt(fd, offset, length, bytes))
        fail(QStringLiteral("Could not read resource \"%1\": %2").arg(shownId(id), systemError(errno)));
}

QByteArray readAt(int fd, qint64 offset, qint64 length, const QString& id)
{
    QByteArray bytes;
    readAt(bytes, fd, offset, length, id);
    return bytes;
}

// OpenSSL looks a digest's implementation up anew for every start with a
// built-in type, under its locks; one fetched beforehand is used as it is.
// Fetched once, freed when the module goes; the built-in type where a fetch
// fails.
using FetchedDigest = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;

struct DigestTypes
{
    FetchedDigest md5;
    FetchedDigest sha1;
    FetchedDigest sha256;

    static FetchedDigest fetch(const char* name) { return {EVP_MD_fetch(nullptr, name, nullptr), &EVP_MD_free}; }
    static const EVP_MD* usable(const FetchedDigest& type, const EVP_MD* builtIn)
    {
        return type ? type.get() : builtIn;
    }
};

const DigestTypes& digestTypes()
{
    static const DigestTypes types{DigestTypes::fetch("MD5"), DigestTypes::fetch("SHA1"),
                                   DigestTypes::fetch("SHA256")};
    return types;
}

// One digest under way, of OpenSSL's: several times faster here than Qt's
// own.
class Digest
{
public:
    explicit Digest(const EVP_MD* type)
        : m_context(EVP_MD_CTX_new())
    {
        if (!m_context || EVP_DigestInit_ex(m_context, type, nullptr) != 1)
            fail(QStringLiteral("Could not start digest \"%1\"").arg(QString::fromLatin1(EVP_MD_get0_name(type))));
    }
    ~Digest() { EVP_MD_CTX_free(m_context); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    // Any thread, one at a time.
    bool add(const char* data, size_t size) { return EVP_DigestUpdate(m_context, data, size) == 1; }

    QString hex()
    {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(m_context, bytes, &size) != 1)
            fail(QStringLiteral("Could not finish a digest"));
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), int(size)).toHex());
    }

private:
    EVP_MD_CTX* const m_context;
};

// MD5, SHA-1 and SHA-256 of a file read once, block by block; check runs
// before each block and throws to give up. Side by side, SHA-1 and SHA-256
// run on a thread of their own beside MD5 on the caller's, and that thread
// then reads the next block: together no longer than MD5 alone. Worth its
// thread for files of a few hundred KiB and more.
class FileDigests
{
public:
    // end: the file's size where it cannot change (-1 where it may): a read
    // then stops there rather than at a short read.
    FileDigests(int fd, qint64 length, const QString& id, qint64 end = -1)
        : m_fd(fd)
        , m_length(length)
        , m_end(end)
        , m_id(id)
        , m_md5(DigestTypes::usable(digestTypes().md5, EVP_md5()))
        , m_sha1(DigestTypes::usable(digestTypes().sha1, EVP_sha1()))
        , m_sha256(DigestTypes::usable(digestTypes().sha256, EVP_sha256()))
    {
    }

    ~FileDigests()
    {
        if (!m_helper.joinable())
            return;
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_helper.join();
    }

    FileDigests(const FileDigests&) = delete;
    FileDigests& operator=(const FileDigests&) = delete;

    template<typename Check>
    Digests run(bool sideBySide, Check&& check)
    {
        if (!sideBySide) {
            QByteArray block;
            for (qint64 offset = 0;; offset += m_length) {
                check();
                const qint64 wanted = m_end < 0 ? m_length : qMin(m_length, m_end - offset);
                readAt(block, m_fd, offset, wanted, m_id);
                add(m_md5, block);
                add(m_sha1, block);
                add(m_sha256, block);
                if (block.size() < m_length || (m_end >= 0 && offset + block.size() >= m_end))
                    break;
            }
            return result();
        }
        m_helper = std::thread([this] { serve(); });
        QByteArray blocks[2];
        check();
        readAt(blocks[0], m_fd, 0, m_length, m_id);
        for (qint64 index = 0;; ++index) {
            if (index > 0)
                check();
            QByteArray& current = blocks[index % 2];
            const bool last = current.size() < m_length;
            {
                std::lock_guard lock(m_mutex);
                m_current = &current;
                m_next = last ? nullptr : &blocks[(index + 1) % 2];
                m_nextOffset = (index + 1) * m_length;
                ++m_handed;
            }
            m_wake.notify_all();
            // Nothing throws before the helper is done with the blocks.
            const bool added = m_md5.add(current.constData(), size_t(current.size()));
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_done == m_handed; });
            if (!m_helperError.isEmpty())
                fail(m_helperError);
            if (!added)
                fail(QStringLiteral("Could not add to a digest"));
            if (last)
                break;
        }
        return result();
    }

private:
    static void add(Digest& digest, const QByteArray& block)
    {
        if (!digest.add(block.constData(), size_t(block.size())))
            fail(QStringLiteral("Could not add to a digest"));
    }

    Digests result() { return {m_md5.hex(), m_sha1.hex(), m_sha256.hex()}; }

    void serve()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_quit || m_done != m_handed; });
            if (m_quit)
                return;
            const QByteArray* current = m_current;
            QByteArray* next = m_next;
            const qint64 offset = m_nextOffset;
            lock.unlock();
            QString error;
            try {
                add(m_sha1, *current);
                add(m_sha256, *current);
                if (next)
                    readAt(*next, m_fd, offset, m_length, m_id);
            } catch (const StoreError& e) {
                error = e.text;
            }
            lock.lock();
            m_helperError = error;
            m_done = m_handed;
            m_wake.notify_all();
        }
    }

    const int m_fd;
    const qint64 m_length;
    const qint64 m_end;
    const QString m_id;
    Digest m_md5;
    Digest m_sha1;
    Digest m_sha256;
    std::mutex m_mutex; // guards what follows
    std::condition_variable m_wake;
    const QByteArray* m_current = nullptr;
    QByteArray* m_next = nullptr;
    qint64 m_nextOffset = 0;
    quint64 m_handed = 0;
    quint64 m_done = 0;
    QString m_helperError;
    bool m_quit = false;
    std::thread m_helper;
};

// Writes all of the bytes at the descriptor's offset; false, with errno set,
// when a write fails.
bool writeBytes(int fd, const char* data, qsizetype size)
{
    for (qsizetype done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

bool readBytesAt(int fd, qint64 offset, qint64 length, QByteArray& bytes)
{
    bytes.resize(length);
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, bytes.data() + done, size_t(length - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += n;
    }
    bytes.truncate(done);
    return true;
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

QString shownId(const QString& id)
{
    return id.left(shownIdLength);
}

bool createPrivateFolder(const QString& path)
{
    const QString parent = QFileInfo(path).path();
    if (parent != path && !QFileInfo(parent).isDir() && !createPrivateFolder(parent))
        return false;
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0700) != 0)
        return errno == EEXIST;
    // The umask may have taken bits of the owner's own.
    return ::chmod(name.constData(), 0700) == 0;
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

// What the uploads held in memory take, against memoryBudgetBytes.
struct ResourceStore::MemoryBudget
{
    std::atomic<qint64> used{0};

    bool take(qint64 bytes)
    {
        qint64 now = used.load();
        do {
            if (now + bytes > memoryBudgetBytes)
                return false;
        } while (!used.compare_exchange_weak(now, now + bytes));
        return true;
    }

    void give(qint64 bytes) { used -= bytes; }
};

// The file behind one or more ids.
struct ResourceStore::Data
{
    QString path;
    // Deleted with the last id.
    bool owned = false;
    // Made by create(), in the store's folder.
    bool created = false;
    // The file as it was opened once; read only with pread(), so that no
    // reader moves another's offset. Written out, the same number names the
    // file under path.
    int fd = -1;
    std::mutex writeMutex; // guards writable, inMemory and held
    // While an upload takes chunks, appended through fd.
    bool writable = false;
    // Not (yet) under path: fd is a memory file.
    bool inMemory = false;
    // What it takes of the budget.
    qint64 held = 0;
    // The bytes appended so far.
    quint64 appended = 0;
    std::shared_ptr<MemoryBudget> budget;
    std::atomic<bool> stopHash{false};
    // Whether a reader of shareOffset() holds fd's offset; apart, so that a
    // reader does not hold the file back once its ids are gone.
    const std::shared_ptr<std::atomic<bool>> offsetHeld = std::make_shared<std::atomic<bool>>(false);
    // A created file's folder, which it is removed from by name, without
    // walking the folder's path again.
    std::shared_ptr<const Descriptor> folder;

    ~Data()
    {
        if (fd >= 0)
            ::close(fd);
        if (budget)
            budget->give(held);
        if (!owned || inMemory)
            return;
        if (folder && folder->get() >= 0)
            ::unlinkat(folder->get(), name().constData(), 0);
        else
            ::unlink(QFile::encodeName(path).constData());
    }

    QByteArray name() const { return QFile::encodeName(path.right(idLength)); }

    // Known without asking the kernel while the file is a memory file no
    // longer appended to: nothing but the store writes it, and it no longer
    // does. Unset otherwise.
    std::optional<quint64> fixedSize()
    {
        std::lock_guard lock(writeMutex);
        if (writable || !inMemory)
            return std::nullopt;
        return appended;
    }

    // Puts a memory file under its path, with the same content and offset,
    // behind the same descriptor number; writeMutex held.
    void writeOut()
    {
        const QByteArray fileName = name();
        const int file = ::openat(folder->get(), fileName.constData(),
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0)
            fail(QStringLiteral("Could not create resource file \"%1\": %2").arg(path, systemError(errno)));
        Descriptor written(file);
        const auto failed = [&] {
            const int code = errno;
            ::unlinkat(folder->get(), fileName.constData(), 0);
            failWrite(QStringLiteral("Could not write resource file \"%1\": %2").arg(path, systemError(code)), code);
        };
        QByteArray block;
        for (qint64 offset = 0;; offset += hashBlockSize) {
            if (!readBytesAt(fd, offset, hashBlockSize, block) || !writeBytes(file, block.constData(), block.size()))
                failed();
            if (block.size() < hashBlockSize)
                break;
        }
        if (::dup3(file, fd, O_CLOEXEC) < 0)
            failed();
        inMemory = false;
        budget->give(held);
        held = 0;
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
    // Its own descriptor of the folder, which the files it created keep
    // for their removal, should one outlive the store.
    , m_folder(std::make_shared<const Descriptor>(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0)))
    , m_folderPath(folderPath.endsWith(QLatin1Char('/')) ? folderPath : folderPath + QLatin1Char('/'))
    , m_budget(std::make_shared<MemoryBudget>())
{
}

ResourceStore::~ResourceStore() = default;

QString ResourceStore::newId()
{
    // Two ids per upload: the system generator costs microseconds a call
    // here and OpenSSL's a microsecond, nearly all of it per call, so each
    // thread draws many ids' worth of OpenSSL's at once.
    constexpr int idBytes = idLength / 2;
    constexpr int poolBytes = 64 * idBytes;
    thread_local unsigned char pool[poolBytes];
    thread_local int used = poolBytes;
    quint32 words[idBytes / 4];
    if (used == poolBytes && RAND_bytes(pool, poolBytes) == 1)
        used = 0;
    if (used < poolBytes) {
        std::memcpy(words, pool + used, idBytes);
        // Handed out once: nothing of an id stays behind for the next.
        std::memset(pool + used, 0, idBytes);
        used += idBytes;
    } else {
        QRandomGenerator::system()->fillRange(words);
    }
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

bool ResourceStore::created(const QString& id) const
{
    return dataOf(id)->created;
}

QString ResourceStore::create()
{
    const QString id = newId();
    const QByteArray name = id.toLatin1();
    auto data = std::make_shared<Data>();
    data->path = m_folderPath + id;
    data->owned = true;
    data->created = true;
    data->writable = true;
    data->folder = m_folder;
    // Named by the path it may take, so that what each store holds can be
    // told; a path too long for a name is created as a file.
    data->fd = ::memfd_create(QFile::encodeName(data->path).constData(), MFD_CLOEXEC);
    if (data->fd >= 0) {
        data->inMemory = true;
        data->budget = m_budget;
    } else {
        data->fd = ::openat(m_folderFd, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (data->fd < 0) {
            // Nothing of it to remove.
            data->owned = false;
            fail(QStringLiteral("Could not create resource file \"%1\": %2").arg(m_folderPath + id, systemError(errno)));
        }
    }
    std::lock_guard lock(m_mutex);
    m_entries.insert(id, std::make_shared<Entry>(Entry{Entry::Kind::Resource, std::move(data)}));
    return id;
}

void ResourceStore::append(const QString& resourceId, const QByteArray& chunk)
{
    const std::shared_ptr<Data> data = dataOf(resourceId);
    std::lock_guard lock(data->writeMutex);
    if (!data->writable)
        fail(QStringLiteral("Cannot append to resource \"%1\": it is closed").arg(shownId(resourceId)));
    if (data->inMemory) {
        if (data->held + chunk.size() <= memoryResourceBytes && data->budget->take(chunk.size()))
            data->held += chunk.size();
        else
            data->writeOut();
    }
    if (!writeBytes(data->fd, chunk.constData(), chunk.size())) {
        const int code = errno;
        failWrite(QStringLiteral("Could not append to resource \"%1\": %2").arg(shownId(resourceId), systemError(code)),
                  code);
    }
    data->appended += quint64(chunk.size());
}

void ResourceStore::close(const QString& resourceId)
{
    const std::shared_ptr<Data> data = dataOf(resourceId);
    std::lock_guard lock(data->writeMutex);
    data->writable = false;
}

QString ResourceStore::addLocal(const QString& path, bool owned)
{
    QString error;
    const int fd = openRegularFile(path, error);
    if (fd < 0)
        fail(QStringLiteral("Could not add local file \"%1\": %2").arg(path, error));
    auto data = std::make_shared<Data>();
    data->path = path;
    data->owned = owned;
    data->fd = fd;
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

namespace {

quint64 sizeOf(int fd, const QString& id, std::optional<quint64> known = std::nullopt)
{
    if (known)
        return *known;
    struct stat info{};
    if (::fstat(fd, &info) != 0)
        fail(QStringLiteral("Could not read resource \"%1\": %2").arg(shownId(id), systemError(errno)));
    return quint64(info.st_size);
}

} // namespace

quint64 ResourceStore::size(const QString& id) const
{
    const std::shared_ptr<Data> data = dataOf(id);
    return sizeOf(data->fd, id, data->fixedSize());
}

QByteArray ResourceStore::readChunk(const QString& id, quint32 chunkSize, quint64 index) const
{
    if (chunkSize == 0)
        fail(QStringLiteral("Cannot read resource \"%1\": the chunk size is 0").arg(shownId(id)));
    const std::shared_ptr<Data> data = dataOf(id);
    const quint64 total = sizeOf(data->fd, id, data->fixedSize());
    const quint64 chunks = (total + chunkSize - 1) / chunkSize;
    if (index >= chunks)
        fail(QStringLiteral("Cannot read chunk %1 of resource \"%2\": it has %3 chunks")
                 .arg(index)
                 .arg(shownId(id))
                 .arg(chunks));
    const quint64 offset = index * chunkSize;
    return readAt(data->fd, qint64(offset), qint64(qMin(quint64(chunkSize), total - offset)), id);
}

Descriptor ResourceStore::open(const QString& id) const
{
    const std::shared_ptr<Data> data = dataOf(id);
    // Through the process's own link to the open file: the same file, whatever
    // its path names now, with an offset of the new reader's own.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(data->fd);
    Descriptor fd(::open(self.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        fail(QStringLiteral("Could not open resource \"%1\": %2").arg(shownId(id), systemError(errno)));
    return fd;
}

std::shared_ptr<const ResourceStore::Held> ResourceStore::hold(const QString& id) const
{
    std::shared_ptr<Data> data = dataOf(id);
    auto held = std::make_unique<const Held>(Held{data->fd, data->fixedSize()});
    // The file goes with the last holder, as with its ids.
    return std::shared_ptr<const Held>(held.release(), [data = std::move(data)](const Held* gone) { delete gone; });
}

std::shared_ptr<Descriptor> ResourceStore::shareOffset(const QString& id) const
{
    const std::shared_ptr<Data> data = dataOf(id);
    if (!data->created)
        return nullptr;
    {
        // Appends move the offset.
        std::lock_guard lock(data->writeMutex);
        if (data->writable)
            return nullptr;
    }
    if (data->offsetHeld->exchange(true))
        return nullptr;
    const int fd = ::fcntl(data->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        *data->offsetHeld = false;
        return nullptr;
    }
    // Gives the offset back with the descriptor.
    return std::shared_ptr<Descriptor>(new Descriptor(fd), [flag = data->offsetHeld](Descriptor* held) {
        delete held;
        *flag = false;
    });
}

QString ResourceStore::path(const QString& id) const
{
    const std::shared_ptr<Data> data = dataOf(id);
    std::lock_guard lock(data->writeMutex);
    // Its readers open it by its path.
    if (data->inMemory)
        data->writeOut();
    return data->path;
}

Digests ResourceStore::hash(const QString& id, quint64 timeoutMs, QString& fileId)
{
    const auto deadline = deadlineAfter(timeoutMs);
    const std::shared_ptr<Entry> source = entry(id);
    const std::shared_ptr<Data> data = source->data;
    {
        std::lock_guard lock(data->writeMutex);
        if (data->writable)
            fail(QStringLiteral("Cannot hash resource \"%1\": it is still open").arg(shownId(id)));
    }
    data->stopHash = false;
    const qint64 total = qint64(sizeOf(data->fd, id, data->fixedSize()));
    // A small file needs no buffer of a whole block; one byte more than its
    // size finds its end as a short read, as a block does.
    const qint64 length = qMin(hashBlockSize, total + 1);
    // A file the store made is closed by now: its size is fixed.
    const Digests digests = FileDigests(data->fd, length, id, data->created ? total : -1).run(total >= sideBySideFrom, [&] {
        if (data->stopHash)
            fail(QStringLiteral("Hashing of resource \"%1\" was stopped").arg(shownId(id)));
        if (std::chrono::steady_clock::now() >= deadline)
            fail(QStringLiteral("Hashing of resource \"%1\" timed out").arg(shownId(id)));
    });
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
    return digests;
}

void ResourceStore::stopHash(const QString& id)
{
    dataOf(id)->stopHash = true;
}

} // namespace tesk::ekm
