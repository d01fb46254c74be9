#pragma once

#include "bookingpool.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <memory>
#include <mutex>
#include <optional>

struct archive_entry;
class QElapsedTimer;

namespace tesk::ekm {

class ArchiveReader;
class ResourceStore;

// What bounds the archive engine's work beyond each request's own limits.
struct ArchiveLimits
{
    // Sessions open at once; an "open" beyond them is refused.
    quint64 maxSessions = 1000;
    // A session no request used for this long is closed.
    quint64 sessionIdleMs = 600000;
    // The bytes one reading pass over an archive may unpack.
    quint64 maxPassBytes = quint64(16) << 30;
};

// The built-in archive engine (engine type 0) on libarchive: one session per
// "name" between "open" and "stop". "open" reads the first header only and,
// when that entry is encrypted, finds which of the candidate passwords opens
// it; each "next" reads the next header and writes that entry into a new
// resource of the store, which then belongs to the caller, so that the
// entries read whole before any damage are handed out: damage after one of
// them answers "partially extracted", damage before any "corrupted". The
// first encrypted entry after plain ones is unlocked where it comes. An
// entry's name is only reported, never used as a path, and a symbolic or
// hard link is reported with its target, never followed. A session's written
// bytes are held to its "max_size", and every byte unpacked to its deadline
// and to the cap of one pass (ArchiveReader). A zip read by its central
// directory is read, after the entries that names, by the local headers no
// record of it points at as well (a record cut out, zips joined), as a
// reader of the stream would find them; one whose layout cannot be
// accounted for ends as damaged, with the reason.
// A "next" that extracted a small entry extracts a bounded run of the small
// entries after it as well, in order and under the same bounds, and the
// "next" calls that follow are answered from them at once; while they are
// taken, the next run is extracted in the background, beside work that makes
// the empty resources it writes into. "stop" discards what no "next" took.
//
// book() may run on any thread at once; the work it hands out runs on the
// pool's threads, one request of a session at a time.
class ArchiveEngine
{
public:
    // Entries one archive may hold.
    static constexpr quint64 maxEntries = 100000;

    ArchiveEngine(ResourceStore& store, const ArchiveLimits& limits);
    ~ArchiveEngine();
    ArchiveEngine(const ArchiveEngine&) = delete;
    ArchiveEngine& operator=(const ArchiveEngine&) = delete;

    static QString engineId();
    // The status map, with "extraction_support" in the features.
    static QVariantMap statusMap();

    // Takes one archive request; sets the work that answers it and returns
    // an empty text, or returns the refusal: a second "open" of an open
    // name, any other step for a name that is not open, an unknown step or
    // file, an "open" beyond the sessions' cap. "stop" ends the session at
    // once; its work only frees it. Idle sessions are closed here.
    //
    // A "next" whose entry was extracted ahead, by the work of an earlier
    // "next", is answered here: answer is then set, and no work. When few
    // such entries are left, ahead is set as well: work that answers nobody
    // and extracts the next run meanwhile; and spares, work beside it that
    // makes the empty resources the run writes its entries into.
    QString book(const QVariantMap& input, quint64 timeoutMs, BookingPool::Work& work,
                 std::optional<QVariantMap>& answer, BookingPool::Work& ahead, BookingPool::Work& spares);

private:
    struct Session;
    class Use;

    // Closes the sessions idle for too long. Under m_mutex.
    void expireIdle();
    // A reader of the session's file within its limits.
    std::unique_ptr<ArchiveReader> newReader(Session& session) const;
    QVariantMap open(const std::shared_ptr<Session>& session, const QStringList& passwords);
    // Finds the candidate password that reads the encrypted entry at the
    // index and leaves the session's reader, reading with it, at that
    // entry's header (entry); otherwise the result that ends the session,
    // with its error text.
    int unlock(Session& session, quint64 index, struct archive_entry*& entry, QString& error);
    QVariantMap next(Session& session);
    // A corrupted archive after entries handed out whole is partially
    // extracted; any other result stays.
    static int partly(const Session& session, int result);
    // Finishes the session on its reader's failure; the answer.
    QVariantMap failed(Session& session, const QElapsedTimer& clock);
    // Reads the next header, first what the current entry left unread;
    // false (the session finished) when that failed.
    bool readHeader(Session& session, struct archive_entry*& entry, int& read);
    // The next header of the session's reader; past the last entry a zip's
    // central directory names, the next local header it does not name.
    int nextHeader(Session& session, struct archive_entry*& entry);
    // At the end of the entries the reader found, whether a zip read by its
    // directory has local headers left that no record points at; a zip
    // that cannot be accounted for ends as damaged, with the reason. Once
    // per session.
    bool accountFor(Session& session);
    // Reads the next of those local headers with a reader that starts
    // there; ARCHIVE_EOF past the last, or when one cannot be read (the
    // archive then ends as damaged).
    int nextUnnamed(Session& session, struct archive_entry*& entry);
    // After the answer of a small entry, extracts the small entries that
    // follow, within the run's bounds, into the session's ready answers.
    void extractAhead(Session& session, const QVariantMap& answer);
    // Extracts a run of the small entries that follow. Under the session's
    // mutex.
    void runAhead(Session& session);
    // Forgets the session unless another has taken its name.
    void forget(const std::shared_ptr<Session>& session);

    ResourceStore& m_store;
    const ArchiveLimits m_limits;
    std::mutex m_mutex; // guards m_sessions and each session's use
    QHash<QString, std::shared_ptr<Session>> m_sessions;
};

} // namespace tesk::ekm
