#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace tesk::ekm {

// The digests of one pass over a file, lower-case hexadecimal.
struct Digests
{
    QString md5;
    QString sha1;
    QString sha256;
};

// A failure of the store: the text for the answer's "error".
struct StoreError
{
    QString text;
    // The write failed for want of room on the disk.
    bool noSpace = false;
};

// The text of an errno value.
QString systemError(int code);

// Reads up to length bytes at the offset into bytes, whose memory is reused;
// fewer only at the end of the file. False, with errno set, when a read fails.
bool readBytesAt(int fd, qint64 offset, qint64 length, QByteArray& bytes);

// An id from outside as error texts and log lines show it: at most its
// first 128 characters.
QString shownId(const QString& id);

// Closes the descriptor when it goes.
class Descriptor
{
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(Descriptor&& other) noexcept
        : m_fd(other.release())
    {
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // Hands the descriptor over; it is no longer closed here.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Creates the folder and its missing parents for this account alone (0700
// whatever the umask); an existing folder is left as it is. False with errno
// when it is not there afterwards.
bool createPrivateFolder(const QString& path);

// Opens the path for reading without blocking, as a regular file only (a
// FIFO would hang readers; devices, sockets and folders are refused). Returns
// the descriptor (close-on-exec) or -1 with the reason in error.
int openRegularFile(const QString& path, QString& error);

// The kernel's resources and stored files, in one id space. Ids are random
// 32-digit hexadecimal texts; so are the names of the files the store
// creates, under its folder, never taken from input. An upload of up to
// memoryResourceBytes is kept in memory (an anonymous memory file named by
// the path it would take) while memory for it is left in the store's budget, and written
// out under its name only when it grows beyond that or a reader asks for its
// path: most scans then never create and remove a file. A file registered from a
// local path is referred to where it lies: the store reads it, and deletes
// it with its last id only when it was handed over as a downloaded file.
//
// Each file is opened once, when it is created (relative to the folder's
// descriptor, following no link) or registered, and every read of its ids
// (size, chunks, hashing, and the descriptors open() hands to the engines)
// goes through that open file: replacing the path later changes nothing the
// store reports.
//
// Every method may run on any thread at once. Failures throw StoreError.
class ResourceStore
{
public:
    // folderFd is the open resource folder (not owned; it outlives the
    // store), folderPath its path for the paths the store reports.
    ResourceStore(int folderFd, const QString& folderPath);
    ~ResourceStore();
    ResourceStore(const ResourceStore&) = delete;
    ResourceStore& operator=(const ResourceStore&) = delete;

    // A new, empty upload resource.
    QString create();
    void append(const QString& resourceId, const QByteArray& chunk);
    // No more chunks come; the resource can be hashed.
    void close(const QString& resourceId);
    // A local file; owned: the store deletes it with its last id.
    QString addLocal(const QString& path, bool owned);

    // Destroys a resource whatever its count.
    void destroyResource(const QString& resourceId);
    // As destroyResource(), for a resource that may be gone already:
    // whether it was there.
    bool discard(const QString& resourceId) noexcept;
    // Lowers a stored file's count; at 0 it goes.
    void releaseFile(const QString& fileId);
    // Raises a stored file's count.
    void markUsage(const QString& fileId);

    quint64 size(const QString& id) const;
    // Allocates no more than the chunk holds.
    QByteArray readChunk(const QString& id, quint32 chunkSize, quint64 index) const;
    QString path(const QString& id) const;
    // A new read-only descriptor (close-on-exec, offset 0) of the very file
    // the id was opened as, for a reader of its own.
    Descriptor open(const QString& id) const;
    // The store's own descriptor of the id's file, for a reader that reads
    // only at offsets it names (pread(), a mapping), with the file's size
    // where nothing can change it any more (an upload held in memory that
    // takes no more chunks): no system call, no descriptor of the reader's
    // own. The file stays open, and a created one in its folder, while it is
    // held, whatever becomes of its ids. A memory file written out meanwhile
    // keeps the number, with the same bytes behind it.
    struct Held
    {
        int fd;
        std::optional<quint64> size;
    };
    std::shared_ptr<const Held> hold(const QString& id) const;
    // A duplicate of the store's own descriptor, which shares its offset and
    // access mode, for a reader that moves the offset (read(), lseek()) of a
    // file the store created and no longer appends to: every other reader of
    // the store's descriptor reads at offsets it names, so one such reader at
    // a time may have it. Null while another holds it, for any other file, or
    // when it cannot be duplicated: the caller then open()s one of its own.
    // The offset is the holder's until the last copy of the pointer goes.
    std::shared_ptr<Descriptor> shareOffset(const QString& id) const;
    bool contains(const QString& id) const;
    // Whether the id's file is one the store created (an upload): nothing
    // but the store writes it, and it is never cut short while it is read.
    bool created(const QString& id) const;

    // Hashes the id's file in one pass and makes a stored file of it with a
    // new id: a resource becomes that file (its own id goes), a stored file
    // keeps its id beside the new one. Gives up when the time-out (clamped
    // as deadlineAfter() does) runs out or stopHash() is called for the id.
    Digests hash(const QString& id, quint64 timeoutMs, QString& fileId);
    void stopHash(const QString& id);

    // The most an upload holds in memory, and all of them together.
    static constexpr qint64 memoryResourceBytes = 1 << 20;
    static constexpr qint64 memoryBudgetBytes = 64 << 20;

    // A new random id.
    static QString newId();
    // Whether the name could be one of newId().
    static bool isStoreName(const QString& name);

private:
    struct Data;
    struct Entry;
    struct MemoryBudget;

    std::shared_ptr<Entry> entry(const QString& id) const;
    std::shared_ptr<Data> dataOf(const QString& id) const;

    const int m_folderFd;
    const std::shared_ptr<const Descriptor> m_folder;
    const QString m_folderPath;
    // Shared with the files held in memory, which may outlive the store.
    const std::shared_ptr<MemoryBudget> m_budget;
    mutable std::mutex m_mutex; // guards m_entries
    QHash<QString, std::shared_ptr<Entry>> m_entries;
};

} // namespace tesk::ekm
